// Computer name lookup.
#include "common/ComputerName.h"

#include <cstdlib>

#include "common/Text.h"
#include "platform/HostName.h"

namespace common {

bool LocalComputerName(std::string& name) {
  std::string raw;
  if (const char* env = std::getenv("APB_COMPUTER_NAME"); env != nullptr && *env != '\0') {
    raw = env;
  } else if (!platform::SystemComputerName(raw)) {
    return false;
  }
  // The installation's names are NetBIOS names: at most 15 bytes.
  if (raw.empty() || raw.size() > 15) return false;
  name = UpperAscii(raw);
  return true;
}

}  // namespace common
