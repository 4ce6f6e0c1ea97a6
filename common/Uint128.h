// A 128-bit unsigned number for compilers without one (GCC has unsigned __int128 only
// on 64-bit targets): two 64-bit halves with the few operations the registers' key
// order uses, each giving exactly what the built-in type gives.
#pragma once

#include <compare>
#include <cstdint>

namespace common {

// Ordered as the number it stands for; converts from uint64_t as an integer would.
// Shifts take counts 0 to 127, as the built-in type defines them.
struct Uint128 {
  uint64_t high = 0;
  uint64_t low = 0;

  constexpr Uint128() = default;
  constexpr Uint128(uint64_t value) : low(value) {}  // NOLINT: converts like an integer
  constexpr Uint128(uint64_t highHalf, uint64_t lowHalf) : high(highHalf), low(lowHalf) {}

  // Members compared in order: the high half first, so the order is the number's.
  friend constexpr auto operator<=>(const Uint128&, const Uint128&) = default;

  friend constexpr Uint128 operator|(Uint128 a, Uint128 b) { return {a.high | b.high, a.low | b.low}; }
  constexpr Uint128 operator~() const { return {~high, ~low}; }
  friend constexpr Uint128 operator<<(Uint128 a, unsigned n) {
    if (n == 0) return a;
    if (n >= 64) return {a.low << (n - 64), 0};
    return {(a.high << n) | (a.low >> (64 - n)), a.low << n};
  }
  friend constexpr Uint128 operator>>(Uint128 a, unsigned n) {
    if (n == 0) return a;
    if (n >= 64) return {0, a.high >> (n - 64)};
    return {a.high >> n, (a.low >> n) | (a.high << (64 - n))};
  }
};

// The built-in type where the compiler has one (the 64-bit builds), else Uint128.
#ifdef __SIZEOF_INT128__
using WideUnsigned = unsigned __int128;
#else
using WideUnsigned = Uint128;
#endif

}  // namespace common
