#include "platform/ProcessInfo.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "platform/SystemError.h"

namespace {

namespace fs = std::filesystem;

// The running executable (this test program): an absolute path to a regular file,
// and its folder, which ends in a separator so that a file name can follow.
TEST(ProcessInfoTest, ExecutablePathAndFolderNameThisProgram) {
  const std::string path = platform::ExecutablePath();
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(fs::path(path).is_absolute()) << path;
  EXPECT_TRUE(fs::is_regular_file(path)) << path;
  EXPECT_NE(fs::path(path).filename().string().find("platform_tests"), std::string::npos) << path;

  const std::string dir = platform::ExecutableDirectory();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(path.rfind(dir, 0), 0u) << dir << " is not the start of " << path;
  EXPECT_EQ(fs::path(path).filename().string(), path.substr(dir.size()));
  EXPECT_TRUE(fs::is_directory(dir)) << dir;
}

TEST(ProcessInfoTest, OpenFileLimitIsUsable) { EXPECT_GE(platform::RaiseOpenFileLimit(), 64ul); }

// The system's words for an errno, with the number: never empty, never the fallback
// for a number the system knows.
TEST(SystemErrorTest, TextNamesTheErrorAndItsNumber) {
  for (int err : {ENOENT, EACCES, ENOSPC, EEXIST}) {
    const std::string text = platform::SystemErrorText(err);
    EXPECT_NE(text.find("(errno " + std::to_string(err) + ")"), std::string::npos) << text;
    EXPECT_EQ(text.find("unknown error"), std::string::npos) << text;
    EXPECT_GT(text.find(" (errno"), 3u) << text;  // words before the number
  }
}

}  // namespace
