// CRC-32C, one table lookup per byte; the register's shift over zero bytes, four
// lookups per set bit of the count.
#include "apb/Crc32c.h"

#include <array>
#include <bit>
#include <memory>

namespace apb {
namespace {

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

// The register after 2^k zero bytes is a linear map of the register before; table k
// holds it one input byte at a time (four lookups per application).
struct ZeroShiftTables {
  uint32_t byLane[64][4][256];
};

uint32_t ApplyShift(const uint32_t (&lanes)[4][256], uint32_t reg) {
  return lanes[0][reg & 0xFF] ^ lanes[1][(reg >> 8) & 0xFF] ^ lanes[2][(reg >> 16) & 0xFF] ^
         lanes[3][reg >> 24];
}

std::unique_ptr<ZeroShiftTables> MakeZeroShiftTables() {
  auto tables = std::make_unique<ZeroShiftTables>();
  // The image of each register bit under the shift by one zero byte, then squared
  // for each table: 2^k bytes.
  uint32_t images[32];
  for (int bit = 0; bit < 32; ++bit) {
    uint32_t c = uint32_t{1} << bit;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    images[bit] = c;
  }
  for (auto& lanes : tables->byLane) {
    for (int lane = 0; lane < 4; ++lane) {
      lanes[lane][0] = 0;
      for (uint32_t v = 1; v < 256; ++v) {
        const int low = std::countr_zero(v);
        lanes[lane][v] = lanes[lane][v & (v - 1)] ^ images[8 * lane + low];
      }
    }
    for (uint32_t& image : images) image = ApplyShift(lanes, image);
  }
  return tables;
}

}  // namespace

uint32_t Crc32cRegister(const void* data, size_t size, uint32_t reg) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) reg = kTable[(reg ^ p[i]) & 0xFF] ^ (reg >> 8);
  return reg;
}

uint32_t Crc32cRegisterAfterZeros(uint32_t reg, uint64_t zeros) {
  static const std::unique_ptr<ZeroShiftTables> tables = MakeZeroShiftTables();
  for (int k = 0; zeros != 0; ++k, zeros >>= 1) {
    if ((zeros & 1) != 0) reg = ApplyShift(tables->byLane[k], reg);
  }
  return reg;
}

uint32_t Crc32c(const void* data, size_t size, uint32_t crc) {
  const auto* p = static_cast<const uint8_t*>(data);
  return ~Crc32cRegister(p, size, ~crc);
}

}  // namespace apb
