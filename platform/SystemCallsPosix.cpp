// Linux system queries behind SystemCalls.h and HostName.h.
#include "platform/SystemCalls.h"

#include <unistd.h>

#include <ctime>

#include "platform/HostName.h"

namespace platform {
namespace system {

// Answers the platform's queries for time, settings folder and host name straight from the system,
// keeping nothing between calls.
uint32_t Ticks() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Computed in 64 bits, then cut to 32: 2 s and 5,000,000 ns give 2005. The result wraps after
  // about 49.7 days, so intervals need unsigned subtraction.
  const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

LocalDateTime LocalTime() { return LocalTimeAt(std::time(nullptr)); }

LocalDateTime LocalTimeAt(std::time_t secs) {
  std::tm tm{};
  localtime_r(&secs, &tm);
  LocalDateTime t;
  // tm counts years from 1900 and months from 0: 124 and 0 become 2024 and 1.
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  return t;
}

std::string DefaultConfigDir() { return "/etc"; }

}  // namespace system

bool SystemComputerName(std::string& name) {
  char buf[256] = {};
  // The last byte stays zero, so even a cut-off name is terminated.
  if (gethostname(buf, sizeof buf - 1) != 0) return false;
  name = buf;
  // Keeps the host part only: "host1.lan" becomes "host1".
  if (const auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
  return true;
}

}  // namespace platform
