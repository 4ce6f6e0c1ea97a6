#include "common/Text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_literals;

// Every byte value: the two ideas of blank, and that bytes from 0x80 up (negative as
// char) are neither blank nor a control byte, nor changed by the ASCII case helpers.
TEST(TextTest, ClassifiesAndFoldsEveryByte) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool blank = b == ' ' || (b >= '\t' && b <= '\r');
    EXPECT_EQ(common::IsBlank(c), blank) << b;
    EXPECT_EQ(common::IsSpaceOrControl(c), b <= 0x20) << b;
    const char upper = b >= 'a' && b <= 'z' ? static_cast<char>(b - 32) : c;
    const char lower = b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : c;
    EXPECT_EQ(common::ToUpperAscii(c), upper) << b;
    EXPECT_EQ(common::ToLowerAscii(c), lower) << b;
  }
}

TEST(TextTest, TrimsEachIdeaOfBlankAtBothEndsOnly) {
  struct Case {
    std::string input;
    std::string trimmed;          // Trim: blanks
    std::string trimmedControls;  // TrimSpaceAndControls: 0x00-0x20
  };
  const Case cases[] = {
      {"", "", ""},
      {"   ", "", ""},
      {" \t\r\n\v\fvalue\f\v\n\r\t ", "value", "value"},
      {"a b", "a b", "a b"},  // inner blanks stay
      {"  a \t b  ", "a \t b", "a \t b"},
      {"value\0\0"s, "value\0\0"s, "value"},                // NUL padding of a stored field
      {"\x01value\x1F", "\x01value\x1F", "value"},          // control bytes are not blanks
      {"\x7Fvalue\x7F", "\x7Fvalue\x7F", "\x7Fvalue\x7F"},  // DEL is neither
      {"\xA0value\xFF", "\xA0value\xFF", "\xA0value\xFF"},  // high bytes are never trimmed
      {"\xE0 \xC0", "\xE0 \xC0", "\xE0 \xC0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(common::Trim(c.input), c.trimmed) << c.input;
    EXPECT_EQ(common::TrimSpaceAndControls(c.input), c.trimmedControls) << c.input;
  }
  // The result is a view into the input, not a copy.
  const std::string_view text = "  x  ";
  EXPECT_EQ(common::Trim(text).data(), text.data() + 2);
}

TEST(TextTest, AsciiCaseLeavesOtherBytesAlone) {
  struct Case {
    std::string input, upper, lower;
  };
  const Case cases[] = {
      {"", "", ""},
      {"Local", "LOCAL", "local"},
      {"user_name=SYSDBA 1", "USER_NAME=SYSDBA 1", "user_name=sysdba 1"},
      {"@[`{", "@[`{", "@[`{"},                                         // the neighbours of the letters
      {"\xE0\xC0\xB8\xA8x", "\xE0\xC0\xB8\xA8X", "\xE0\xC0\xB8\xA8x"},  // Windows-1251 letters untouched
      {"a\0b"s, "A\0B"s, "a\0b"s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(common::UpperAscii(c.input), c.upper) << c.input;
    EXPECT_EQ(common::LowerAscii(c.input), c.lower) << c.input;
  }
}

TEST(TextTest, EqualsIgnoringAsciiCase) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"LOCAL", "local", true},
      {"NetBEUI", "NETBEUI", true},
      {"IPX", "IPX ", false},  // length counts
      {"LOCAL", "LOCA", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are not
                          // letters
      {"[", "{", false},
      {"\xE0", "\xC0", false},  // Windows-1251 letters: not ASCII case
  };
  for (const Case& c : cases) {
    EXPECT_EQ(common::EqualsIgnoreCaseAscii(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(common::EqualsIgnoreCaseAscii(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

// A value from outside never reaches a log line as more than the limit, nor with a
// byte that could end the line or steer a terminal.
TEST(TextTest, ShownValueIsBoundedAndPrintable) {
  struct Case {
    std::string value;
    size_t limit;
    std::string shown;
  };
  const Case cases[] = {
      {"tick", 40, "tick"},
      {"", 40, ""},
      {"a\nb\rc\x1b[2J", 40, "a?b?c?[2J"},
      {"\xE0\x7F~ ", 40, "??~ "},  // Windows-1251 letter, DEL; tilde and space are printable
      {"a\0b"s, 40, "a?b"},
      {std::string(100, 'x'), 40, std::string(40, 'x')},
      {"abcdef", 3, "abc"},
  };
  for (const Case& c : cases) EXPECT_EQ(common::ShownValue(c.value, c.limit), c.shown) << c.value;
}

}  // namespace
