/*
 * Checks that text is split at CR LF, lone CR or lone LF, and that joining ends each line with CR
 * LF, so splitting restores what was joined.
 */
#include "apb/Lines.h"

#include <gtest/gtest.h>

namespace {

using apb::LineList;

TEST(LinesTest, SplitLines) {
  struct Case {
    std::string text;
    LineList lines;
  };
  // An ending closes a line and opens none: "a\nb\n" gives two lines, not three, while a last line
  // without an ending still counts.
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nb\n", {"a", "b"}},
      {"a\rb\r", {"a", "b"}},
      {"a\r\n\r\nb", {"a", "", "b"}},
      {"a\n\rb", {"a", "", "b"}},  // LF then CR: two endings
      {"\r\n", {""}},
      {"\r\r", {"", ""}},
      {std::string("ab\0cd\r\n", 7), {"ab"}},  // NUL ends the text
      {std::string("\0ab", 3), {}},
      {std::string("a\r\0b", 4), {"a"}},
      {"END\r\n\r\n", {"END", ""}},
  };
  for (const auto& c : cases) {
    // Old content must be replaced, even when the text is empty.
    LineList out = {"left over"};
    apb::SplitLines(c.text, out);
    EXPECT_EQ(out, c.lines) << testing::PrintToString(c.text);
  }
}

TEST(LinesTest, JoinLinesEndsEveryLineWithCrLf) {
  EXPECT_EQ(apb::JoinLines({}), "");
  EXPECT_EQ(apb::JoinLines({""}), "\r\n");
  EXPECT_EQ(apb::JoinLines({"BEGIN", "7", "END"}), "BEGIN\r\n7\r\nEND\r\n");
  LineList back;
  const LineList original = {"a", "", "b,c"};
  apb::SplitLines(apb::JoinLines(original), back);
  EXPECT_EQ(back, original);
}

}  // namespace
