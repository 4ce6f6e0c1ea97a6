// The fleet's model of the register and of what each controller holds.
#include "FleetModel.h"

#include <algorithm>

namespace fleet {

namespace {

// emplace leaves an existing entry alone, so a resent or late record never moves a key back: with
// 1000005 kept, 1000003 changes nothing.
void KeepLatest(Register& r, int64_t key, int32_t stamp) {
  auto [it, added] = r.emplace(key, stamp);
  if (!added && it->second < stamp) it->second = stamp;
}

// An absent key reads as -1, below every stamp NextStamp gives out, so one "less than" covers both
// lacking a key and holding an older record.
int32_t StampIn(const Register& r, int64_t key) {
  const auto it = r.find(key);
  return it == r.end() ? -1 : it->second;
}

}  // namespace

FleetModel::FleetModel(int controllers) : held_(static_cast<size_t>(controllers)) {}

int32_t FleetModel::NextStamp() {
  std::lock_guard lock(mutex_);
  return nextStamp_++;
}

void FleetModel::SetCause(int controller, const std::string& cause) {
  std::lock_guard lock(mutex_);
  held_.at(static_cast<size_t>(controller)).cause = cause;
}

void FleetModel::SetCauseForAll(const std::string& cause) {
  std::lock_guard lock(mutex_);
  for (Held& h : held_) h.cause = cause;
}

void FleetModel::Served(int controller) {
  std::lock_guard lock(mutex_);
  Held& h = held_.at(static_cast<size_t>(controller));
  Serve s{controller, Clock::now(), h.cause, {}};
  for (const auto& [key, stamp] : accepted_) {
    // A record owed at an earlier serve and still lacking counts at that one only.
    if (StampIn(h.holds, key) < stamp && StampIn(h.owedBefore, key) != stamp) {
      s.owed.emplace(key, stamp);
      h.owedBefore[key] = stamp;
    }
  }
  // The serve already has its copy of the cause, so a label from SetCause covers one serve only.
  h.cause = "other reconnect";  // a serve that no fault explains
  if (std::find(causes_.begin(), causes_.end(), s.cause) == causes_.end()) causes_.push_back(s.cause);
  FaultFigures& f = faults_[s.cause];
  ++f.served;
  // Must be read before s is moved into serves_ below.
  f.owed += s.owed.size();
  ++h.figures.served;
  serves_.push_back(std::move(s));
}

void FleetModel::Acknowledged(int controller, const std::vector<Record>& records) {
  std::lock_guard lock(mutex_);
  Held& h = held_.at(static_cast<size_t>(controller));
  for (const Record& r : records) {
    KeepLatest(accepted_, r.key, r.stamp);
    // The sender holds its own record, so it is not owed it back. got stays as it was, since the
    // server delivered nothing.
    KeepLatest(h.holds, r.key, r.stamp);
  }
}

bool FleetModel::Delivered(int controller, const std::vector<Record>& records) {
  std::lock_guard lock(mutex_);
  Held& h = held_.at(static_cast<size_t>(controller));
  bool inOrder = true;
  for (const Record& r : records) {
    // Compared with got, not holds: a delivery older than the controller's own report is not
    // counted as stale. got is updated inside the loop, so order within a batch counts too; an
    // equal stamp passes.
    const int32_t before = StampIn(h.got, r.key);
    if (r.stamp < before) {
      inOrder = false;
      ++h.figures.staleDeliveries;
      if (staleExamples_.size() < 10) {
        staleExamples_.push_back("controller " + std::to_string(controller) + " got key " +
                                 std::to_string(r.key) + " stamp " + std::to_string(r.stamp) +
                                 " after stamp " + std::to_string(before));
      }
    }
    KeepLatest(h.got, r.key, r.stamp);
    KeepLatest(h.holds, r.key, r.stamp);
  }
  return inOrder;
}

void FleetModel::BadBatch(int controller) {
  std::lock_guard lock(mutex_);
  ++held_.at(static_cast<size_t>(controller)).figures.badBatches;
}

// The caller must hold mutex_, which is not recursive. The judged flag lets JudgeDue and
// CloseWindow both reach a serve while its misses are added once.
void FleetModel::Judge(Serve& s) {
  if (s.judged) return;
  s.judged = true;
  Held& h = held_.at(static_cast<size_t>(s.controller));
  size_t missed = 0;
  for (const auto& [key, stamp] : s.owed) {
    if (StampIn(h.holds, key) < stamp) ++missed;
  }
  faults_[s.cause].missed += missed;
  h.figures.missed += missed;
}

void FleetModel::JudgeDue(std::chrono::milliseconds bound) {
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  for (Serve& s : serves_) {
    if (now - s.at >= bound) Judge(s);
  }
}

void FleetModel::CloseWindow(const std::string& cause) {
  std::lock_guard lock(mutex_);
  for (Serve& s : serves_) {
    if (s.cause != cause || s.closed) continue;
    // A serve younger than the bound is judged early here, and JudgeDue then passes over it.
    Judge(s);
    s.closed = true;
    const Held& h = held_.at(static_cast<size_t>(s.controller));
    size_t stale = 0;
    for (const auto& [key, stamp] : s.owed) {
      // If 1000007 was owed and 1000012 has since been accepted, the key may count as missed but
      // not as stale here.
      if (StampIn(h.holds, key) < stamp && StampIn(accepted_, key) == stamp) ++stale;
    }
    faults_[cause].staleAfter += stale;
  }
}

Register FleetModel::Accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

size_t FleetModel::Lost(const Register& expected, const Register& found, std::string* example) {
  size_t lost = 0;
  for (const auto& [key, stamp] : expected) {
    const int32_t there = StampIn(found, key);
    if (there >= stamp) continue;
    // The old count is tested, so only the first loss, the one with the lowest key, fills the
    // example.
    if (lost++ == 0 && example != nullptr) {
      *example = "key " + std::to_string(key) + " acknowledged with stamp " + std::to_string(stamp) +
                 (there < 0 ? ", absent" : ", found with stamp " + std::to_string(there));
    }
  }
  return lost;
}

std::vector<std::pair<std::string, FaultFigures>> FleetModel::Faults() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, FaultFigures>> out;
  // Served creates the faults_ entry along with the cause, so at() finds each one.
  for (const std::string& c : causes_) out.emplace_back(c, faults_.at(c));
  return out;
}

std::vector<ControllerFigures> FleetModel::Controllers() const {
  std::lock_guard lock(mutex_);
  std::vector<ControllerFigures> out;
  for (const Held& h : held_) {
    ControllerFigures f = h.figures;
    f.staleAtEnd = 0;
    // Checks the whole register, not just what serves were owed, so records lost on a connection
    // that stayed up count too.
    for (const auto& [key, stamp] : accepted_) {
      if (StampIn(h.holds, key) < stamp) ++f.staleAtEnd;
    }
    out.push_back(f);
  }
  return out;
}

std::vector<std::string> FleetModel::StaleExamples() const {
  std::lock_guard lock(mutex_);
  return staleExamples_;
}

}  // namespace fleet
