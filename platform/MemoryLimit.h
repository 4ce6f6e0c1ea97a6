// How much memory the process can still allocate, for refusing input too large to load.
#pragma once

#include <cstdint>

namespace platform {

// The most memory this process can still allocate, in bytes. Linux: the machine's
// memory and swap, the address-space and data limits (RLIMIT_AS, RLIMIT_DATA) less what
// the process already uses of them, and its control group's memory.max, whichever is
// smallest. Windows: the commit limit (memory and page file together). Only what can
// never be had counts (not what other processes hold now), so input is refused only
// when loading it could not succeed. Thread rule: any thread.
uint64_t AllocatableBytes();

}  // namespace platform
