// Sessions: their age on the tick counter.
#include "exchange/Sessions.h"

#include <gtest/gtest.h>

#include "FrameBytes.h"
#include "platform/Tick.h"

namespace exchange {
namespace {

using namespace exchange::frametest;

TEST(SessionAge, CountsAcrossTheTickWrap) {
  // Starting 10 ticks short of 2^32 makes the later Set(10) land past the wrap, so the current
  // tick is numerically smaller than the creation tick.
  platform::ManualTickSource ticks(0xFFFFFFF6u);
  // Installed before the session is built, whose creation tick comes from this source.
  platform::ScopedTickSource scoped(ticks);
  const Bytes f = MakeFrame("P", kOwn, "S", "");
  TFrameView v;
  ASSERT_TRUE(ViewFrame(f.data(), f.size(), v));
  TVTRSession session(nullptr, nullptr, nullptr, v, nullptr, kOwn);
  EXPECT_EQ(session.Created(), 0xFFFFFFF6u);
  ticks.Set(10);
  EXPECT_EQ(session.Age(), 19u);
}

}  // namespace
}  // namespace exchange
