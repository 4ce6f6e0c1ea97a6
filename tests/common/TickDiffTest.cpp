#include "common/TickDiff.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

struct TickDiffCase {
  uint32_t now, then, expected;
};

TEST(TickDiffTest, FollowsTheWrapRule) {
  const TickDiffCase cases[] = {
      {0, 0, 0},
      {5000, 0, 5000},
      {4000, 0xFFFFFFFFu - 999, 4999},  // sent 999 ms before the maximum, read after the wrap
      {4001, 0xFFFFFFFFu - 999, 5000},
      {10, 0xFFFFFFF6u, 19},  // one less than the true 20 ms across the wrap
      {0, 0xFFFFFFFFu, 0},
      {0xFFFFFFFFu, 0, 0xFFFFFFFFu},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::TickDiff(c.now, c.then), c.expected) << c.now << " - " << c.then;
  }
}

}  // namespace
