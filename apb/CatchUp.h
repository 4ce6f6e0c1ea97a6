// Controllers that were away catch up when they connect again: the settings, the
// history of which keys changed when, the positions of the addresses that left, and
// each connection's catch-up cursor.
//
// A catch-up copies no records. The latest value of every key is in the register, so
// a catch-up is a cursor in key-text order: over the register itself (the whole
// register), or over the history's index of the keys changed since a position (what
// was missed), whose values are read from the register when they are queued. A
// position is a count of the records passed on since the start; it is not kept on
// disk: after a restart every address gets the whole register.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "apb/InfoItem.h"
#include "apb/InfoList.h"

namespace apb {

enum class CatchUpMode {
  Off,       // a connection receives only what is passed on after it came
  Missed,    // what its address missed since it stopped taking deliveries
  Register,  // the whole register, whatever it had
};

struct CatchUpSettings {
  static constexpr const char* kModeVariable = "APB_CATCH_UP";
  static constexpr const char* kRecordsVariable = "APB_CATCH_UP_RECORDS";
  static constexpr const char* kSecondsVariable = "APB_CATCH_UP_SECONDS";
  static constexpr uint64_t kDefaultRecords = 1000000;
  static constexpr uint64_t kMaxRecords = 100000000;
  static constexpr uint64_t kDefaultSeconds = 3600;
  static constexpr uint64_t kMaxSeconds = 604800;  // a week, far inside the tick's 49.7-day wrap
  // Addresses whose position is kept; past it the oldest position is forgotten (that
  // address then gets the whole register).
  static constexpr size_t kMaxPositions = 16384;

  CatchUpMode mode = CatchUpMode::Off;
  uint64_t records = kDefaultRecords;  // records passed on that a position may lie behind
  uint64_t seconds = kDefaultSeconds;  // how long an address's position is kept
};

// "off", "missed" or "register".
const char* CatchUpModeName(CatchUpMode mode);

// The three settings from the environment; an unset variable keeps its value. False,
// with a message naming the variable, its value (bounded, printable) and what it must
// be, when one is set to anything else (an empty value included). The numbers follow
// the rules of the other limits: decimal digits only, blanks around them allowed,
// within bounds (records 1 - 10^8, seconds 1 - 604800). Thread rule: any thread,
// before other threads change the environment.
bool ReadCatchUpSettings(CatchUpSettings& settings, std::string& error);
// The same from given texts (nullptr: unset); for the reader above and the tests.
bool ParseCatchUpSettings(const char* mode, const char* records, const char* seconds,
                          CatchUpSettings& settings, std::string& error);

enum class CatchUpKind : uint8_t { None, Missed, Register };

// One connection's catch-up, kept in its client item.
struct CatchUpCursor {
  CatchUpKind kind = CatchUpKind::None;
  uint64_t since = 0;    // Missed: the keys changed at this position or later
  bool started = false;  // `after` names the last key queued
  KeyOrder after = 0;
  uint64_t owed = 0;  // records still to queue (for Missed an upper bound)
  // Everything passed on before this position the connection has had acknowledged (or
  // sent itself): where its address stands when it goes. Moves only while nothing is
  // queued, pending or owed, and never past a record its queue passed over
  // (PendingSegments::PassedOverFrom). kUnknown until it has had the whole register it
  // was owed.
  static constexpr uint64_t kUnknown = UINT64_MAX;
  uint64_t position = kUnknown;
  std::string address;  // the peer's address, without the port
};

// What a connection from an address is to receive first.
struct CatchUpDecision {
  CatchUpKind kind = CatchUpKind::None;
  bool fallback = false;  // Missed was asked for, the register is given
  std::string reason;     // why the fallback
  uint64_t since = 0;
  uint64_t owed = 0;
};

// Thread rule: none of its own; the client registry serialises access to it.
class CatchUpHistory {
 public:
  void Configure(const CatchUpSettings& settings) { settings_ = settings; }
  const CatchUpSettings& Settings() const { return settings_; }
  bool Enabled() const { return settings_.mode != CatchUpMode::Off; }

  // Records passed on so far: the position of the next one.
  uint64_t Counter() const { return counter_; }
  // The oldest position a Missed catch-up can be served from.
  uint64_t Floor() const {
    return std::max(lostBefore_, counter_ > settings_.records ? counter_ - settings_.records : 0);
  }
  // An accepted batch was passed on: its keys changed now. When the index cannot take
  // them (out of memory) it is emptied, and no position before now is served.
  void Note(const TAPBInfoList& batch) noexcept;
  // Keys the index holds (for memory figures and tests).
  size_t IndexedKeys() const { return index_.size(); }

  // A connection from `address` came; `liveMin` is the earliest position of the other
  // connections from that address still registered, if any (CatchUpCursor::kUnknown
  // when one of them has not had the register yet). `registerCount` sizes the whole
  // register. Takes one absent connection's place. `now` is a tick.
  CatchUpDecision Decide(const std::string& address, std::optional<uint64_t> liveMin, uint64_t registerCount,
                         uint32_t now);
  // A connection from `address` that stood at `position` (perhaps kUnknown) went.
  void Closed(const std::string& address, uint64_t position, uint32_t now);
  size_t Positions() const { return positions_.size(); }

  // Visits, in key-text order after cursor.after (or from the first when not
  // started), the keys changed at cursor.since or later; f(key) returns false to
  // stop after that key. Stops also after `visits` keys of the index are looked at;
  // true when the index is walked to its end.
  template <class F>
  bool ForEachMissed(const CatchUpCursor& cursor, size_t visits, F&& f) const {
    auto it = cursor.started ? index_.upper_bound(cursor.after) : index_.begin();
    for (; it != index_.end(); ++it) {
      if (visits-- == 0) return false;
      if (it->second.seq >= cursor.since && !f(it->second.key, it->first)) return ++it == index_.end();
    }
    return true;
  }

 private:
  struct Indexed {
    int64_t key;
    uint64_t seq;  // the position of its last change
  };
  struct Position {
    uint64_t position;
    uint32_t closedTick;
    size_t absent;  // connections from the address that went and have not come again
  };
  void Purge();
  void ForgetOldest(uint32_t now);

  CatchUpSettings settings_;
  uint64_t counter_ = 0;
  uint64_t lostBefore_ = 0;
  std::map<KeyOrder, Indexed> index_;
  std::unordered_map<std::string, Position> positions_;
};

}  // namespace apb
