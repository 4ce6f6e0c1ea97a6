// Key text, its order transform, and the freshness rule of a sent record.
#include "apb/InfoItem.h"

#include <charconv>

#include "common/ComProc.h"

namespace apb {
namespace {

constexpr uint64_t kPow10[20] = {1ull,
                                 10ull,
                                 100ull,
                                 1000ull,
                                 10000ull,
                                 100000ull,
                                 1000000ull,
                                 10000000ull,
                                 100000000ull,
                                 1000000000ull,
                                 10000000000ull,
                                 100000000000ull,
                                 1000000000000ull,
                                 10000000000000ull,
                                 100000000000000ull,
                                 1000000000000000ull,
                                 10000000000000000ull,
                                 100000000000000000ull,
                                 1000000000000000000ull,
                                 10000000000000000000ull};

// Number of decimal digits of v (1 for 0).
inline int DecimalDigits(uint64_t v) {
  const uint64_t x = v | 1u;  // never crosses a power of ten, and makes 0 count as one digit
  const int bits = 64 - __builtin_clzll(x);
  const int t = (bits * 1233) >> 12;  // about log10(2^bits)
  return t + 1 - (x < kPow10[t] ? 1 : 0);
}

}  // namespace

std::string KeyToText(int64_t key) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, key);
  return std::string(buf, r.ptr);
}

// Texts compare by their first differing character, and a prefix sorts first. "-"
// sorts before every digit, so negative keys come first (class 0) and non-negative
// ones after (class 1). Within a class the digits of the magnitude are compared: left-
// aligned to 19 digits (the most an int64 magnitude has) they compare as a number,
// and when two are equal so aligned the shorter text (a prefix of the longer, which
// only adds zeros) comes first.
KeyOrder KeyTextOrder(int64_t key) {
  const bool negative = key < 0;
  const uint64_t magnitude = negative ? 0u - static_cast<uint64_t>(key) : static_cast<uint64_t>(key);
  const int digits = DecimalDigits(magnitude);
  const uint64_t aligned = magnitude * kPow10[19 - digits];
  return (static_cast<KeyOrder>(negative ? 0u : 1u) << 69) | (static_cast<KeyOrder>(aligned) << 5) |
         static_cast<KeyOrder>(digits);
}

bool IsFresh(const TAPBInfoItem& item, uint32_t now) {
  return item.SendId == 0 || common::TickDiff(now, item.SendTick) < kResendWindowMs;
}

}  // namespace apb
