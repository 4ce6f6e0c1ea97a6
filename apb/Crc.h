// The checksum that closes every message of the client protocol: CRC-16/MODBUS
// (reflected polynomial 0xA001, initial value 0xFFFF, no final XOR), computed with
// the two 256-entry byte tables of the Modbus serial line protocol.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace apb {

// The two tables: for every index i the low byte (first table) and the high byte
// (second table) of the value that eight reflected steps make of i.
extern const std::array<uint8_t, 256> kCrcTableLo;
extern const std::array<uint8_t, 256> kCrcTableHi;

// Checksum of the first `length` bytes of `data` as its two bytes. `data` may be
// null only when `length` is 0. Thread rule: any thread; no allocation.
void Crc16(const uint8_t* data, uint16_t length, uint8_t& lo, uint8_t& hi);

// lo + 256 * hi of the text. Only the low 16 bits of the text's length are taken,
// so a text of 65536 bytes or more is checksummed over its first (length mod 65536)
// bytes: this is what every peer of the protocol computes.
uint16_t CrcOf(std::string_view text);

// The checksum as the decimal text of a checksum line: "0" to "65535", no leading zeros
// (of a text, or of a value already computed).
std::string CrcText(std::string_view text);
std::string CrcDecimal(uint16_t crc);

// The CRC register as one 16-bit value (lo + 256 * hi) after the bytes of `text`,
// starting from `start` rather than from 0xFFFF; the whole text, whatever its length.
uint16_t Crc16From(uint16_t start, std::string_view text);

// What running the register over one fixed text does to the value it starts from.
// The checksum is linear over GF(2): after a text T of n bytes, a register that
// started at s holds Z^n(s) XOR C(T), where Z is the step of one zero byte (a linear
// map of 16 bits) and C(T) the register after T from 0. A transform keeps Z^n as its
// 16 columns and C(T), so a text shared by many messages is run over once and each
// message's own head is combined with it in 16 steps: Apply(CrcOf(head)) is the
// checksum of head + T (while head + T stays below 65536 bytes, the longest text the
// checksum line covers whole). Made in O(n + log n) steps.
class Crc16Transform {
 public:
  // The identity (the transform of the empty text).
  Crc16Transform();
  static Crc16Transform Of(std::string_view text);
  // Z^n alone: the transform of n zero bytes' worth of shift, constant 0.
  static Crc16Transform Shift(uint64_t n);
  uint16_t Apply(uint16_t start) const;

 private:
  uint16_t columns_[16];  // columns_[i] = Z^n(1 << i)
  uint16_t constant_ = 0;
};

// The register after prefix + body, from the register after the prefix (its
// checksum, crcPrefix) and the register after the body alone started from 0
// (crcBodyFromZero = Crc16From(0, body)), with the body's length in bytes.
uint16_t Crc16Combine(uint16_t crcPrefix, uint16_t crcBodyFromZero, uint64_t bodyLength);

}  // namespace apb
