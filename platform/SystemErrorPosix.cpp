// strerror_r into a local buffer, so the text is safe to use from any thread.
#include "platform/SystemError.h"

#include <cstring>

namespace platform {

std::string SystemErrorText(int err) {
  char buf[256] = {};
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string out = text != nullptr ? text : "unknown error";
  out += " (errno ";
  out += std::to_string(err);
  out += ')';
  return out;
}

}  // namespace platform
