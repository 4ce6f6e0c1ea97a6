// The catch-up settings, the history of changed keys and the addresses' positions.
#include "apb/CatchUp.h"

#include <algorithm>
#include <cstdlib>

#include "common/Setting.h"
#include "common/Text.h"
#include "common/TickDiff.h"

namespace apb {
namespace {

// A null text means the variable is unset: it succeeds and leaves `value` as it was. `error` is
// written only on failure.
bool ParseOne(const char* name, const char* text, uint64_t min, uint64_t max, uint64_t& value,
              std::string& error) {
  if (text == nullptr) return true;
  if (common::ParseWholeNumber(text, min, max, value)) return true;
  error = std::string(name) + "=\"" + common::ShownValue(text) + "\" is not a whole number from " +
          std::to_string(min) + " to " + std::to_string(max);
  return false;
}

}  // namespace

// Off leaves the switch for the shared return, so a value outside the enum also reads "off".
const char* CatchUpModeName(CatchUpMode mode) {
  switch (mode) {
    case CatchUpMode::Missed:
      return "missed";
    case CatchUpMode::Register:
      return "register";
    case CatchUpMode::Off:
      break;
  }
  return "off";
}

bool ParseCatchUpSettings(const char* mode, const char* records, const char* seconds,
                          CatchUpSettings& settings, std::string& error) {
  // Work goes on in a copy, stored only once all three texts pass: mode "missed" with records "0"
  // fails and leaves the caller's settings, mode included, unchanged.
  CatchUpSettings parsed = settings;
  if (mode != nullptr) {
    const std::string_view text = common::Trim(mode);
    // The match is exact after trimming: " missed " is taken, "Missed" and an empty text are
    // refused.
    if (text == "off") {
      parsed.mode = CatchUpMode::Off;
    } else if (text == "missed") {
      parsed.mode = CatchUpMode::Missed;
    } else if (text == "register") {
      parsed.mode = CatchUpMode::Register;
    } else {
      error = std::string(CatchUpSettings::kModeVariable) + "=\"" + common::ShownValue(mode) +
              "\" is not one of \"off\", \"missed\", \"register\"";
      return false;
    }
  }
  if (!ParseOne(CatchUpSettings::kRecordsVariable, records, 1, CatchUpSettings::kMaxRecords, parsed.records,
                error) ||
      !ParseOne(CatchUpSettings::kSecondsVariable, seconds, 1, CatchUpSettings::kMaxSeconds, parsed.seconds,
                error)) {
    return false;
  }
  settings = parsed;
  return true;
}

bool ReadCatchUpSettings(CatchUpSettings& settings, std::string& error) {
  return ParseCatchUpSettings(std::getenv(CatchUpSettings::kModeVariable),
                              std::getenv(CatchUpSettings::kRecordsVariable),
                              std::getenv(CatchUpSettings::kSecondsVariable), settings, error);
}

void CatchUpHistory::Note(const TAPBInfoList& batch) noexcept {
  // Worked out before the index is touched, so a failure halfway through the batch can still move
  // the counter past all of it.
  const uint64_t end = counter_ + static_cast<uint64_t>(batch.Count());
  if (settings_.mode != CatchUpMode::Missed) {
    counter_ = end;
    return;
  }
  try {
    batch.ForEach([this](const TAPBInfoItem& r) {
      // One entry per key, so a repeated change only moves its `seq` forward. From counter 10, a
      // batch of three gets 10, 11 and 12 and leaves the counter at 13.
      Indexed& entry = index_[KeyTextOrder(r.Key)];
      entry.key = r.Key;
      entry.seq = counter_++;
    });
  } catch (...) {
    // A half-noted batch would silently miss keys. Raising `lostBefore_` lifts Floor() to now, so
    // Decide gives older positions the whole register instead.
    index_.clear();
    counter_ = end;
    lostBefore_ = end;
    return;
  }
  // Keys last changed behind the window serve no position any more: at most
  // `records` keys changed within it, so this keeps the index near that size.
  if (index_.size() > settings_.records + settings_.records / 4 + 1024) Purge();
}

// Entries at the floor stay, as a position equal to it is still served: with counter 1500 and 1000
// records kept, `seq` 499 goes and 500 stays.
void CatchUpHistory::Purge() {
  const uint64_t floor = Floor();
  std::erase_if(index_, [floor](const auto& entry) { return entry.second.seq < floor; });
}

CatchUpDecision CatchUpHistory::Decide(const std::string& address, std::optional<uint64_t> liveMin,
                                       uint64_t registerCount, uint32_t now) {
  CatchUpDecision d;
  if (settings_.mode == CatchUpMode::Off) return d;
  // Giving the register counts as a fallback only under Missed; under Register it is the normal
  // answer.
  const auto whole = [&](std::string reason) {
    d.kind = CatchUpKind::Register;
    d.fallback = settings_.mode == CatchUpMode::Missed;
    d.reason = std::move(reason);
    d.owed = registerCount;
    return d;
  };
  std::optional<uint64_t> since = liveMin;
  std::string lost;
  if (since && *since == CatchUpCursor::kUnknown) {
    lost = "another connection from this address has not had the register yet";
  }
  // Looked up even when `lost` is already set, because the returning connection must still use up
  // one absent place.
  if (auto it = positions_.find(address); it != positions_.end()) {
    Position& p = it->second;
    const uint32_t age = common::TickDiff(now, p.closedTick);
    // Whole seconds are compared: with 3600 kept, 3599999 ms still counts and 3600000 ms has
    // expired.
    if (age / 1000 >= settings_.seconds) {
      // kUnknown is the largest value, so the floor test below would let it through as a position
      // with nothing missed; it has to be caught first.
      lost = "position expired: gone " + std::to_string(age / 1000) + " s, kept " +
             std::to_string(settings_.seconds) + " s";
    } else if (p.position == CatchUpCursor::kUnknown) {
      lost = "its last connection went before it had the whole register";
    } else if (p.position < Floor()) {
      lost = "window exceeded: " + std::to_string(counter_ - p.position) + " records passed on since, " +
             std::to_string(settings_.records) + " kept";
    } else if (lost.empty()) {
      since = since ? std::min(*since, p.position) : p.position;
    }
    // Each connection that went has its place; the last one to come again takes it
    // away (until then the others from the address start from the same position).
    if (--p.absent == 0) positions_.erase(it);
  }
  if (settings_.mode == CatchUpMode::Register) return whole("");
  if (!lost.empty()) return whole(lost);
  if (!since) return whole("position unknown: no connection from this address since the server started");
  // The kept position has passed this test above; here it catches a live connection that has
  // itself fallen behind the window.
  if (*since < Floor()) {
    return whole("window exceeded: " + std::to_string(counter_ - *since) + " records passed on since, " +
                 std::to_string(settings_.records) + " kept");
  }
  d.kind = CatchUpKind::Missed;
  d.since = *since;
  // An upper bound, since keys may have changed repeatedly: 200 records passed on, 150 indexed
  // keys and a register of 5000 give 150.
  d.owed = std::min<uint64_t>({counter_ - *since, index_.size(), registerCount});
  return d;
}

void CatchUpHistory::Closed(const std::string& address, uint64_t position, uint32_t now) {
  if (settings_.mode != CatchUpMode::Missed) return;
  auto it = positions_.find(address);
  if (it == positions_.end()) {
    // Room is made only for a new address, which keeps the map within kMaxPositions.
    if (positions_.size() >= CatchUpSettings::kMaxPositions) ForgetOldest(now);
    positions_.emplace(address, Position{position, now, 1});
    return;
  }
  // A plain minimum would prefer any known position to kUnknown, the largest value, and lose the
  // need for the register.
  Position& p = it->second;
  // The earliest of those that went; one that had not had the register leaves the
  // address needing it.
  p.position = p.position == CatchUpCursor::kUnknown || position == CatchUpCursor::kUnknown
                   ? CatchUpCursor::kUnknown
                   : std::min(p.position, position);
  // The keeping time restarts for the whole address with each departure, even when the older
  // position is the one kept.
  p.closedTick = now;
  ++p.absent;
}

// Scans every position, comparing ages rather than raw ticks because the tick wraps. Of equal
// ages, the first one met goes.
void CatchUpHistory::ForgetOldest(uint32_t now) {
  auto oldest = positions_.end();
  uint32_t oldestAge = 0;
  for (auto it = positions_.begin(); it != positions_.end(); ++it) {
    const uint32_t age = common::TickDiff(now, it->second.closedTick);
    if (oldest == positions_.end() || age > oldestAge) {
      oldest = it;
      oldestAge = age;
    }
  }
  if (oldest != positions_.end()) positions_.erase(oldest);
}

}  // namespace apb
