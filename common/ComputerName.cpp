// Computer name lookup.
#include "common/ComputerName.h"

#include <unistd.h>

#include <cstdlib>

#include "common/Text.h"

namespace common {

bool LocalComputerName(std::string& name) {
  std::string raw;
  if (const char* env = std::getenv("APB_COMPUTER_NAME"); env != nullptr && *env != '\0') {
    raw = env;
  } else {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return false;
    raw = buf;
    if (const auto dot = raw.find('.'); dot != std::string::npos) raw.resize(dot);
  }
  // The installation's names are NetBIOS names: at most 15 bytes.
  if (raw.empty() || raw.size() > 15) return false;
  name = UpperAscii(raw);
  return true;
}

}  // namespace common
