#include "platform/Tick.h"

#include <gtest/gtest.h>

#include "platform/Clock.h"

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
