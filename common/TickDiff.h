// The wrap rule of the 32-bit millisecond tick counter.
#pragma once

#include <cstdint>

namespace common {

// Elapsed milliseconds between two readings of the 32-bit tick counter:
// now - then when then <= now; after a wrap, (0xFFFFFFFF - then) + now, which
// counts one millisecond less than the true distance. All arithmetic is unsigned 32-bit.
constexpr uint32_t TickDiff(uint32_t now, uint32_t then) {
  return then <= now ? now - then : (0xFFFFFFFFu - then) + now;
}

}  // namespace common
