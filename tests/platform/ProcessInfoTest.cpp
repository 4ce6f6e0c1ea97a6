#include "platform/ProcessInfo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

}  // namespace
