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

// One table step replaces eight bit steps: the old high byte moves down into the low one. Starting
// at 0xFFFF, the single byte 0xFF gives index 0 and thus 0x00FF, or 255; an empty text keeps
// 0xFFFF, or 65535.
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

std::string CrcText(std::string_view text) { return CrcDecimal(CrcOf(text)); }

std::string CrcDecimal(uint16_t crc) {
  char buf[8];
  const auto r = std::to_chars(buf, buf + sizeof buf, crc);
  return std::string(buf, r.ptr);
}

uint16_t Crc16From(uint16_t start, std::string_view text) {
  uint8_t l = static_cast<uint8_t>(start & 0xFFu);
  uint8_t h = static_cast<uint8_t>(start >> 8);
  for (const char c : text) {
    const uint8_t i = static_cast<uint8_t>(static_cast<uint8_t>(c) ^ l);
    l = static_cast<uint8_t>(h ^ kLo[i]);
    h = kHi[i];
  }
  return static_cast<uint16_t>(l + 256u * h);
}

namespace {

// One zero byte through the register: linear in the value.
uint16_t ZeroStep(uint16_t v) { return Crc16From(v, std::string_view("\0", 1)); }

// A linear map of 16 bits as its columns.
struct Matrix {
  uint16_t col[16];
  uint16_t Apply(uint16_t v) const {
    uint16_t out = 0;
    for (int i = 0; i < 16; ++i) {
      if ((v >> i) & 1u) out ^= col[i];
    }
    return out;
  }
  // this after other.
  Matrix After(const Matrix& other) const {
    Matrix m{};
    for (int i = 0; i < 16; ++i) m.col[i] = Apply(other.col[i]);
    return m;
  }
};

Matrix Identity() {
  Matrix m{};
  for (int i = 0; i < 16; ++i) m.col[i] = static_cast<uint16_t>(1u << i);
  return m;
}

Matrix ZeroPower(uint64_t n) {
  Matrix result = Identity();
  Matrix square{};
  for (int i = 0; i < 16; ++i) square.col[i] = ZeroStep(static_cast<uint16_t>(1u << i));
  while (n != 0) {
    if (n & 1u) result = result.After(square);
    square = square.After(square);
    n >>= 1;
  }
  return result;
}

}  // namespace

Crc16Transform::Crc16Transform() {
  for (int i = 0; i < 16; ++i) columns_[i] = static_cast<uint16_t>(1u << i);
}

Crc16Transform Crc16Transform::Shift(uint64_t n) {
  Crc16Transform t;
  const Matrix m = ZeroPower(n);
  for (int i = 0; i < 16; ++i) t.columns_[i] = m.col[i];
  return t;
}

Crc16Transform Crc16Transform::Of(std::string_view text) {
  Crc16Transform t = Shift(text.size());
  t.constant_ = Crc16From(0, text);
  return t;
}

uint16_t Crc16Transform::Apply(uint16_t start) const {
  uint16_t out = constant_;
  for (int i = 0; i < 16; ++i) {
    if ((start >> i) & 1u) out ^= columns_[i];
  }
  return out;
}

uint16_t Crc16Combine(uint16_t crcPrefix, uint16_t crcBodyFromZero, uint64_t bodyLength) {
  return static_cast<uint16_t>(Crc16Transform::Shift(bodyLength).Apply(crcPrefix) ^ crcBodyFromZero);
}

}  // namespace apb
