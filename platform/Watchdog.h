// The service manager's watchdog: when systemd runs the service with WatchdogSec=,
// it sets WATCHDOG_USEC and expects "WATCHDOG=1" on NOTIFY_SOCKET within that
// interval, or it takes the service as hung and restarts it.
#pragma once

#include <chrono>
#include <cstdint>

namespace platform {

// Thread rule: one thread (the one whose progress the pings stand for).
class Watchdog {
 public:
  // Reads WATCHDOG_USEC (and WATCHDOG_PID, which must name this process when set);
  // off when unset or malformed (a malformed value is logged).
  Watchdog();

  bool Enabled() const { return interval_.count() > 0; }
  std::chrono::microseconds Interval() const { return interval_; }

  // Called once per pass of the loop it watches, and as often as it likes from a
  // long step of a pass that moves on (the start-up's replay of the journal): sends
  // "WATCHDOG=1" when half the interval has passed since the last one (the first call
  // always sends).
  void Pet();

 private:
  std::chrono::microseconds interval_{0};
  std::chrono::steady_clock::time_point last_{};
  bool sent_ = false;
  bool failureReported_ = false;
};

}  // namespace platform
