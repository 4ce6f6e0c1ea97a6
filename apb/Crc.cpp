// CRC-16/MODBUS with the two byte tables, and the checksum text of a message.
#include "apb/Crc.h"

#include <charconv>

namespace apb {
namespace {

// Eight reflected steps (shift right; XOR 0xA001 when a 1 was shifted out) of i.
constexpr uint16_t ReflectedSteps(uint16_t v) {
  for (int bit = 0; bit < 8; ++bit)
    v = (v & 1u) ? static_cast<uint16_t>((v >> 1) ^ 0xA001u) : static_cast<uint16_t>(v >> 1);
  return v;
}

constexpr std::array<uint8_t, 256> MakeTable(bool high) {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    const uint16_t v = ReflectedSteps(static_cast<uint16_t>(i));
    t[i] = static_cast<uint8_t>(high ? v >> 8 : v & 0xFFu);
  }
  return t;
}

}  // namespace

constexpr std::array<uint8_t, 256> kLo = MakeTable(false);
constexpr std::array<uint8_t, 256> kHi = MakeTable(true);
static_assert(kLo[0] == 0x00 && kLo[1] == 0xC1 && kLo[2] == 0x81 && kLo[3] == 0x40);
static_assert(kHi[0] == 0x00 && kHi[1] == 0xC0 && kHi[2] == 0xC1 && kHi[3] == 0x01);

const std::array<uint8_t, 256> kCrcTableLo = kLo;
const std::array<uint8_t, 256> kCrcTableHi = kHi;

void Crc16(const uint8_t* data, uint16_t length, uint8_t& lo, uint8_t& hi) {
  uint8_t l = 0xFF;
  uint8_t h = 0xFF;
  for (uint16_t n = 0; n < length; ++n) {
    const uint8_t i = static_cast<uint8_t>(data[n] ^ l);
    l = static_cast<uint8_t>(h ^ kLo[i]);
    h = kHi[i];
  }
  lo = l;
  hi = h;
}

uint16_t CrcOf(std::string_view text) {
  uint8_t lo = 0;
  uint8_t hi = 0;
  Crc16(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint16_t>(text.size() & 0xFFFFu), lo, hi);
  return static_cast<uint16_t>(lo + 256u * hi);
}

std::string CrcText(std::string_view text) {
  char buf[8];
  const auto r = std::to_chars(buf, buf + sizeof buf, CrcOf(text));
  return std::string(buf, r.ptr);
}

}  // namespace apb
