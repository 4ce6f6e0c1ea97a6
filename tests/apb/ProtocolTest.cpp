/*
 * Checks the text side of the protocol: turning digits into integers, writing and reading
 * "key,stamp,mark" lines, folding such lines into one record per key, and building the time
 * messages. Each test feeds literal input to the functions under test and compares results with
 * literal expectations, mostly from a table of cases. Reading has two levels of strictness:
 * CheckRecordLine refuses negative fields and mark 255, while ParseRecords takes them as long as
 * the fields convert. The tests share no state; the time test installs its own clock for each
 * case.
 */
#include "apb/Protocol.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "apb/InfoList.h"
#include "platform/Clock.h"

namespace {

using apb::LineList;

// One table drives both widths, so each text shows where they part: "2147483648" is one past the
// 32-bit maximum and fails there but converts as 64 bits.
TEST(ProtocolTest, IntegerConversion) {
  struct Case {
    const char* text;
    bool ok32;
    int32_t v32;
    bool ok64;
    int64_t v64;
  };
  const int32_t i32min = std::numeric_limits<int32_t>::min();
  const int64_t i64min = std::numeric_limits<int64_t>::min();
  const int64_t i64max = std::numeric_limits<int64_t>::max();
  // Decimal text is bounded by the signed range, hexadecimal by the number of bits. "$FFFFFFFF"
  // therefore fills 32 bits and reads as -1, but is 4294967295 in 64 bits, where sixteen F digits
  // are needed to get -1.
  const Case cases[] = {
      {"0", true, 0, true, 0},
      {"42", true, 42, true, 42},
      {"   42", true, 42, true, 42},  // leading blanks
      {"+42", true, 42, true, 42},
      {"-42", true, -42, true, -42},
      {"007", true, 7, true, 7},
      {"2147483647", true, 2147483647, true, 2147483647},
      {"-2147483648", true, i32min, true, -2147483648LL},
      {"2147483648", false, 0, true, 2147483648LL},
      {"-2147483649", false, 0, true, -2147483649LL},
      {"9223372036854775807", false, 0, true, i64max},
      {"-9223372036854775808", false, 0, true, i64min},
      {"9223372036854775808", false, 0, false, 0},
      {"99999999999999999999999", false, 0, false, 0},
      {"$ff", true, 255, true, 255},
      {"0x1F", true, 31, true, 31},
      {"0X1f", true, 31, true, 31},
      {"-$10", true, -16, true, -16},
      {"$FFFFFFFF", true, -1, true, 0xFFFFFFFFLL},  // hexadecimal: the whole unsigned width
      {"$100000000", false, 0, true, 0x100000000LL},
      {"$FFFFFFFFFFFFFFFF", false, 0, true, -1},
      {"$10000000000000000", false, 0, false, 0},
      {"", false, 0, false, 0},
      {"   ", false, 0, false, 0},
      {"-", false, 0, false, 0},
      {"+", false, 0, false, 0},
      {"$", false, 0, false, 0},
      {"0x", false, 0, false, 0},
      {"42 ", false, 0, false, 0},  // trailing blank fails
      {"4 2", false, 0, false, 0},
      {"- 4", false, 0, false, 0},
      {"--4", false, 0, false, 0},
      {"+-4", false, 0, false, 0},
      {"\t4", false, 0, false, 0},
      {"4x", false, 0, false, 0},
      {"$g", false, 0, false, 0},
      {"0x-1", false, 0, false, 0},
      {"1e3", false, 0, false, 0},
      {"４", false, 0, false, 0},  // non-ASCII digit
  };
  for (const auto& c : cases) {
    // No case converts to 12345, so a failed conversion that still wrote to its output would show
    // up below.
    int32_t v32 = 12345;
    int64_t v64 = 12345;
    EXPECT_EQ(apb::StrToInt32(c.text, v32), c.ok32) << "'" << c.text << "'";
    EXPECT_EQ(v32, c.ok32 ? c.v32 : 12345) << "a failed conversion leaves the value alone";
    EXPECT_EQ(apb::StrToInt64(c.text, v64), c.ok64) << "'" << c.text << "'";
    EXPECT_EQ(v64, c.ok64 ? c.v64 : 12345) << c.text;
  }
}

// The one-pass writer of a batch's record lines gives RecordLine's text, with CR LF,
// at every width of the fields.
TEST(ProtocolTest, AppendedRecordLinesAreRecordLines) {
  struct Case {
    int64_t key;
    int32_t stamp;
    uint8_t mark;
    const char* line;
  };
  // Both ends of the 64-bit key and the 32-bit stamp are here, so the longest texts with their
  // minus signs are covered as well as single digits.
  const Case cases[] = {
      {0, 0, 0, "0,0,0"},
      {100045, 734512, 2, "100045,734512,2"},
      {std::numeric_limits<int64_t>::max(), std::numeric_limits<int32_t>::max(), 255,
       "9223372036854775807,2147483647,255"},
      {std::numeric_limits<int64_t>::min(), std::numeric_limits<int32_t>::min(), 254,
       "-9223372036854775808,-2147483648,254"},
      {-1, -1, 9, "-1,-1,9"},
      {10, 99, 10, "10,99,10"},
  };
  // Starting with text already in the buffer proves that AppendRecordLine adds to the end instead
  // of overwriting. Since all lines go into the same string, a missing or doubled CR LF would
  // spoil the final comparison.
  std::string text = "BEGIN\r\n";
  std::string want = text;
  for (const Case& c : cases) {
    apb::TAPBInfoItem r;
    r.Key = c.key;
    r.Stamp = c.stamp;
    r.Mark = c.mark;
    EXPECT_EQ(apb::RecordLine(r), c.line);
    apb::AppendRecordLine(r, text);
    want += std::string(c.line) + "\r\n";
  }
  EXPECT_EQ(text, want);
}

// Each field must convert and also lie in its range: key and stamp from 0 up, mark from 0 to 254.
// Hexadecimal that wraps to a negative value is refused too: "$FFFFFFFF" as a stamp converts to
// -1.
TEST(ProtocolTest, RecordLineChecks) {
  struct Case {
    const char* line;
    bool ok;
  };
  const Case cases[] = {
      {"100045,734512,2", true},
      {"0,0,0", true},
      {"9223372036854775807,2147483647,254", true},  // both ranges at their limits
      {"$10,0x10,$FE", true},
      {"  5,  6,  7", true},
      {"+5,+6,+7", true},
      {"007,008,009", true},
      {"1,1,255", false},  // 255 fits the layout but is refused
      {"1,1,$FF", false},
      {"1,1,-1", false},
      {"-1,0,0", false},
      {"1,-1,0", false},
      {"9223372036854775808,0,0", false},
      {"1,2147483648,0", false},
      {"$8000000000000000,0,0", false},  // negative as two's complement
      {"1,$FFFFFFFF,0", false},
      {"1,1", false},  // missing field
      {"1", false},
      {"", false},
      {"1,1,1,1", false},  // extra comma: the mark text is "1,1"
      {"1,,1", false},
      {",1,1", false},
      {"1,1,", false},
      {"1 ,1,1", false},
      {"1,1 ,1", false},
      {"1,1,1 ", false},
      {"1;1;1", false},
      {"1,1,\t1", false},
      {"a,b,c", false},
      {"0x,1,1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(apb::CheckRecordLine(c.line), c.ok) << "'" << c.line << "'";

  // Splitting cuts at the first two commas and leaves the rest, commas included, to the third
  // part. It judges no values, so "-3" passes here although CheckRecordLine would refuse it.
  std::string_view k, s, m;
  ASSERT_TRUE(apb::SplitRecordLine("12,-3,4,5", k, s, m));
  EXPECT_EQ(k, "12");
  EXPECT_EQ(s, "-3");
  EXPECT_EQ(m, "4,5");
  EXPECT_FALSE(apb::SplitRecordLine("12;3", k, s, m));
}

TEST(ProtocolTest, ParseRecordsKeepsTheGreaterStampPerKey) {
  apb::TAPBInfoList batch;
  // Five lines hold three distinct keys. For key 5 the stamp 12 replaces 10, and the second 12 is
  // not greater, so mark 2 stays. The mark 258 is 256 + 2, which leaves 2 in eight bits.
  ASSERT_TRUE(apb::ParseRecords({"5,10,1", "5,12,2", "5,12,3", "-7,-1,258", "3,4,5"}, batch));
  ASSERT_EQ(batch.Count(), 3);
  const apb::TAPBInfoItem* r = batch.FindKey(5);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Stamp, 12);
  EXPECT_EQ(r->Mark, 2);  // equal stamps: the earlier line stays
  r = batch.FindKey(-7);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Mark, 2);  // low 8 bits of the mark
  apb::TAPBInfoList bad;
  // A single malformed line fails the whole call, even after a good one; a missing field does the
  // same.
  EXPECT_FALSE(apb::ParseRecords({"1,2,3", "x,2,3"}, bad));
  EXPECT_FALSE(apb::ParseRecords({"1,2"}, bad));
}

TEST(ProtocolTest, TimeMessages) {
  struct Case {
    platform::LocalDateTime when;
    bool due, set;
    const char* text;  // "" = nothing built
  };
  // The first flag decides whether anything is built, the second which heading it gets: TIMESET or
  // TIME. With the first one false the second has no effect and the list stays empty, which joins
  // to "".
  const Case cases[] = {
      {{2024, 12, 13, 1, 26, 0}, true, true, "TIMESET\r\n13.12.2024 01:26:00\r\n37211\r\nEND\r\n"},
      {{2024, 12, 14, 0, 0, 1}, true, false, "TIME\r\n14.12.2024 00:00:01\r\n37268\r\nEND\r\n"},
      {{2024, 12, 14, 0, 0, 1}, false, true, ""},
  };
  for (const auto& c : cases) {
    // The message takes its time from the installed clock source, so a fixed one makes the text
    // repeatable. The scoped object must be declared after the clock it refers to, so that it is
    // destroyed first.
    platform::ManualClockSource clock(c.when);
    platform::ScopedClockSource scoped(clock);
    LineList out;
    EXPECT_EQ(apb::BuildTimeMessage(c.due, c.set, out), c.text[0] != '\0');
    EXPECT_EQ(apb::JoinLines(out), c.text);
  }
}

}  // namespace
