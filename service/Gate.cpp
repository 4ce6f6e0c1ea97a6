// The start-up configuration gate. The database session that reads the port and the
// designated computer is not part of this build yet: until it is, the gate leaves
// the service unconfigured, so it never listens. Nothing else sets Configured.
#include "platform/Log.h"
#include "service/Main.h"

namespace service {

void TSKD_APB_Server::StartupGate() {
  static bool reported = false;
  if (!reported) platform::LogWarning("no start-up configuration available: the service does not listen");
  reported = true;
}

void ReleaseMasterModule() {}

}  // namespace service
