#include "platform/KeepAlive.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using platform::KeepAlive;

// The options derived from one number of seconds: the documented cases exactly, and
// for every value the rules a dead link's bound rests on.
TEST(KeepAliveTest, OptionsAreDerivedFromTheDeadLinkSeconds) {
  struct Case {
    uint32_t seconds, idle, interval, probes;
  };
  const Case cases[] = {
      {60, 20, 5, 8},         // the default
      {6, 2, 1, 4},           // the tests' setting
      {5, 1, 1, 4},           // the least
      {30, 10, 5, 4},         //
      {7, 2, 1, 5},           // a remainder the probes cannot fill exactly
      {3600, 1200, 19, 126},  // beyond 127 probes of 5 s: spread wider
      {86400, 28800, 454, 126},
  };
  for (const Case& c : cases) {
    const KeepAlive k = KeepAlive::ForDeadLinkSeconds(c.seconds);
    EXPECT_TRUE(k.On()) << c.seconds;
    EXPECT_EQ(k.deadLinkSeconds, c.seconds);
    EXPECT_EQ(k.idleSeconds, c.idle) << c.seconds;
    EXPECT_EQ(k.intervalSeconds, c.interval) << c.seconds;
    EXPECT_EQ(k.probes, c.probes) << c.seconds;
    EXPECT_EQ(k.userTimeoutMs, c.seconds * 1000) << c.seconds;
  }
  for (uint32_t s = KeepAlive::kMinSeconds; s <= KeepAlive::kMaxSeconds; s += s < 200 ? 1 : 997) {
    const KeepAlive k = KeepAlive::ForDeadLinkSeconds(s);
    ASSERT_LE(k.idleSeconds + k.probes * k.intervalSeconds, s) << s;
    // Probing fills the time after the idle part to within one interval.
    ASSERT_GT(k.idleSeconds + (k.probes + 1) * k.intervalSeconds, s) << s;
    ASSERT_GE(k.idleSeconds, 1u) << s;
    ASSERT_GE(k.probes, 3u) << s;
    ASSERT_LE(k.probes, 127u) << s;             // TCP_KEEPCNT's bound
    ASSERT_LE(k.idleSeconds, 32767u) << s;      // TCP_KEEPIDLE's
    ASSERT_LE(k.intervalSeconds, 32767u) << s;  // TCP_KEEPINTVL's
    // Probes 5 s apart at most, unless that would take more than 127 of them.
    ASSERT_TRUE(k.intervalSeconds <= 5 || (s - k.idleSeconds) / 5 > 127) << s;
  }
}

TEST(KeepAliveTest, ZeroIsOffAndSaysSo) {
  const KeepAlive k = KeepAlive::ForDeadLinkSeconds(0);
  EXPECT_FALSE(k.On());
  EXPECT_EQ(k.idleSeconds + k.intervalSeconds + k.probes + k.userTimeoutMs, 0u);
  EXPECT_EQ(k.Text(), "off");
  EXPECT_EQ(KeepAlive::ForDeadLinkSeconds(60).Text(),
            "keepalive after 20 s idle, 8 probes 5 s apart; unacknowledged data at most 60000 ms");
}

}  // namespace
