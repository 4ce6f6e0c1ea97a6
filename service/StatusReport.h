// The status report of the control socket ("status", "status json"): the text for a
// person and the JSON object, both made from what the server knows at the moment,
// gathered into a plain struct.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace service {

// What the last save of the state file did.
struct SaveFigures {
  bool any = false;  // no save yet
  std::chrono::system_clock::time_point at{};
  std::chrono::milliseconds duration{0};
  size_t records = 0;
  bool saved = false;    // the new file replaced the old one
  bool durable = false;  // ...and is on the disk for good (the journal emptied)
  std::string error;     // why not saved, or the warning of a save that is not durable
};

// The state file found unreadable at the configuration and set aside (an operator
// has to recover it by hand).
struct SetAsideFile {
  bool any = false;
  std::chrono::system_clock::time_point at{};
  std::string path;   // where it was
  std::string aside;  // where it is now
  std::string why;    // why it could not be loaded
};

// One client as the report shows it; the durations are milliseconds up to now.
struct ClientStatus {
  int handle = 0;
  std::string address;  // "?" when its connection is gone
  std::chrono::system_clock::time_point connectedSince{};
  uint32_t connectedMs = 0;
  uint64_t unsent = 0;            // records it has not acknowledged...
  bool unsentExact = true;        // ...or, when not exact, the bound the count holds
  uint64_t outstanding = 0;       // of those, sent and not yet acknowledged
  int batchId = 0;                // the last batch sent while records are outstanding; else 0
  uint32_t batchAgeMs = 0;        // 0 without an outstanding batch
  uint32_t unacknowledgedMs = 0;  // 0 when nothing is unsent
  uint64_t resent = 0;
  uint64_t outputBytes = 0;  // unsent output of its connection
  uint64_t received = 0;
  uint64_t passedOn = 0;
  uint32_t idleMs = 0;
  bool catchingUp = false;   // it has yet to receive part of its catch-up...
  uint64_t catchUpOwed = 0;  // ...these records of it (for "missed" an upper bound)
};

// What the server knows for one report.
struct StatusFacts {
  std::string version;
  long pid = 0;
  int64_t uptimeSeconds = 0;
  bool configured = false;
  std::string designatedComputer;  // shown when configured
  std::string waitingFor;          // shown when not configured
  bool listening = false;
  int port = 0;  // the bound port when listening, else the configured one
  std::string dispatch;
  std::string journalPolicy;
  uint64_t journalBytes = 0;
  uint64_t registerRecords = 0;
  uint64_t unsentOutputBytes = 0;
  SaveFigures lastSave;
  bool saveInProgress = false;  // a save being written on the saver thread now
  std::string stateFilePath;
  SetAsideFile setAside;
  std::vector<ClientStatus> clients;
};

// One JSON object on one line, newline-terminated. Text that is not UTF-8 (paths,
// the database's messages) has its bad bytes replaced by U+FFFD.
std::string StatusJson(const StatusFacts& facts);
// The same figures as text for a person: a few lines, then a table of the clients.
std::string StatusText(const StatusFacts& facts);

}  // namespace service
