// Small system helpers shared by the core, the database layer and the exchange.
#pragma once

#include <cstdint>
#include <string>

namespace common {

// Elapsed milliseconds between two readings of the 32-bit tick counter:
// now - then when then <= now; after a wrap, (0xFFFFFFFF - then) + now, which
// counts one millisecond less than the true distance. All arithmetic is unsigned 32-bit.
constexpr uint32_t TickDiff(uint32_t now, uint32_t then) {
  return then <= now ? now - then : (0xFFFFFFFFu - then) + now;
}

// This computer's name as the installation knows it: APB_COMPUTER_NAME when set,
// otherwise the host name up to its first dot; upper-cased (ASCII). Fails (false)
// when the name is empty or longer than 15 bytes. Thread rule: any thread.
bool LocalComputerName(std::string& name);

}  // namespace common
