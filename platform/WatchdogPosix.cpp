// Watchdog pings through sd_notify.
#include "platform/Watchdog.h"

#include <systemd/sd-daemon.h>

#include <string>

#include "platform/Log.h"

namespace platform {

Watchdog::Watchdog() {
  uint64_t usec = 0;
  const int rc = sd_watchdog_enabled(0, &usec);
  if (rc > 0 && usec > 0) {
    interval_ = std::chrono::microseconds(usec);
  } else if (rc < 0) {
    LogWarning("WATCHDOG_USEC or WATCHDOG_PID is malformed: no watchdog pings are sent");
  }
}

void Watchdog::Pet() {
  if (!Enabled()) return;
  const auto now = std::chrono::steady_clock::now();
  if (sent_ && now - last_ < interval_ / 2) return;
  sent_ = true;
  last_ = now;
  const int rc = sd_notify(0, "WATCHDOG=1");
  if (rc < 0 && !failureReported_) {
    LogWarning("watchdog ping to the service manager failed (" + std::to_string(-rc) + ")");
  }
  failureReported_ = rc < 0;
}

}  // namespace platform
