// The system's file system behind the seam (Linux: the POSIX calls; Windows: the Win32
// file API), held to the POSIX results the state file and the journal rely on, in a
// fresh folder of the system's temporary directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/FileSystem.h"

namespace {

namespace fs = std::filesystem;

class SystemFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("apb-sysfs-" + std::to_string(random()));
    ASSERT_TRUE(fs::create_directory(dir_)) << dir_;
  }
  void TearDown() override {
    for (int fd : open_) sys_.Close(fd);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string Path(const char* name) const { return (dir_ / name).string(); }

  // Opens and remembers the descriptor for TearDown; -1 with errno on failure.
  int Open(const std::string& path, int flags) {
    const int fd = sys_.Open(path.c_str(), flags, 0600);
    if (fd >= 0) open_.push_back(fd);
    return fd;
  }
  void Close(int fd) {
    std::erase(open_, fd);
    EXPECT_EQ(sys_.Close(fd), 0);
  }

  void MakeFile(const std::string& path, const std::string& content) {
    const int fd = Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path << ": errno " << errno;
    ASSERT_TRUE(platform::WriteAll(sys_, fd, content.data(), content.size()));
    Close(fd);
  }

  // The whole content, read with PRead through a descriptor of its own.
  std::string Content(const std::string& path) {
    const int fd = Open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "<cannot open: errno " + std::to_string(errno) + ">";
    std::string out;
    char buf[64];
    for (;;) {
      const ssize_t n = sys_.PRead(fd, buf, sizeof buf, static_cast<off_t>(out.size()));
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    Close(fd);
    return out;
  }

  platform::FileSystem& sys_ = platform::SystemFileSystem();
  fs::path dir_;
  std::vector<int> open_;
};

TEST_F(SystemFileSystemTest, OpenFollowsTheFlagsAndFailsWithThePosixErrno) {
  MakeFile(Path("file"), "x");
  ASSERT_TRUE(fs::create_directory(dir_ / "folder"));
  struct Case {
    const char* name;
    const char* path;
    int flags;
    int error;  // 0: opens
  };
  const std::vector<Case> cases = {
      {"missing file", "absent", O_RDONLY, ENOENT},
      {"missing folder on the way", "absent/file", O_WRONLY | O_CREAT, ENOENT},
      {"exclusive create of an existing file", "file", O_WRONLY | O_CREAT | O_EXCL, EEXIST},
      {"exclusive create of a new file", "new", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0},
      {"existing file, no flags beyond reading", "file", O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0},
      {"a file where a folder is required", "file", O_RDONLY | O_DIRECTORY, ENOTDIR},
      {"a folder as a folder", "folder", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0},
      {"a folder opened for writing", "folder", O_WRONLY, EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    const int fd = Open(Path(c.path), c.flags);
    if (c.error == 0) {
      EXPECT_GE(fd, 0) << "errno " << errno;
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.error);
    }
  }
}

// PRead does not move the descriptor's offset; a descriptor opened with O_APPEND
// writes at the end whatever another descriptor did to the file meanwhile.
TEST_F(SystemFileSystemTest, PositionedReadKeepsTheOffsetAndAppendWritesAtTheEnd) {
  const std::string path = Path("f");
  const int fd = Open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(sys_.Write(fd, "abc", 3), 3);
  char buf[8] = {};
  ASSERT_EQ(sys_.PRead(fd, buf, 2, 0), 2);
  EXPECT_EQ(std::string(buf, 2), "ab");
  ASSERT_EQ(sys_.Write(fd, "def", 3), 3);
  EXPECT_EQ(sys_.PRead(fd, buf, sizeof buf, 6), 0);  // at the end
  EXPECT_EQ(Content(path), "abcdef");

  const int appender = Open(path, O_RDWR | O_APPEND | O_CLOEXEC);
  ASSERT_GE(appender, 0);
  ASSERT_EQ(sys_.PRead(appender, buf, 1, 0), 1);
  ASSERT_EQ(sys_.Write(appender, "gh", 2), 2);
  EXPECT_EQ(Content(path), "abcdefgh");
  ASSERT_EQ(sys_.Write(fd, "XY", 2), 2);  // at fd's own offset, 6: over "gh"
  ASSERT_EQ(sys_.Write(appender, "!", 1), 1);
  EXPECT_EQ(Content(path), "abcdefXY!");
}

TEST_F(SystemFileSystemTest, TruncateAndStatReportSizeKindAndIdentity) {
  const std::string path = Path("f");
  MakeFile(Path("other"), "o");
  const int fd = Open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(platform::WriteAll(sys_, fd, "0123456789", 10));
  ASSERT_EQ(sys_.Ftruncate(fd, 4), 0);
  struct stat opened = {}, named = {}, other = {}, folder = {};
  ASSERT_EQ(sys_.Fstat(fd, &opened), 0);
  ASSERT_EQ(sys_.Stat(path.c_str(), &named), 0);
  ASSERT_EQ(sys_.Stat(Path("other").c_str(), &other), 0);
  ASSERT_EQ(sys_.Stat(dir_.string().c_str(), &folder), 0);
  EXPECT_TRUE(S_ISREG(opened.st_mode));
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_EQ(opened.st_size, 4);
  EXPECT_EQ(named.st_size, 4);
  EXPECT_EQ(Content(path), "0123");
  // The state file's save tells its own temporary file from a replaced one this way.
  EXPECT_TRUE(opened.st_ino == named.st_ino && opened.st_dev == named.st_dev);
  EXPECT_FALSE(opened.st_ino == other.st_ino && opened.st_dev == other.st_dev);
  errno = 0;
  EXPECT_EQ(sys_.Stat(Path("absent").c_str(), &named), -1);
  EXPECT_EQ(errno, ENOENT);
}

// The state file's save: the temporary file, still open and locked, renamed over the
// old file; then the folder made durable.
TEST_F(SystemFileSystemTest, RenameReplacesTheTargetWhileTheSourceIsOpenAndLocked) {
  const std::string target = Path("state");
  const std::string tmp = Path("state.tmp");
  MakeFile(target, "old content");
  const int fd = Open(tmp, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(sys_.LockExclusive(fd), 0) << "errno " << errno;
  ASSERT_TRUE(platform::WriteAll(sys_, fd, "new", 3));
  ASSERT_EQ(sys_.Fsync(fd), 0);
  ASSERT_EQ(sys_.Rename(tmp.c_str(), target.c_str()), 0) << "errno " << errno;
  Close(fd);
  std::string error;
  EXPECT_TRUE(platform::SyncDirectory(sys_, dir_.string(), error)) << error;
  EXPECT_EQ(Content(target), "new");
  struct stat st = {};
  EXPECT_EQ(sys_.Stat(tmp.c_str(), &st), -1);
  errno = 0;
  EXPECT_EQ(sys_.Rename(tmp.c_str(), target.c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

// The lock keeps a second holder out (another descriptor, even in this process) but
// not the reads and writes of the file; it ends with its descriptor.
TEST_F(SystemFileSystemTest, ExclusiveLockShutsOutASecondHolderOnly) {
  const std::string path = Path("lock");
  MakeFile(path, "data");
  const int first = Open(path, O_RDWR | O_CLOEXEC);
  const int second = Open(path, O_RDWR | O_CLOEXEC);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  ASSERT_EQ(sys_.LockExclusive(first), 0);
  errno = 0;
  EXPECT_EQ(sys_.LockExclusive(second), -1);
  EXPECT_TRUE(errno == EWOULDBLOCK || errno == EAGAIN) << errno;
  char buf[4] = {};
  EXPECT_EQ(sys_.PRead(second, buf, 4, 0), 4);
  EXPECT_EQ(sys_.Write(second, "D", 1), 1);
  EXPECT_EQ(Content(path), "Data");
  Close(first);
  EXPECT_EQ(sys_.LockExclusive(second), 0);
}

TEST_F(SystemFileSystemTest, UnlinkRemovesAFileAndReportsAMissingOne) {
  const std::string path = Path("gone");
  MakeFile(path, "x");
  EXPECT_EQ(sys_.Unlink(path.c_str()), 0);
  struct stat st = {};
  EXPECT_EQ(sys_.Stat(path.c_str(), &st), -1);
  errno = 0;
  EXPECT_EQ(sys_.Unlink(path.c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(SystemFileSystemTest, NoFollowRefusesASymbolicLink) {
  MakeFile(Path("real"), "x");
  std::error_code made;
  fs::create_symlink(dir_ / "real", dir_ / "link", made);
  if (made) GTEST_SKIP() << "no symbolic links here: " << made.message();
  errno = 0;
  EXPECT_EQ(Open(Path("link"), O_RDONLY | O_NOFOLLOW), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_GE(Open(Path("link"), O_RDONLY), 0);  // followed when allowed
}

}  // namespace
