// The passage record with its send bookkeeping, and the key text helpers shared by
// the passage register and the client registry.
#pragma once

#include <cstdint>
#include <string>

#include "common/Uint128.h"

namespace apb {

// One passage record. Key, Stamp and Mark travel on the wire and in the state file;
// SendId and SendTick are the send bookkeeping of a send queue (0 = not outstanding).
struct TAPBInfoItem {
  int64_t Key = 0;
  int32_t Stamp = 0;  // of two records of one key the larger stamp is the later
  uint8_t Mark = 0;   // compared only for equality
  uint16_t SendId = 0;
  uint32_t SendTick = 0;
};

// Decimal text of a 64-bit key (leading "-" when negative, no leading zeros).
std::string KeyToText(int64_t key);

// An unsigned number whose order is the byte order of KeyToText(key): negative keys
// first ("-" sorts before every digit), "10" before "9", a prefix before its
// extensions. Lets the registers keep key-text order without storing any text. 70
// bits: unsigned __int128 where the compiler has it, two 64-bit halves otherwise.
using KeyOrder = common::WideUnsigned;
inline KeyOrder KeyTextOrder(int64_t key);

// The resend window of a send queue, in milliseconds.
constexpr uint32_t kResendWindowMs = 5000;

// True while a record needs no resend: not outstanding (SendId 0), or sent less
// than 5000 ms before `now` (elapsed time by the tick-wrap rule of TickDiff).
bool IsFresh(const TAPBInfoItem& item, uint32_t now);

namespace detail {

inline constexpr uint64_t kPow10[20] = {1ull,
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

}  // namespace detail

// Texts compare by their first differing character, and a prefix sorts first. "-"
// sorts before every digit, so negative keys come first (class 0) and non-negative
// ones after (class 1). Within a class the digits of the magnitude are compared: left-
// aligned to 19 digits (the most an int64 magnitude has) they compare as a number,
// and when two are equal so aligned the shorter text (a prefix of the longer, which
// only adds zeros) comes first. Inline: the registers call it at every comparison.
inline KeyOrder KeyTextOrder(int64_t key) {
  const bool negative = key < 0;
  const uint64_t magnitude = negative ? 0u - static_cast<uint64_t>(key) : static_cast<uint64_t>(key);
  const int digits = detail::DecimalDigits(magnitude);
  const uint64_t aligned = magnitude * detail::kPow10[19 - digits];
  return (static_cast<KeyOrder>(negative ? 0u : 1u) << 69) | (static_cast<KeyOrder>(aligned) << 5) |
         static_cast<KeyOrder>(static_cast<uint64_t>(digits));
}

}  // namespace apb
