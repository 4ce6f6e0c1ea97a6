// The credential folder that systemd hands the service.
#include "platform/Credentials.h"

#include <cstdlib>

namespace platform {

std::string CredentialsDirectory() {
  const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
  return dir != nullptr ? std::string(dir) : std::string();
}

}  // namespace platform
