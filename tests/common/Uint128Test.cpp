#include "common/Uint128.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using common::Uint128;

constexpr uint64_t kAll = ~uint64_t{0};
constexpr uint64_t kTop = uint64_t{1} << 63;

// Shifts across the halves, at the counts where a carry between them starts, ends or
// vanishes; the expected halves are written out, so the table holds on builds without
// a built-in 128-bit type too.
TEST(Uint128Test, ShiftsCarryBetweenTheHalves) {
  struct Case {
    Uint128 value;
    unsigned count;
    Uint128 left;
    Uint128 right;
  };
  const Case cases[] = {
      {{0, 1}, 0, {0, 1}, {0, 1}},
      {{0, 1}, 1, {0, 2}, {0, 0}},
      {{0, kTop}, 1, {1, 0}, {0, kTop >> 1}},
      {{0, kAll}, 63, {kAll >> 1, kTop}, {0, 1}},
      {{0, kAll}, 64, {kAll, 0}, {0, 0}},
      {{1, 0}, 64, {0, 0}, {0, 1}},
      {{0, 1}, 69, {uint64_t{1} << 5, 0}, {0, 0}},
      {{kAll, kAll}, 65, {kAll << 1, 0}, {0, kAll >> 1}},
      {{kAll, kAll}, 127, {kTop, 0}, {0, 1}},
      {{kTop, 0}, 127, {0, 0}, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value.high << ":" << c.value.low << " by " << c.count);
    EXPECT_EQ(c.value << c.count, c.left);
    EXPECT_EQ(c.value >> c.count, c.right);
  }
}

TEST(Uint128Test, OrdersAsTheNumberHighHalfFirst) {
  const std::vector<Uint128> ascending = {{0, 0},    {0, 1},    {0, kTop},        {0, kAll},   {1, 0},
                                          {1, kAll}, {kTop, 0}, {kAll, kAll - 1}, {kAll, kAll}};
  for (size_t i = 0; i < ascending.size(); ++i) {
    for (size_t j = 0; j < ascending.size(); ++j) {
      EXPECT_EQ(ascending[i] < ascending[j], i < j) << i << " vs " << j;
      EXPECT_EQ(ascending[i] == ascending[j], i == j) << i << " vs " << j;
    }
  }
  EXPECT_EQ(~Uint128{0}, Uint128(kAll, kAll));
  EXPECT_EQ(Uint128(1, 0) | Uint128(0, 5), Uint128(1, 5));
  EXPECT_EQ(Uint128{7}, Uint128(0, 7)) << "converts from uint64_t as an integer";
}

#ifdef __SIZEOF_INT128__
// Where the compiler has the built-in type, every operation against it, over values
// whose halves sit at the edges.
TEST(Uint128Test, AgreesWithTheBuiltInType) {
  using Native = unsigned __int128;
  const auto native = [](Uint128 v) { return (static_cast<Native>(v.high) << 64) | v.low; };
  const uint64_t edges[] = {0, 1, 2, 31, kTop - 1, kTop, kTop + 1, kAll - 1, kAll};
  std::vector<Uint128> values;
  for (uint64_t high : edges) {
    for (uint64_t low : edges) values.emplace_back(high, low);
  }
  for (const Uint128& a : values) {
    EXPECT_EQ(native(~a), ~native(a));
    for (unsigned n : {0u, 1u, 5u, 31u, 63u, 64u, 65u, 69u, 100u, 127u}) {
      ASSERT_EQ(native(a << n), native(a) << n) << n;
      ASSERT_EQ(native(a >> n), native(a) >> n) << n;
    }
    for (const Uint128& b : values) {
      ASSERT_EQ(a < b, native(a) < native(b));
      ASSERT_EQ(a == b, native(a) == native(b));
      ASSERT_EQ(native(a | b), native(a) | native(b));
    }
  }
}
#endif

}  // namespace
