// CRC-32C (Castagnoli; reflected polynomial 0x82F63B78, initial value and final XOR
// 0xFFFFFFFF), the checksum of the journal's entries.
#pragma once

#include <cstddef>
#include <cstdint>

namespace apb {

// Continues `crc` (the result of an earlier call, 0 to start) over `size` bytes.
// Thread rule: any thread; no allocation.
uint32_t Crc32c(const void* data, size_t size, uint32_t crc = 0);

}  // namespace apb
