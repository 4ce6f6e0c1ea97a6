// Status reports of a service on Linux: sd_notify to systemd when NOTIFY_SOCKET is
// set, plain log lines otherwise.
#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <string>

#include "platform/Log.h"
#include "platform/Service.h"

namespace platform {

void ReportServiceState(const std::string& displayName, ServiceState state) {
  const std::string status = "STATUS=" + displayName + ": " + ServiceStateText(state);
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') {
    LogInfo(displayName + ": " + ServiceStateText(state));
    return;
  }
  std::string message;
  if (state == ServiceState::Running) message = "READY=1\n";
  if (state == ServiceState::StopPending) message = "STOPPING=1\n";
  message += status;
  const int rc = sd_notify(0, message.c_str());
  if (rc < 0) LogWarning("status report to the service manager failed (" + std::to_string(-rc) + ")");
}

void ReportServiceStatusText(const std::string& text) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') return;
  const int rc = sd_notify(0, ("STATUS=" + text).c_str());
  if (rc < 0) LogWarning("status report to the service manager failed (" + std::to_string(-rc) + ")");
}

}  // namespace platform
