/*
 * Checks how a record key is turned into text, the sort order derived from that text, and the rule
 * for when a sent record is due again. KeyToText is the yardstick for KeyTextOrder: keys are
 * sorted by their transforms, and their texts must then come out ascending as strings. The keys
 * are hand-picked edge values plus pseudo-random ones of many lengths. IsFresh gets the current
 * tick as an argument, so these tests install no tick source.
 */
#include "apb/InfoItem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(InfoItemTest, KeyText) {
  struct Case {
    int64_t key;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},
      {7, "7"},
      {-7, "-7"},
      {100045, "100045"},
      {kMax, "9223372036854775807"},
      {kMin, "-9223372036854775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(apb::KeyToText(c.key), c.text);
}

// Keys that stress the order transform: powers of ten and their neighbours, prefixes
// of each other, both signs and both ends of the range.
std::vector<int64_t> EdgeKeys() {
  std::vector<int64_t> keys = {0,
                               1,
                               9,
                               10,
                               11,
                               19,
                               2,
                               20,
                               99,
                               100,
                               101,
                               kMax,
                               kMax - 1,
                               kMin,
                               kMin + 1,
                               922337203685477580,
                               92233720368547758,
                               9223372036854775,
                               1000000000000000000};
  int64_t p = 1;
  for (int i = 0; i < 19; ++i) {
    keys.push_back(p);
    keys.push_back(p - 1);
    keys.push_back(p + 1);
    // The pass with 10^18 is the last one and leaves p alone, because 10^19 does not fit into a
    // signed 64-bit number.
    if (p <= kMax / 10) p *= 10;
  }
  // The size is fixed before the loop, which appends to the same vector and would otherwise chase
  // its own end.
  const size_t n = keys.size();
  for (size_t i = 0; i < n; ++i) {
    // The negative of kMin is one above kMax and would overflow.
    if (keys[i] != kMin) keys.push_back(-keys[i]);
  }
  return keys;
}

TEST(InfoItemTest, OrderIsKeyTextByteOrder) {
  std::vector<int64_t> keys = EdgeKeys();
  std::mt19937_64 rng(1234);
  for (int i = 0; i < 3000; ++i) {
    const int64_t v = static_cast<int64_t>(rng());
    keys.push_back(v);
    keys.push_back(v >> (rng() % 63));  // shorter numbers
  }
  // Sorted by the transform, the texts must come out in strictly ascending byte order
  // (equal transforms only for equal keys).
  std::sort(keys.begin(), keys.end(),
            [](int64_t a, int64_t b) { return apb::KeyTextOrder(a) < apb::KeyTextOrder(b); });
  // Neighbours suffice, since strict ascent is transitive. Duplicates do occur (0 and its
  // negative, for one) and take the equality branch.
  for (size_t i = 1; i < keys.size(); ++i) {
    const std::string a = apb::KeyToText(keys[i - 1]);
    const std::string b = apb::KeyToText(keys[i]);
    if (keys[i - 1] == keys[i]) {
      ASSERT_EQ(apb::KeyTextOrder(keys[i - 1]), apb::KeyTextOrder(keys[i]));
    } else {
      ASSERT_LT(a, b);
      ASSERT_LT(apb::KeyTextOrder(keys[i - 1]), apb::KeyTextOrder(keys[i])) << a << " vs " << b;
    }
  }
  // The orders the protocol relies on, spelled out.
  EXPECT_LT(apb::KeyTextOrder(10), apb::KeyTextOrder(9));
  // "-1" is a prefix of "-10", and the shorter text comes first.
  EXPECT_LT(apb::KeyTextOrder(-1), apb::KeyTextOrder(-10));
  EXPECT_LT(apb::KeyTextOrder(-10), apb::KeyTextOrder(-2));
  EXPECT_LT(apb::KeyTextOrder(kMin), apb::KeyTextOrder(0));
  EXPECT_LT(apb::KeyTextOrder(1), apb::KeyTextOrder(10));
}

TEST(InfoItemTest, FreshnessFollowsTheTickWrapRule) {
  struct Case {
    uint16_t sendId;
    uint32_t sendTick;
    uint32_t now;
    bool fresh;
  };
  // Across the wrap the count is (0xFFFFFFFF - sendTick) + now, one less than plain unsigned
  // subtraction would give: 999 + 4000 is 4999, not 5000.
  const uint32_t beforeWrap = 0xFFFFFFFFu - 999;
  const Case cases[] = {
      {0, 0, 123456, true},  // not outstanding
      {0, 100, 999999, true},       {1, 1000, 1000, true},
      {1, 1000, 5999, true},         // 4999 ms
      {1, 1000, 6000, false},        // 5000 ms: due again
      {1, beforeWrap, 4000, true},   // 999 + 4000 = 4999 counted
      {1, beforeWrap, 4001, false},  // 5000 counted
      {1, 0xFFFFFFFFu, 4999, true}, {1, 0xFFFFFFFFu, 5000, false},
      {7, 0, 4999, true},  // sent at tick 0 is still a real send
      {7, 0, 5000, false},
  };
  for (const auto& c : cases) {
    apb::TAPBInfoItem item;
    item.SendId = c.sendId;
    item.SendTick = c.sendTick;
    EXPECT_EQ(apb::IsFresh(item, c.now), c.fresh) << c.sendTick << " -> " << c.now;
  }
}

}  // namespace
