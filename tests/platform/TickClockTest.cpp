#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "platform/Clock.h"
#include "platform/Tick.h"

namespace {

TEST(TickTest, ManualSourceOverridesAndWraps) {
  platform::ManualTickSource ticks(0xFFFFFFF0u);
  {
    platform::ScopedTickSource scope(ticks);
    EXPECT_EQ(platform::GetTickCount(), 0xFFFFFFF0u);
    ticks.Advance(0x20);
    EXPECT_EQ(platform::GetTickCount(), 0x10u);
  }
  // Back on the system counter: two readings do not go backwards by much.
  const uint32_t a = platform::GetTickCount();
  const uint32_t b = platform::GetTickCount();
  EXPECT_LT(b - a, 1000u);
}

// The system counter counts milliseconds (coarse on Windows: 10 to 16 ms steps).
TEST(TickTest, SystemCounterCountsMilliseconds) {
  const uint32_t start = platform::GetTickCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const uint32_t elapsed = platform::GetTickCount() - start;
  EXPECT_GE(elapsed, 150u);
  EXPECT_LT(elapsed, 10000u);
}

// The system clock shows the local calendar time, field by field, as the C library
// computes it.
TEST(ClockTest, SystemClockIsTheLocalCalendarTime) {
  const auto seconds = [](int32_t day, int hour, int minute, int second) {
    return int64_t{day} * 86400 + hour * 3600 + minute * 60 + second;
  };
  const std::time_t before = std::time(nullptr);
  const platform::LocalDateTime now = platform::LocalNow();
  const std::time_t after = std::time(nullptr);
  const std::tm tm = *std::localtime(&before);
  const platform::LocalDateTime expected{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                         tm.tm_hour,        tm.tm_min,     tm.tm_sec};
  const int64_t shown = seconds(platform::DayNumber(now), now.hour, now.minute, now.second);
  const int64_t local =
      seconds(platform::DayNumber(expected), expected.hour, expected.minute, expected.second);
  EXPECT_GE(shown, local);
  EXPECT_LE(shown, local + (after - before) + 1);
  EXPECT_GE(now.month, 1);
  EXPECT_LE(now.month, 12);
}

// A given moment shows as the C library's local calendar time of it, field by field,
// whatever clock is installed for the process.
TEST(ClockTest, AMomentShowsAsItsLocalCalendarTime) {
  platform::ManualClockSource manual(platform::LocalDateTime{2001, 2, 3, 4, 5, 6});
  platform::ScopedClockSource scoped(manual);
  for (const std::time_t moment : {std::time_t{0}, std::time_t{951782400}, std::time_t{1700000000}}) {
    const std::tm tm = *std::localtime(&moment);
    const platform::LocalDateTime expected{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                           tm.tm_hour,        tm.tm_min,     tm.tm_sec};
    EXPECT_EQ(platform::LocalDateTimeAt(moment), expected) << moment;
  }
}

TEST(ClockTest, DayNumberChangesAtMidnightOnly) {
  const platform::LocalDateTime before{2024, 12, 13, 23, 59, 59};
  const platform::LocalDateTime after{2024, 12, 14, 0, 0, 1};
  EXPECT_EQ(platform::DayNumber(after) - platform::DayNumber(before), 1);
  EXPECT_EQ(platform::DayNumber({1970, 1, 1, 12, 0, 0}), 0);
  EXPECT_EQ(platform::DayNumber({2000, 3, 1, 0, 0, 0}) - platform::DayNumber({2000, 2, 28, 0, 0, 0}), 2);
}

TEST(ClockTest, ManualClockOverrides) {
  platform::ManualClockSource clock({2024, 12, 13, 1, 26, 0});
  platform::ScopedClockSource scope(clock);
  EXPECT_EQ(platform::LocalNow(), (platform::LocalDateTime{2024, 12, 13, 1, 26, 0}));
}

}  // namespace
