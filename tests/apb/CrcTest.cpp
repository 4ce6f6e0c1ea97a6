#include "apb/Crc.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Plain bitwise CRC-16/MODBUS, to check the table routine against.
uint16_t BitwiseCrc(const std::string& s) {
  uint16_t crc = 0xFFFF;
  for (unsigned char b : s) {
    crc ^= b;
    for (int i = 0; i < 8; ++i)
      crc = (crc & 1u) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001u) : static_cast<uint16_t>(crc >> 1);
  }
  return crc;
}

TEST(CrcTest, KnownTexts) {
  struct Case {
    std::string text;
    uint16_t crc;
    const char* decimal;
  };
  const Case cases[] = {
      {"", 65535, "65535"},
      {"123456789", 19255, "19255"},
      {"abc", 22345, "22345"},
      {"BEGIN\r\n7\r\n100045,734512,2\r\n100046,734515,1\r\n", 20367, "20367"},
      {"ANSWER\r\n7\r\n0\r\n", 18415, "18415"},
      {"TIMESET\r\n13.12.2024 01:26:00\r\n", 37211, "37211"},
      {"TIME\r\n14.12.2024 00:00:01\r\n", 37268, "37268"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apb::CrcOf(c.text), c.crc) << c.text;
    EXPECT_EQ(apb::CrcText(c.text), c.decimal) << c.text;
    uint8_t lo = 0, hi = 0;
    apb::Crc16(reinterpret_cast<const uint8_t*>(c.text.data()), static_cast<uint16_t>(c.text.size()), lo, hi);
    EXPECT_EQ(lo + 256 * hi, c.crc);
  }
}

TEST(CrcTest, TablesAreTheModbusTables) {
  const uint8_t lo[] = {0x00, 0xC1, 0x81, 0x40};
  const uint8_t hi[] = {0x00, 0xC0, 0xC1, 0x01};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(apb::kCrcTableLo[i], lo[i]);
    EXPECT_EQ(apb::kCrcTableHi[i], hi[i]);
  }
  // Every byte value through the table routine equals the bitwise computation.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (size_t n = 0; n <= all.size(); n += 17) {
    EXPECT_EQ(apb::CrcOf(all.substr(0, n)), BitwiseCrc(all.substr(0, n))) << n;
  }
}

TEST(CrcTest, OnlyTheLow16BitsOfTheLengthCount) {
  struct Case {
    size_t length;
    size_t checked;  // bytes that count
  };
  const Case cases[] = {{65535, 65535}, {65536, 0}, {65537, 1}, {65536 + 300, 300}, {3 * 65536 + 5, 5}};
  for (const auto& c : cases) {
    std::string text(c.length, 'x');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(apb::CrcOf(text), BitwiseCrc(text.substr(0, c.checked))) << c.length;
  }
  EXPECT_EQ(apb::CrcText(std::string(65536, 'q')), "65535");
}

}  // namespace
