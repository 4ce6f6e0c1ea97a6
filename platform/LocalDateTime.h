// A local calendar date and time of day, as the clock seam and the system queries
// hand it out (platform/Clock.h, SystemCalls.h).
#pragma once

namespace platform {

struct LocalDateTime {
  int year = 1970;  // four digits
  int month = 1;    // 1..12
  int day = 1;      // 1..31
  int hour = 0;     // 0..23
  int minute = 0;   // 0..59
  int second = 0;   // 0..59 (60 on a leap second)
  bool operator==(const LocalDateTime&) const = default;
};

}  // namespace platform
