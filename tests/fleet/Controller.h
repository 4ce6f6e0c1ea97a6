// One simulated door controller: a real TCP client of the server (through its own
// forwarder, so from its own address) that reports a passage about every 2 s, keeps
// every report until the server acknowledges it with status 0 (resending the lot on
// each new connection), acknowledges every batch it receives, and gives a connection
// up when an acknowledgement does not come, as a controller does on a dead link.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>

#include "FleetModel.h"

namespace fleet {

struct ControllerSettings {
  int index = 0;
  uint16_t port = 0;                               // the forwarder's
  int cards = 200;                                 // keys 1000 .. 1000+cards-1, shared by the fleet
  std::chrono::milliseconds every{2000};           // between reports
  std::chrono::milliseconds firstReport{0};        // from the start
  std::chrono::milliseconds answerTimeout{8000};   // a batch not answered by then: the link is dead
  std::chrono::milliseconds timeSetTimeout{5000};  // a new connection without "TIMESET" by then
  std::chrono::milliseconds stormSpread{2000};     // a dropped connection comes back within this
  int maxReports = 1000;
  uint32_t seed = 1;
};

// Thread rule: the owner calls every method; the controller runs on a thread of its own.
class Controller {
 public:
  Controller(ControllerSettings settings, FleetModel& model);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  void Start();
  // Closes the connection now and connects again within the storm spread (a
  // reconnect storm: the fleet drops at one moment and comes back within it).
  void Drop() { dropAsked_ = true; }
  void StopReporting() { reporting_ = false; }
  // Every report acknowledged, and connected.
  bool Settled() const { return settled_; }
  size_t Reports() const { return reports_; }

 private:
  void Run();

  ControllerSettings s_;
  FleetModel& model_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> dropAsked_{false};
  std::atomic<bool> reporting_{true};
  std::atomic<bool> settled_{false};
  std::atomic<size_t> reports_{0};
  std::thread thread_;
};

}  // namespace fleet
