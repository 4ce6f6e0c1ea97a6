// The credential folder that systemd hands the service.
#include "platform/Credentials.h"

#include <cstdlib>

namespace platform {

std::string CredentialsDirectory() {
  const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
  return dir != nullptr ? std::string(dir) : std::string();
}

std::vector<std::string> OtherReadersOf(const std::string& /*path*/) { return {}; }

std::vector<std::string> OtherReadersOfDescriptor(const std::string& /*sddl*/) { return {}; }

}  // namespace platform
