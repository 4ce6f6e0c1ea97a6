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

// The checksum as the decimal text of a checksum line: "0" to "65535", no leading zeros.
std::string CrcText(std::string_view text);

}  // namespace apb
