// The one conversion between the programs' UTF-8 and the wide Win32 API: exact both
// ways, and text that is not UTF-8 (or UTF-16) refused rather than guessed at, so that
// no path names another file than the one given.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "WinApi.h"
#include "platform/FileSystem.h"

namespace {

using platform::win::ToUtf8;
using platform::win::ToWide;

TEST(WideText, ConvertsExactlyAndRefusesWhatIsNotText) {
  struct Case {
    std::string utf8;
    std::wstring wide;
  } cases[] = {
      {"", L""},
      {"C:\\ProgramData\\APB", L"C:\\ProgramData\\APB"},
      {"C:\\Zutritt Türen\\Torvane.dat", L"C:\\Zutritt T\u00fcren\\Torvane.dat"},
      {"C:\\Доступ", L"C:\\\u0414\u043e\u0441\u0442\u0443\u043f"},
      {"\xF0\x9F\x94\x91", L"\U0001F511"},  // outside the BMP: a surrogate pair
  };
  for (const Case& c : cases) {
    std::wstring wide;
    std::string back;
    EXPECT_TRUE(ToWide(c.utf8, wide)) << c.utf8;
    EXPECT_EQ(wide, c.wide) << c.utf8;
    EXPECT_TRUE(ToUtf8(c.wide, back)) << c.utf8;
    EXPECT_EQ(back, c.utf8);
  }
  // Not UTF-8: a Latin-1 byte (what the ANSI code page makes of "ü"), a lone
  // continuation byte, a cut sequence, an overlong form, an encoded surrogate.
  for (const std::string bad : {"T\xFCren", "\x80", "\xD0", "\xC0\xAF", "\xED\xA0\x80"}) {
    std::wstring wide = L"x";
    EXPECT_FALSE(ToWide(bad, wide));
    EXPECT_TRUE(wide.empty());
    struct stat st {};
    errno = 0;
    const std::string path = "C:\\" + bad;
    EXPECT_EQ(platform::SystemFileSystem().Stat(path.c_str(), &st), -1);
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_TRUE(platform::NativePath(path).empty());
  }
  // An unpaired surrogate, which Windows allows in a file name, has no UTF-8 form.
  std::string utf8 = "x";
  EXPECT_FALSE(ToUtf8(std::wstring(L"a") + wchar_t(0xD800) + L"b", utf8));
  EXPECT_TRUE(utf8.empty());
}

}  // namespace
