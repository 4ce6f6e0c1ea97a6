// errno as text from the C runtime's strerror_s (no strerror_r on Windows).
#include "platform/SystemError.h"

#include <cstring>

namespace platform {

std::string SystemErrorText(int err) {
  char buf[256] = {};
  std::string out = strerror_s(buf, sizeof buf, err) == 0 && buf[0] != '\0' ? buf : "unknown error";
  out += " (errno ";
  out += std::to_string(err);
  out += ')';
  return out;
}

}  // namespace platform
