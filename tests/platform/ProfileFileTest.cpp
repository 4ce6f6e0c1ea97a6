// Profile files: the parser byte by byte, the integer forms, loading from disk.
#include "platform/ProfileFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace platform {
namespace {

TEST(ProfileFile, ParsesSectionsKeysAndValues) {
  // Lines end in CRLF, LF or a lone CR here, and each form must end a line. "[broken" has no
  // closing bracket, so it neither opens a section nor ends the one before, and "in" still belongs
  // to ln. The text after "[ ln ]" is ignored and the blanks inside the brackets are dropped.
  const std::string text =
      "\xEF\xBB\xBF"
      "orphan=before any section\r\n"
      "[VTR]\r\n"
      "  Location =  srv01  \r\n"
      "Path=C:\\Data\\base.gdb\r\n"
      "; Path=commented out\r\n"
      "PROTOCOL=\r\n"
      "novalue\r\n"
      "Path=second occurrence\n"
      "[ ln ] trailing text\r"
      "L=065066\r"
      "Eq=a=b\r"
      "[broken\n"
      "in=still ln\n"
      "[VTR]\n"
      "Extra=from a repeated section\n"
      "[NET]\n"
      "ReqTime= 30\n"
      "[Empty]";
  const ProfileFile p = ProfileFile::Parse(text);
  struct Case {
    const char* section;
    const char* key;
    const char* expected;
  } cases[] = {
      {"VTR", "Location", "srv01"},
      {"vtr", "LOCATION", "srv01"},
      {"VTR", "Path", "C:\\Data\\base.gdb"},
      {"VTR", "PROTOCOL", ""},  // present but empty: empty, not the default
      {"VTR", "novalue", "<default>"},
      {"VTR", "Extra", "<default>"},
      {"LN", "L", "065066"},
      {"LN", "eq", "a=b"},
      {"LN", "in", "still ln"},
      {"NET", "ReqTime", "30"},
      {"", "orphan", "<default>"},
      {"Missing", "Path", "<default>"},
      {"Empty", "x", "<default>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(p.ReadString(c.section, c.key, "<default>"), c.expected) << c.section << "/" << c.key;
  }
  EXPECT_EQ(p.ReadInteger("NET", "ReqTime", 15), 30);
  EXPECT_EQ(p.ReadInteger("NET", "Missing", 15), 15);
  // "srv01" is present but is no integer, so the caller's default comes back just as for a missing
  // key.
  EXPECT_EQ(p.ReadInteger("VTR", "Location", 15), 15);
}

TEST(ProfileFile, IntegerForms) {
  struct Case {
    const char* text;
    bool ok;
    // Decimal text must fit a signed 32-bit value. Hexadecimal may fill all 32 bits and is taken
    // as a bit pattern, so $FFFFFFFF is -1, while $100000000 needs a 33rd bit and fails. $4E2 is
    // 4*256 + 14*16 + 2 = 1250. A sign goes only with decimal digits, and blanks are accepted
    // before the number but not after it.
    int32_t value;
  } cases[] = {
      {"1250", true, 1250},
      {" 1250", true, 1250},
      {"+7", true, 7},
      {"-5", true, -5},
      {"-0", true, 0},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, INT32_MIN},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"99999999999999999999", false, 0},
      {"$4E2", true, 1250},
      {"0x4E2", true, 1250},
      {"0X4e2", true, 1250},
      {"x4e2", true, 1250},
      {"X4E2", true, 1250},
      {"$FFFFFFFF", true, -1},
      {"$80000000", true, INT32_MIN},
      {"$100000000", false, 0},
      {"0x", false, 0},
      {"$", false, 0},
      {"12ab", false, 0},
      {"", false, 0},
      {"   ", false, 0},
      {"1250 ", false, 0},
      {"+", false, 0},
      {"-$10", false, 0},
      {"+0x10", false, 0},
      {"0x-1", false, 0},
      {"$G", false, 0},
      {"1.5", false, 0},
  };
  for (const Case& c : cases) {
    // No row expects 12345, so a parse that reports success without storing a result is noticed.
    // After a refusal the value is not checked.
    int32_t value = 12345;
    EXPECT_EQ(ParseProfileInteger(c.text, value), c.ok) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

TEST(ProfileFile, LoadReadsAFileAndTreatsBadOnesAsMissing) {
  // The process id keeps test processes running at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("apb-profile-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto good = dir / "good.ini";
  std::ofstream(good) << "[A]\nk=v\n";
  EXPECT_EQ(ProfileFile::Load(good.string()).ReadString("a", "K", "d"), "v");
  EXPECT_EQ(ProfileFile::Load((dir / "missing.ini").string()).ReadString("a", "k", "d"), "d");
  EXPECT_EQ(ProfileFile::Load(dir.string()).ReadString("a", "k", "d"), "d");  // a directory
  const auto big = dir / "big.ini";
  {
    // The block closes the stream before Load, so the whole text is on disk. The heading and key
    // come on top of kMaxFileSize filler bytes, which puts the file over the limit. As "k=v"
    // stands at the start, a loader that merely cut the file short would still find it; the
    // default shows that the file is refused whole.
    std::ofstream out(big);
    out << "[A]\nk=v\n" << std::string(ProfileFile::kMaxFileSize, ';');
  }
  EXPECT_EQ(ProfileFile::Load(big.string()).ReadString("a", "k", "d"), "d");
  std::filesystem::remove_all(dir);
}

TEST(ProfileFile, SystemConfigDirFollowsTheEnvironment) {
  const char* saved = std::getenv("APB_SYSTEM_DIR");
  // The value is copied because the setenv calls below may invalidate the pointer getenv returned.
  const std::string keep = saved != nullptr ? saved : "";
  // Without the variable: /etc, or on Windows the Windows directory (which the
  // system also publishes as %SystemRoot%).
#ifdef _WIN32
  const char* systemRoot = std::getenv("SystemRoot");
  ASSERT_NE(systemRoot, nullptr);
  const auto upper = [](std::string s) {  // Windows paths match without regard to case
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string fallback = upper(systemRoot);
  const auto defaultDir = [&] { return upper(SystemConfigDir()); };
#else
  const std::string fallback = "/etc";
  const auto defaultDir = [] { return SystemConfigDir(); };
#endif
  setenv("APB_SYSTEM_DIR", "/tmp/apb-x", 1);
  EXPECT_EQ(SystemConfigDir(), "/tmp/apb-x");
  // An empty value counts as unset and gives the default folder.
  setenv("APB_SYSTEM_DIR", "", 1);
  EXPECT_EQ(defaultDir(), fallback);
  unsetenv("APB_SYSTEM_DIR");
  EXPECT_EQ(defaultDir(), fallback);
  // If the variable was not set at the start, the unsetenv above has already restored that state.
  // The checks since the first setenv are EXPECTs, so a failed one does not skip this line.
  if (saved != nullptr) setenv("APB_SYSTEM_DIR", keep.c_str(), 1);
}

}  // namespace
}  // namespace platform
