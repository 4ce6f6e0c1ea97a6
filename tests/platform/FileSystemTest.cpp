#include "platform/FileSystem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "FaultFileSystem.h"

namespace {

using testing_support::FaultFileSystem;
using Crash = FaultFileSystem::Crash;
using Op = FaultFileSystem::Op;

// The folder of a path, a file beside it and a folder ready for a name, on this
// system's separators: on Windows the state folder is a drive path such as
// "C:\Program Files\APB\", and a file placed by '/' alone would land in the
// current folder instead.
TEST(FileSystemTest, PathsSplitAndJoinAtThisSystemsSeparators) {
  struct Case {
    const char* path;
    const char* dir;     // DirectoryOf(path)
    const char* beside;  // PathBeside(path, "Torvane.jnl")
  };
  std::vector<Case> cases = {
      {"/srv/apb/Torvane.dat", "/srv/apb", "/srv/apb/Torvane.jnl"},
      {"/Torvane.dat", "/", "/Torvane.jnl"},
      {"Torvane.dat", ".", "Torvane.jnl"},
      {"a/b", "a", "a/Torvane.jnl"},
  };
#ifdef _WIN32
  cases.insert(cases.end(),
               {
                   {"C:\\Program Files\\APB\\Torvane.dat", "C:\\Program Files\\APB",
                    "C:\\Program Files\\APB\\Torvane.jnl"},
                   {"C:\\Torvane.dat", "C:\\", "C:\\Torvane.jnl"},
                   {"C:\\APB/Torvane.dat", "C:\\APB", "C:\\APB/Torvane.jnl"},
                   {"\\\\server\\share\\Torvane.dat", "\\\\server\\share", "\\\\server\\share\\Torvane.jnl"},
               });
#else
  // A backslash is an ordinary character of a Linux file name.
  cases.push_back({"/srv/a\\b", "/srv", "/srv/Torvane.jnl"});
#endif
  for (const auto& c : cases) {
    EXPECT_EQ(platform::DirectoryOf(c.path), c.dir) << c.path;
    EXPECT_EQ(platform::PathBeside(c.path, "Torvane.jnl"), c.beside) << c.path;
  }

  const std::string sep(1, platform::PreferredPathSeparator());
  EXPECT_EQ(platform::WithTrailingSeparator(""), "");
  EXPECT_EQ(platform::WithTrailingSeparator("/srv/apb/"), "/srv/apb/");
  EXPECT_EQ(platform::WithTrailingSeparator("/srv/apb"), "/srv/apb" + sep);
#ifdef _WIN32
  EXPECT_EQ(platform::WithTrailingSeparator("C:\\APB\\"), "C:\\APB\\");
  EXPECT_EQ(platform::WithTrailingSeparator("C:\\APB"), "C:\\APB\\");
#endif
}

// WriteAll carries on after short writes and interruptions, and reports how far it got.
TEST(FileSystemTest, WriteAllRetriesShortWritesAndReportsWhatWentOut) {
  FaultFileSystem fs;
  fs.MakeDirectory("/d");
  const int fd = fs.Open("/d/f", O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  fs.FailCall(Op::Write, 1, EINTR);
  fs.FailCall(Op::Write, 2, ENOSPC, 4);  // a short write of 4 bytes, then ENOSPC
  size_t written = 0;
  EXPECT_FALSE(platform::WriteAll(fs, fd, "0123456789", 10, &written));
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(written, 4u);
  EXPECT_EQ(fs.Contents("/d/f"), "0123");
  fs.FailCall(Op::Write, 1, EINTR);
  fs.FailCall(Op::Write, 2, EIO, 3);  // short, then the retry fails ...
  EXPECT_FALSE(platform::WriteAll(fs, fd, "abcdef", 6, &written));
  EXPECT_EQ(written, 3u);
  EXPECT_TRUE(platform::WriteAll(fs, fd, "xyz", 3, &written));  // ... and the next call is whole
  EXPECT_EQ(written, 3u);
  EXPECT_EQ(fs.Contents("/d/f"), "0123abcxyz");
}

TEST(FileSystemTest, PosixSyncDirectory) {
  std::string pattern = (std::filesystem::temp_directory_path() / "apb-fs-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  std::string error;
  EXPECT_TRUE(platform::SyncDirectory(platform::SystemFileSystem(), pattern, error)) << error;
  const std::string missing = std::string(pattern) + "/absent";
  EXPECT_FALSE(platform::SyncDirectory(platform::SystemFileSystem(), missing, error));
  EXPECT_NE(error.find("cannot open the directory " + missing), std::string::npos) << error;
  std::filesystem::remove_all(pattern);
}

// The simulated disk: a power cut keeps only what was synced, names only once their
// directory was synced; a process crash keeps everything written.
TEST(FaultFileSystemTest, PowerCutKeepsOnlyWhatWasSynced) {
  struct Case {
    const char* name;
    Crash crash;
    bool syncFile;
    bool syncDirectory;
    const char* survivor;  // content of /d/new after the crash; nullptr: no such name
    const char* old;       // content of /d/old
  };
  const std::vector<Case> cases = {
      {"process crash", Crash::Process, false, false, "new", nullptr},
      {"power cut, nothing synced", Crash::PowerCut, false, false, nullptr, "old"},
      {"power cut, file synced, name not", Crash::PowerCut, true, false, nullptr, "old"},
      {"power cut, name synced, file not", Crash::PowerCut, false, true, "", nullptr},
      {"power cut, both synced", Crash::PowerCut, true, true, "new", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultFileSystem fs;
    fs.MakeDirectory("/d");
    fs.SetContents("/d/old", "old");
    // Write "new" to a temporary file and rename it over "old"... as "new".
    const int fd = fs.Open("/d/tmp", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fs.Write(fd, "new", 3), 3);
    if (c.syncFile) {
      ASSERT_EQ(fs.Fsync(fd), 0);
    }
    ASSERT_EQ(fs.Close(fd), 0);
    ASSERT_EQ(fs.Unlink("/d/old"), 0);
    ASSERT_EQ(fs.Rename("/d/tmp", "/d/new"), 0);
    if (c.syncDirectory) {
      const int dir = fs.Open("/d", O_RDONLY | O_DIRECTORY, 0);
      ASSERT_GE(dir, 0);
      ASSERT_EQ(fs.Fsync(dir), 0);
      fs.Close(dir);
    }
    fs.CrashNow(c.crash);
    EXPECT_EQ(fs.Exists("/d/new"), c.survivor != nullptr);
    if (c.survivor != nullptr) {
      EXPECT_EQ(fs.Contents("/d/new"), c.survivor);
    }
    EXPECT_EQ(fs.Exists("/d/old"), c.old != nullptr);
    if (c.old != nullptr) {
      EXPECT_EQ(fs.Contents("/d/old"), c.old);
    }
    EXPECT_FALSE(fs.Exists("/d/tmp"));
    EXPECT_EQ(fs.OpenDescriptors(), 0);
  }
}

TEST(FaultFileSystemTest, TornWriteStopAndFailures) {
  FaultFileSystem fs;
  fs.MakeDirectory("/d");
  fs.SetContents("/d/f", "synced.");
  int fd = fs.Open("/d/f", O_RDWR | O_APPEND, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fs.Write(fd, "first", 5), 5);
  ASSERT_EQ(fs.Write(fd, "second", 6), 6);
  // Only the last write is torn; the one before it was not synced either and is lost.
  fs.CrashNow(Crash::PowerCut, 3);
  EXPECT_EQ(fs.Contents("/d/f"), std::string("synced.\0\0\0\0\0sec", 15));

  fd = fs.Open("/d/f", O_RDWR, 0);
  const uint64_t before = fs.Calls();
  fs.FailCall(Op::Fdatasync, 2, EIO);
  EXPECT_EQ(fs.Fdatasync(fd), 0);
  EXPECT_EQ(fs.Fdatasync(fd), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(fs.Fdatasync(fd), 0) << "a fault hits once";
  fs.StopAtCall(fs.Calls() + 2);
  EXPECT_EQ(fs.Ftruncate(fd, 0), 0);
  EXPECT_FALSE(fs.Stopped());
  EXPECT_EQ(fs.Ftruncate(fd, 1), -1);
  EXPECT_TRUE(fs.Stopped());
  EXPECT_EQ(fs.Unlink("/d/f"), -1) << "nothing runs after the stop";
  EXPECT_TRUE(fs.Exists("/d/f"));
  EXPECT_EQ(fs.Calls(), before + 6);
  fs.CrashNow(Crash::Process);
  EXPECT_EQ(fs.Contents("/d/f"), "") << "the process had cut the file before it stopped";
  EXPECT_FALSE(fs.Stopped());
}

}  // namespace
