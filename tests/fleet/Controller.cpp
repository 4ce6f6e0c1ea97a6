// The controller's loop: connect, take "TIMESET", resend what is unacknowledged,
// report, read and answer.
#include "Controller.h"

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "LoopbackClient.h"

namespace fleet {

namespace {

using testing_support::AnswerMessage;
using testing_support::BatchMessage;
using testing_support::ChecksumValid;
using testing_support::RecordsOf;

// Cuts the whole messages (lines up to "END") off the front of `pending`.
std::vector<apb::LineList> TakeMessages(std::string& pending) {
  std::vector<apb::LineList> out;
  apb::LineList message;
  size_t pos = 0;
  size_t taken = 0;
  for (;;) {
    const size_t eol = pending.find("\r\n", pos);
    if (eol == std::string::npos) break;
    message.push_back(pending.substr(pos, eol - pos));
    pos = eol + 2;
    if (message.back() == "END") {
      out.push_back(std::move(message));
      message.clear();
      taken = pos;
    }
  }
  pending.erase(0, taken);
  return out;
}

struct Sent {
  std::vector<Record> records;
  Clock::time_point at;
};

}  // namespace

Controller::Controller(ControllerSettings settings, FleetModel& model) : s_(settings), model_(model) {}

Controller::~Controller() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void Controller::Start() {
  thread_ = std::thread([this] { Run(); });
}

void Controller::Run() {
  std::mt19937 random(s_.seed);
  std::uniform_int_distribution<int> card(0, s_.cards - 1);
  // A failed attempt is tried again after a while that differs from controller to
  // controller, so that a fleet comes back over a few seconds and not in one pass.
  std::uniform_int_distribution<int> retryMs(500, 3000);
  std::uniform_int_distribution<int> stormMs(0, static_cast<int>(s_.stormSpread.count()));
  const auto start = Clock::now();
  auto nextReport = start + s_.firstReport;
  uint32_t nextId = 1;
  std::vector<Record> unsent;     // reported, not yet in a batch on this connection
  std::map<int, int> passages;    // of each card at this door: in and out in turn
  std::map<uint32_t, Sent> sent;  // by batch id (its low 16 bits, as the server answers)
  testing_support::LoopbackClient conn;
  std::string pending;

  auto takeId = [&nextId] {
    if (nextId % 65536 == 0) ++nextId;  // never answered
    return nextId++;
  };
  auto giveUp = [&](bool reset) {
    if (reset) {
      conn.Abort();
    } else {
      conn.Close();
    }
    pending.clear();
    for (auto& [id, batch] : sent) unsent.insert(unsent.end(), batch.records.begin(), batch.records.end());
    sent.clear();
    settled_ = false;
  };

  while (!stop_) {
    const auto now = Clock::now();
    if (reporting_ && now >= nextReport && reports_ < static_cast<size_t>(s_.maxReports)) {
      // A door's passages of one card alternate, in then out, as at a zone's border: its
      // mark is the door's own pair of values, taken in turn for each card. (Send queues
      // pass over a later stamp with the same mark by design, so a door that reported one
      // card twice the same way would leave its older record in the others' queues.)
      const int key = 1000 + card(random);
      const int way = passages[key]++ % 2;
      unsent.push_back({key, model_.NextStamp(), static_cast<uint8_t>(1 + (s_.index % 127) * 2 + way)});
      ++reports_;
      nextReport += s_.every;
    }
    if (!conn.Connected()) {
      if (!conn.Connect(s_.port, 1000)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(retryMs(random)));
        continue;
      }
      // The first message of a connection is its "TIMESET"; none in time: try again.
      const auto deadline = Clock::now() + s_.timeSetTimeout;
      std::vector<apb::LineList> first;
      while (first.empty() && Clock::now() < deadline && !stop_) {
        if (conn.ReceiveSome(pending, 100) < 0) break;
        first = TakeMessages(pending);
      }
      if (first.empty() || first.front().empty() || first.front().front() != "TIMESET") {
        giveUp(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(retryMs(random)));
        continue;
      }
      model_.Served(s_.index);
      dropAsked_ = false;
      // Whatever came behind the "TIMESET" is read below with the rest.
      std::string rest;
      for (size_t i = 1; i < first.size(); ++i) rest += apb::JoinLines(first[i]);
      pending = rest + pending;
    }
    if (dropAsked_) {
      dropAsked_ = false;
      giveUp(false);
      std::this_thread::sleep_for(std::chrono::milliseconds(stormMs(random)));
      continue;
    }
    if (!unsent.empty()) {
      const uint32_t id = takeId();
      if (!conn.Send(BatchMessage(id, unsent))) {
        giveUp(false);
        continue;
      }
      sent[id % 65536] = {std::move(unsent), Clock::now()};
      unsent.clear();
    }
    bool closed = conn.ReceiveSome(pending, 50) < 0;
    std::string answers;
    for (const apb::LineList& m : TakeMessages(pending)) {
      if (m.empty()) continue;
      if (m.front() == "ANSWER" && m.size() == 5 && ChecksumValid(m)) {
        const auto it = sent.find(static_cast<uint32_t>(std::strtoul(m[1].c_str(), nullptr, 10)));
        if (it == sent.end()) continue;
        if (m[2] == "0") {
          model_.Acknowledged(s_.index, it->second.records);
        } else {
          unsent.insert(unsent.end(), it->second.records.begin(), it->second.records.end());
        }
        sent.erase(it);
      } else if (m.front() == "BEGIN" && m.size() >= 4) {
        const bool valid = ChecksumValid(m);
        if (valid) {
          model_.Delivered(s_.index, RecordsOf(m));
        } else {
          model_.BadBatch(s_.index);
        }
        answers +=
            AnswerMessage(static_cast<uint32_t>(std::strtoul(m[1].c_str(), nullptr, 10)), valid ? 0 : 4);
      }
    }
    if (!answers.empty() && !conn.Send(answers)) closed = true;
    if (closed) {
      giveUp(false);
      continue;
    }
    bool dead = false;
    for (const auto& [id, batch] : sent) dead = dead || Clock::now() - batch.at > s_.answerTimeout;
    if (dead) {
      giveUp(false);
      continue;
    }
    settled_ =
        sent.empty() && unsent.empty() && (!reporting_ || reports_ >= static_cast<size_t>(s_.maxReports));
  }
  conn.Close();
}

}  // namespace fleet
