// CRC-32C (Castagnoli; reflected polynomial 0x82F63B78, initial value and final XOR
// 0xFFFFFFFF), the checksum of the journal's entries.
#pragma once

#include <cstddef>
#include <cstdint>

namespace apb {

// Continues `crc` (the result of an earlier call, 0 to start) over `size` bytes.
// Thread rule: any thread; no allocation.
uint32_t Crc32c(const void* data, size_t size, uint32_t crc = 0);

// The bare register, without the initial value and the final XOR, in which the CRC
// is linear: over a file read once, the register at every offset gives the CRC of any
// stretch of it (the journal's resynchronisation checks every candidate entry so).
// Crc32cRegister continues `reg` over `size` bytes; Crc32cRegisterAfterZeros is
// `reg` continued over `zeros` zero bytes, in O(log zeros).
// Thread rule: any thread; no allocation (the shift tables are built once, at the
// first call).
uint32_t Crc32cRegister(const void* data, size_t size, uint32_t reg);
uint32_t Crc32cRegisterAfterZeros(uint32_t reg, uint64_t zeros);

}  // namespace apb
