// The judge of a fleet run: a model of what the server accepted (every record
// acknowledged with status 0 to its sender, the latest per key) and of what each
// controller holds, and the figures drawn from them: what a controller was owed when
// it was served again and did not get within the bound, what it still lacked when the
// fault's window closed, records that reached it older than one it had already got,
// and acknowledged records missing from the server's register.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ProtocolClient.h"

namespace fleet {

using Clock = std::chrono::steady_clock;
using Register = std::map<int64_t, int32_t>;  // key -> stamp
using testing_support::Record;

// What one fault did to the controllers it hit, summed over them.
struct FaultFigures {
  size_t served = 0;      // new connections that took their "TIMESET" under this cause
  size_t owed = 0;        // keys whose latest accepted record they lacked when served (not owed before)
  size_t missed = 0;      // of those, still lacking at the bound after being served
  size_t staleAfter = 0;  // still lacking when the window closed, no later record having come since
};

struct ControllerFigures {
  size_t served = 0;
  size_t missed = 0;           // summed over its serves
  size_t staleAtEnd = 0;       // keys where it holds less than the register at the end
  size_t staleDeliveries = 0;  // records older than one it had already got for the key
  size_t badBatches = 0;       // batches whose checksum failed
};

// Thread rule: any thread; one mutex guards it all.
class FleetModel {
 public:
  explicit FleetModel(int controllers);

  // Stamps increase over the whole fleet, so the latest record of a key is the one with
  // the greatest stamp.
  int32_t NextStamp();
  // What the next serve of `controller` is put down to ("partition 10 s", "restart").
  void SetCause(int controller, const std::string& cause);
  void SetCauseForAll(const std::string& cause);

  // `controller` took the "TIMESET" of a new connection: it is owed every key's
  // latest accepted record from now on.
  void Served(int controller);
  // The server answered a batch of `controller` with status 0.
  void Acknowledged(int controller, const std::vector<Record>& records);
  // A batch reached `controller`; false when a record was older than one it had got.
  bool Delivered(int controller, const std::vector<Record>& records);
  void BadBatch(int controller);

  // Judges every serve that is `bound` old: what it was owed and does not hold.
  void JudgeDue(std::chrono::milliseconds bound);
  // Ends the window of `cause`: its serves not yet judged are judged now, and each
  // counts the keys still lacking that no later record has since replaced.
  void CloseWindow(const std::string& cause);

  Register Accepted() const;
  // Keys of `expected` that `found` lacks or holds with an older stamp.
  static size_t Lost(const Register& expected, const Register& found, std::string* example);

  // The causes in the order first served, with their figures.
  std::vector<std::pair<std::string, FaultFigures>> Faults() const;
  // Per controller; staleAtEnd measured now.
  std::vector<ControllerFigures> Controllers() const;
  std::vector<std::string> StaleExamples() const;

 private:
  struct Serve {
    int controller;
    Clock::time_point at;
    std::string cause;
    Register owed;  // the keys it lacked when served, with the stamps it lacked
    bool judged = false;
    bool closed = false;
  };
  struct Held {
    Register holds;       // what it knows: its own accepted records and what it got
    Register got;         // what the server delivered to it
    Register owedBefore;  // what its serves so far were owed
    std::string cause = "start";
    ControllerFigures figures;
  };
  void Judge(Serve& s);

  mutable std::mutex mutex_;
  int32_t nextStamp_ = 1000000;
  Register accepted_;
  std::vector<Held> held_;
  std::vector<Serve> serves_;
  std::vector<std::string> causes_;  // in the order first served
  std::map<std::string, FaultFigures> faults_;
  std::vector<std::string> staleExamples_;
};

}  // namespace fleet
