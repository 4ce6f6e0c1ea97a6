/*
 * Checks the CRC-16/MODBUS routines against fixed values and against a bitwise computation kept in
 * this file. The same checksum is reached by several routes: two separate bytes, a number, its
 * decimal text, a register continued from a given start, and a body's transform applied to a
 * head's register. Random inputs come from fixed seeds, so a failing case comes back on the next
 * run.
 */
#include "apb/Crc.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// Plain bitwise CRC-16/MODBUS, to check the table routine against.
uint16_t BitwiseCrc(const std::string& s) {
  // Empty input leaves this start value as it is, hence 65535 for the empty text below.
  uint16_t crc = 0xFFFF;
  for (unsigned char b : s) {
    crc ^= b;
    // The register shifts right, lowest bit first, so the polynomial 0x8005 appears bit-reversed
    // as 0xA001.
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
    // The low byte comes first: 19255 is 0x4B37, so lo is 55 and hi is 75, and 55 + 256 * 75 gives
    // 19255 again.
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
  // The length wraps at 65536: 65536 + 300 counts as 300, and 65536 itself as 0, which gives the
  // checksum of an empty text.
  const Case cases[] = {{65535, 65535}, {65536, 0}, {65537, 1}, {65536 + 300, 300}, {3 * 65536 + 5, 5}};
  for (const auto& c : cases) {
    std::string text(c.length, 'x');
    // Letters vary with the position, so that a checksum over the wrong stretch of the text shows
    // up.
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(apb::CrcOf(text), BitwiseCrc(text.substr(0, c.checked))) << c.length;
  }
  EXPECT_EQ(apb::CrcText(std::string(65536, 'q')), "65535");
}

// The register of a shared body combined with each message's head: checked against
// the plain bitwise CRC of head + body (no length limit) over random record texts of
// 0 to 5000 lines, heads of every batch id form, and the bodies' lengths alone.
TEST(CrcTest, CombiningAHeadWithASharedBodyIsTheCrcOfBoth) {
  struct Case {
    int lines;  // record lines in the body
    uint32_t seed;
    int maxKeyDigits;  // short and long lines
  };
  const Case cases[] = {{0, 1, 3},      {1, 2, 1},     {2, 3, 19},     {7, 4, 6},     {99, 5, 12},
                        {100, 6, 19},   {101, 7, 4},   {255, 8, 9},    {256, 9, 19},  {1000, 10, 8},
                        {1820, 11, 19}, {2500, 12, 3}, {4999, 13, 11}, {5000, 14, 19}};
  const std::string heads[] = {"", "BEGIN\r\n", "BEGIN\r\n1\r\n", "BEGIN\r\n65534\r\n", "BEGIN\r\n-7\r\n"};
  for (const Case& c : cases) {
    std::mt19937_64 random(c.seed);
    std::string body;
    for (int i = 0; i < c.lines; ++i) {
      const int digits = 1 + static_cast<int>(random() % static_cast<uint64_t>(c.maxKeyDigits));
      for (int d = 0; d < digits; ++d) body += static_cast<char>('0' + random() % 10);
      body += ',' + std::to_string(random() % 2147483648u) + ',' + std::to_string(random() % 255) + "\r\n";
    }
    const apb::Crc16Transform transform = apb::Crc16Transform::Of(body);
    // This register starts at 0, not 0xFFFF, because Crc16Combine brings in the head's share
    // itself. The CRC is linear: the head's register moved past body.size() zero bytes, XORed with
    // this value, is the CRC of both.
    const uint16_t bodyFromZero = apb::Crc16From(0, body);
    for (const std::string& head : heads) {
      const uint16_t want = BitwiseCrc(head + body);
      const uint16_t headCrc = BitwiseCrc(head);
      EXPECT_EQ(transform.Apply(headCrc), want) << c.lines << " lines, head " << head.size();
      EXPECT_EQ(apb::Crc16Combine(headCrc, bodyFromZero, body.size()), want) << c.lines << " lines";
      EXPECT_EQ(apb::Crc16From(headCrc, body), want) << c.lines << " lines";
      // Where the checksum line covers the whole text, the message's own checksum.
      if (head.size() + body.size() < 65536) {
        // From 65536 bytes on, CrcOf would cover only part of the text and differ from want.
        EXPECT_EQ(apb::CrcOf(head + body), want) << c.lines << " lines";
      }
    }
  }
}

TEST(CrcTest, TransformsOfRandomBytesAndLengths) {
  std::mt19937_64 random(77);
  for (int round = 0; round < 300; ++round) {
    // The first 20 rounds take the lengths 0 to 19, so the empty and very short texts are sure to
    // be tried; later ones reach past 65536.
    const size_t length = round < 20 ? static_cast<size_t>(round) : static_cast<size_t>(random() % 200000);
    std::string text(length, '\0');
    for (char& ch : text) ch = static_cast<char>(random() & 0xFF);
    const auto start = static_cast<uint16_t>(random() & 0xFFFF);
    EXPECT_EQ(apb::Crc16Transform::Of(text).Apply(start), apb::Crc16From(start, text)) << length;
    // Shift needs only a length: it must move the register exactly as that many zero bytes would.
    EXPECT_EQ(apb::Crc16Transform::Shift(length).Apply(start),
              apb::Crc16From(start, std::string(length, '\0')))
        << length;
  }
  EXPECT_EQ(apb::Crc16Transform().Apply(0x1234), 0x1234);
  EXPECT_EQ(apb::CrcDecimal(19255), "19255");
  EXPECT_EQ(apb::CrcDecimal(0), "0");
}

}  // namespace
