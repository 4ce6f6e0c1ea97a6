// Folder names outside ASCII (the German and Cyrillic names an installation may use):
// the settings folder named by APB_SYSTEM_DIR and its settings file, variables read
// as the text they were set to, files of the seam and the lock, on both systems. On
// Windows the names reach the system through its wide (UTF-16) API.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "ScopedEnv.h"
#include "Utf8Path.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "platform/LockFile.h"
#include "platform/ProfileFile.h"

namespace {

using testing_support::kNonAsciiFolderNames;
using testing_support::ScopedEnv;
using testing_support::Utf8Path;

// On Windows path::string() would convert through the narrow code page and could lose letters, so
// the text is taken from u8string(). That returns char8_t elements in C++20, which do not convert
// to std::string by themselves, hence the copy through iterators.
std::string Utf8Of(const std::filesystem::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

class NonAsciiFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number gives each test its own base folder, so runs side by side do not meet in
    // the shared temporary directory.
    base_ =
        std::filesystem::temp_directory_path() / ("apb-nonascii-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(base_);
  }
  void TearDown() override {
    // With the error_code overload a folder that cannot be removed does not throw and so does not
    // fail the test.
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
  // A new folder of that name; its path in the programs' own text (UTF-8).
  std::string MakeFolder(const std::string& name) {
    // The path is joined as UTF-8 text and becomes a filesystem path only for the call that
    // creates it. The result has no trailing separator; callers add one before a file name.
    const std::string folder = platform::WithTrailingSeparator(Utf8Of(base_)) + name;
    std::filesystem::create_directory(Utf8Path(folder));
    return folder;
  }
  std::filesystem::path base_;
};

TEST_F(NonAsciiFolderTest, SettingsFolderAndItsFileAreFoundByTheirName) {
  for (const char* name : kNonAsciiFolderNames) {
    SCOPED_TRACE(name);
    const std::string folder = MakeFolder(name);
    // Binary mode keeps "\r\n" as written, where Windows text mode would make it "\r\r\n". The
    // stream is a temporary, so it is closed at the end of the statement, before Load reads the
    // file.
    std::ofstream(Utf8Path(platform::WithTrailingSeparator(folder) + "VTR.ini"), std::ios::binary)
        << "[VTR]\r\nLocation=srv01\r\n";
    ScopedEnv systemDir("APB_SYSTEM_DIR", folder.c_str());
    // The folder comes back exactly as set, with no separator added, which is why the Load below
    // adds one itself.
    EXPECT_EQ(platform::SystemConfigDir(), folder);
    const platform::ProfileFile ini =
        platform::ProfileFile::Load(platform::WithTrailingSeparator(platform::SystemConfigDir()) + "VTR.ini");
    EXPECT_EQ(ini.ReadString("VTR", "Location", "missing"), "srv01");
  }
}

TEST_F(NonAsciiFolderTest, VariablesAreReadAsTheTextTheyWereSetTo) {
  for (const char* name : kNonAsciiFolderNames) {
    SCOPED_TRACE(name);
    const std::string value = std::string("C:\\") + name + "\\";
    ScopedEnv set("APB_TEST_NONASCII_VALUE", value.c_str());
    EXPECT_EQ(platform::EnvironmentValue("APB_TEST_NONASCII_VALUE"), value);
  }
  // A null value leaves the variable unset, and that must read as nullopt, not as an empty string.
  ScopedEnv unset("APB_TEST_NONASCII_VALUE", nullptr);
  EXPECT_EQ(platform::EnvironmentValue("APB_TEST_NONASCII_VALUE"), std::nullopt);
}

TEST_F(NonAsciiFolderTest, FilesOfTheSeamAndTheLockAreMadeUnderTheirName) {
  platform::FileSystem& files = platform::SystemFileSystem();
  for (const char* name : kNonAsciiFolderNames) {
    SCOPED_TRACE(name);
    const std::string folder = platform::WithTrailingSeparator(MakeFolder(name));
    struct stat st {};
    ASSERT_EQ(files.Stat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(std::filesystem::is_directory(platform::NativePath(folder)));

    const std::string tmp = folder + "Torvane.dat.tmp";
    const int fd = files.Open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(platform::WriteAll(files, fd, "0123456789abc", 13));
    ASSERT_EQ(files.Close(fd), 0);
    // The file is closed before the rename because Windows by default refuses to rename an open
    // file. The directory is synced after it, since on POSIX systems the new name lasts through a
    // crash only once the directory itself is written.
    ASSERT_EQ(files.Rename(tmp.c_str(), (folder + "Torvane.dat").c_str()), 0);
    std::string error;
    EXPECT_TRUE(platform::SyncDirectory(files, folder, error)) << error;
    EXPECT_EQ(std::filesystem::file_size(Utf8Path(folder + "Torvane.dat")), 13u);

    platform::LockFile lock;
    pid_t holder = 0;
    ASSERT_EQ(lock.Acquire(folder + "apb-server.lock", holder, error), platform::LockFile::Result::Acquired)
        << error;
    EXPECT_TRUE(std::filesystem::exists(Utf8Path(folder + "apb-server.lock")));
    // The second attempt comes from the same process while the first lock is still in scope. A
    // lock that belongs to the whole process, such as a POSIX fcntl record lock, would not by
    // itself refuse it.
    platform::LockFile second;
    EXPECT_EQ(second.Acquire(folder + "apb-server.lock", holder, error),
              platform::LockFile::Result::HeldByOther);
  }
}

}  // namespace
