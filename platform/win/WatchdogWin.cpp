// Windows has no counterpart of systemd's watchdog: the service control manager does
// not ask a running service for signs of life. The watchdog is always off.
#include "platform/Watchdog.h"

namespace platform {

Watchdog::Watchdog() = default;

void Watchdog::Pet() {}

}  // namespace platform
