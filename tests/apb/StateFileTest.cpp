#include "apb/StateFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "platform/FileSystem.h"

namespace {

using namespace testing_support;
using apb::StateReadResult;

std::string Hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

TEST(StateRecordTest, ThirteenBytesLittleEndianBothWays) {
  struct Case {
    apb::TAPBInfoItem item;
    const char* hex;
  };
  const std::vector<Case> cases = {
      {{0, 0, 0, 0, 0}, "00000000000000000000000000"},
      {{0x0102030405060708, 0x0A0B0C0D, 0xEE, 0, 0},
       "0807060504030201"
       "0D0C0B0A"
       "EE"},
      {{-1, -1, 255, 0, 0},
       "FFFFFFFFFFFFFFFF"
       "FFFFFFFF"
       "FF"},
      {{INT64_MIN, INT32_MIN, 1, 0, 0},
       "0000000000000080"
       "00000080"
       "01"},
      {{100045, 734512, 2, 0, 0},
       "CD86010000000000"
       "30350B00"
       "02"},
  };
  for (const auto& c : cases) {
    uint8_t bytes[13] = {};
    apb::EncodeStateRecord(c.item, bytes);
    EXPECT_EQ(Hex(bytes, 13), c.hex);
    const apb::TAPBInfoItem back = apb::DecodeStateRecord(bytes);
    EXPECT_EQ(back.Key, c.item.Key);
    EXPECT_EQ(back.Stamp, c.item.Stamp);
    EXPECT_EQ(back.Mark, c.item.Mark);
  }
  // The send bookkeeping is not stored: a loaded record starts unsent.
  uint8_t bytes[13] = {};
  apb::EncodeStateRecord({5, 6, 7, 1234, 99999}, bytes);
  const apb::TAPBInfoItem loaded = apb::DecodeStateRecord(bytes);
  EXPECT_EQ(loaded.SendId, 0);
  EXPECT_EQ(loaded.SendTick, 0u);
}

TEST(StateFileReadTest, OnlyWholeRecordFilesAreRead) {
  TempDir dir;
  struct Case {
    const char* name;
    int length;  // -1: no file
    StateReadResult result;
  };
  const std::vector<Case> cases = {
      {"missing", -1, StateReadResult::Missing},        {"empty", 0, StateReadResult::Loaded},
      {"one record", 13, StateReadResult::Loaded},      {"fourteen bytes", 14, StateReadResult::BadLength},
      {"twelve bytes", 12, StateReadResult::BadLength}, {"two records", 26, StateReadResult::Loaded},
  };
  for (const auto& c : cases) {
    const std::string path = dir.File(c.name);
    if (c.length >= 0) WriteWholeFile(path, std::string(static_cast<size_t>(c.length), '\x11'));
    std::string bytes, error;
    EXPECT_EQ(apb::ReadStateFile(path, bytes, error), c.result) << c.name;
    if (c.result == StateReadResult::Loaded) {
      EXPECT_EQ(bytes.size(), static_cast<size_t>(c.length)) << c.name;
    }
    if (c.result == StateReadResult::BadLength) {
      EXPECT_NE(error.find("multiple of 13"), std::string::npos);
    }
  }
  std::string bytes, error;
  // A directory where the file should be is a failure, not a crash.
  std::filesystem::create_directory(dir.File("adir"));
  EXPECT_EQ(apb::ReadStateFile(dir.File("adir"), bytes, error), StateReadResult::Failed);
  // So is a FIFO, and at once: nobody will ever write to it.
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto read = std::async(std::launch::async, [&fifo] {
    std::string b, e;
    return apb::ReadStateFile(fifo, b, e);
  });
  if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    const int writer = ::open(fifo.c_str(), O_WRONLY);  // lets the blocked read end
    ADD_FAILURE() << "reading a FIFO blocks";
    if (writer >= 0) ::close(writer);
  }
  EXPECT_EQ(read.get(), StateReadResult::Failed);
}

// No count of records is too many; memory is the bound: the file's bytes plus what the
// caller holds per record must fit, or the file is refused whole before anything is
// allocated, with the sizes in the error.
TEST(StateFileReadTest, MemoryIsTheOnlyBound) {
  TempDir dir;
  const std::string path = dir.File("Torvane.dat");
  WriteWholeFile(path, std::string(1000 * 13, '\x22'));
  struct Case {
    uint64_t memoryLimit;
    uint64_t extraPerRecord;
    StateReadResult result;
  };
  const std::vector<Case> cases = {
      {13000, 0, StateReadResult::Loaded},
      {12999, 0, StateReadResult::TooLarge},
      {37000, 24, StateReadResult::Loaded},
      {36999, 24, StateReadResult::TooLarge},
      {UINT64_MAX - 1, UINT64_MAX - 1, StateReadResult::TooLarge},  // the need does not wrap around
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.memoryLimit) + " bytes, " + std::to_string(c.extraPerRecord) +
                 " per record");
    std::string bytes = "stale";
    std::string error;
    EXPECT_EQ(apb::ReadStateFile(path, bytes, error, c.memoryLimit, c.extraPerRecord), c.result);
    if (c.result == StateReadResult::Loaded) {
      EXPECT_EQ(bytes.size(), 13000u);
    } else {
      EXPECT_TRUE(bytes.empty());
      EXPECT_NE(error.find("1000 records"), std::string::npos) << error;
      EXPECT_NE(error.find("at most " + std::to_string(c.memoryLimit)), std::string::npos) << error;
    }
  }
  // A huge sparse file (2^40 records) is refused before a buffer is allocated for it.
  const std::string huge = dir.File("huge");
  const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  const bool sized = ::ftruncate(fd, static_cast<off_t>((uint64_t{1} << 40) * 13)) == 0;
  ::close(fd);
  if (sized) {  // a file system that takes a 13 TiB sparse file
    std::string bytes, error;
    EXPECT_EQ(apb::ReadStateFile(huge, bytes, error, uint64_t{1} << 30), StateReadResult::TooLarge);
    EXPECT_NE(error.find("1099511627776 records"), std::string::npos) << error;
  }
  EXPECT_GT(apb::AllocatableBytes(), uint64_t{1} << 20);
}

// The file-system calls of a writer, each of which a test can make fail.
class FaultyFileSystem : public platform::FileSystem {
 public:
  enum class Fault { None, CloseAfterRename, OpenDirectory, SyncDirectory, Flush };
  explicit FaultyFileSystem(Fault fault) : fault_(fault) {}
  int Open(const char* path, int flags, mode_t mode) override {
    if ((flags & O_DIRECTORY) != 0 && fault_ == Fault::OpenDirectory) return FailWith(EACCES);
    const int fd = FileSystem::Open(path, flags, mode);
    if ((flags & O_DIRECTORY) != 0) directoryFd_ = fd;
    return fd;
  }
  int Fsync(int fd) override {
    if (fd == directoryFd_ && fault_ == Fault::SyncDirectory) return FailWith(EIO);
    if (fd != directoryFd_ && fault_ == Fault::Flush) return FailWith(EIO);
    return FileSystem::Fsync(fd);
  }
  int Rename(const char* from, const char* to) override {
    renamed_ = true;
    return FileSystem::Rename(from, to);
  }
  int Close(int fd) override {
    const int result = FileSystem::Close(fd);  // the descriptor is gone either way
    if (renamed_ && fd != directoryFd_ && fault_ == Fault::CloseAfterRename) return FailWith(EIO);
    return result;
  }

 private:
  static int FailWith(int error) {
    errno = error;
    return -1;
  }
  Fault fault_;
  int directoryFd_ = -1;
  bool renamed_ = false;
};

// Once the new file has been renamed into place the save has succeeded: a close or a
// directory flush that fails after it is a warning, not a failure. A flush that fails
// before it is a failure that keeps the previous file.
TEST(StateFileWriteTest, FailureAfterTheRenameIsASuccessWithAWarning) {
  using Fault = FaultyFileSystem::Fault;
  struct Case {
    const char* name;
    Fault fault;
    bool saved;
    const char* warning;  // "" for none
  };
  const std::vector<Case> cases = {
      {"no fault", Fault::None, true, ""},
      {"close after the rename", Fault::CloseAfterRename, true, "cannot close"},
      {"directory cannot be opened", Fault::OpenDirectory, true, "directory sync failed"},
      {"directory flush", Fault::SyncDirectory, true, "directory sync failed"},
      {"file flush", Fault::Flush, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("Torvane.dat");
    WriteWholeFile(path, "previous content");
    FaultyFileSystem fs(c.fault);
    apb::StateFileWriter writer(path, &fs);
    std::string error;
    ASSERT_TRUE(writer.Open(error)) << error;
    ASSERT_TRUE(writer.Append(std::string(13, 'n'), error)) << error;
    EXPECT_EQ(writer.Commit(error), c.saved) << error;
    EXPECT_EQ(ReadWholeFile(path), c.saved ? std::string(13, 'n') : "previous content");
    EXPECT_FALSE(FileExists(path + ".tmp"));
    if (std::string(c.warning).empty()) {
      EXPECT_EQ(writer.Warning(), "");
    } else {
      EXPECT_NE(writer.Warning().find(c.warning), std::string::npos) << writer.Warning();
    }
  }
}

// Something other than a regular file at the temporary name is refused at once and left
// where it is; a FIFO nobody reads would otherwise hold the saving thread for ever.
TEST(StateFileWriteTest, NonRegularTemporaryFileIsRefusedAtOnce) {
  TempDir dir;
  const std::string path = dir.File("Torvane.dat");
  WriteWholeFile(path, "previous content");
  const std::string fifo = path + ".tmp";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const bool withReader : {false, true}) {
    SCOPED_TRACE(withReader ? "a reader holds the FIFO" : "no reader");
    const int reader = withReader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    if (withReader) {
      ASSERT_GE(reader, 0);
    }
    auto save = std::async(std::launch::async, [&path] {
      std::string error;
      const bool ok = apb::WriteStateFile(path, std::string(13, 'n'), error);
      return std::make_pair(ok, error);
    });
    if (save.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the save blocks on the FIFO";
      const int unblock = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // lets a blocked open end
      std::string drained(1 << 16, '\0');
      save.wait_for(std::chrono::seconds(1));
      if (unblock >= 0) {
        while (::read(unblock, drained.data(), drained.size()) > 0) {
        }
        ::close(unblock);
      }
    }
    const auto [ok, error] = save.get();
    if (reader >= 0) ::close(reader);
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find(fifo), std::string::npos) << error;
    struct stat st = {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0) << "the FIFO was removed";
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(ReadWholeFile(path), "previous content");
  }
}

// A save that fails at any step leaves the previous file as it was and no temporary
// file behind.
TEST(StateFileWriteTest, FailedSaveKeepsThePreviousFile) {
  struct Case {
    const char* name;
    void (*sabotage)(const std::string& path);
  };
  const std::vector<Case> cases = {
      {"temporary name taken by a directory",
       [](const std::string& path) { std::filesystem::create_directory(path + ".tmp"); }},
      {"temporary name is a symbolic link",
       [](const std::string& path) { std::filesystem::create_symlink("/dev/null", path + ".tmp"); }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.File("Torvane.dat");
    WriteWholeFile(path, "previous content");
    c.sabotage(path);
    std::string error;
    EXPECT_FALSE(apb::WriteStateFile(path, std::string(26, 'n'), error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
    EXPECT_EQ(ReadWholeFile(path), "previous content") << c.name;
  }
  // The rename fails (the target is a directory that is not empty): the written
  // temporary file is removed again.
  TempDir dir;
  const std::string path = dir.File("Torvane.dat");
  std::filesystem::create_directories(path + "/occupied");
  std::string error;
  EXPECT_FALSE(apb::WriteStateFile(path, std::string(13, 'n'), error));
  EXPECT_NE(error.find("rename"), std::string::npos) << error;
  EXPECT_FALSE(FileExists(path + ".tmp"));
  // A missing directory.
  EXPECT_FALSE(apb::WriteStateFile(dir.File("absent/Torvane.dat"), "x", error));
}

TEST(StateFileWriteTest, SaveReplacesTheFileWhole) {
  TempDir dir;
  const std::string path = dir.File("Torvane.dat");
  WriteWholeFile(path, std::string(39, 'o'));
  WriteWholeFile(path + ".tmp", "left over by a killed save");
  std::string error;
  ASSERT_TRUE(apb::WriteStateFile(path, std::string(13, 'n'), error)) << error;
  EXPECT_EQ(ReadWholeFile(path), std::string(13, 'n'));
  EXPECT_FALSE(FileExists(path + ".tmp"));
  struct stat st = {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A writer given up before its commit (a failed encoding, an exception) leaves the
// previous file as it was; the slices of a committed one follow one another.
TEST(StateFileWriteTest, OnlyACommittedWriterReplacesTheFile) {
  TempDir dir;
  const std::string path = dir.File("Torvane.dat");
  WriteWholeFile(path, "previous content");
  std::string error;
  {
    apb::StateFileWriter writer(path);
    ASSERT_TRUE(writer.Open(error)) << error;
    ASSERT_TRUE(writer.Append(std::string(13, 'a'), error)) << error;
  }
  EXPECT_EQ(ReadWholeFile(path), "previous content");
  EXPECT_FALSE(FileExists(path + ".tmp"));
  apb::StateFileWriter writer(path);
  ASSERT_TRUE(writer.Open(error)) << error;
  for (char c : {'a', 'b', 'c'}) ASSERT_TRUE(writer.Append(std::string(13, c), error)) << error;
  ASSERT_TRUE(writer.Commit(error)) << error;
  EXPECT_EQ(ReadWholeFile(path), std::string(13, 'a') + std::string(13, 'b') + std::string(13, 'c'));
  EXPECT_FALSE(writer.Append("x", error)) << "a committed writer takes nothing more";
  EXPECT_EQ(ReadWholeFile(path).size(), 39u);
}

// The state files of `dir` whose name starts with "Torvane.dat." (set aside).
std::vector<std::string> SetAside(const std::string& dir) { return FilesNamedFrom(dir, "Torvane.dat."); }

// Each file set aside gets a name of its own: none replaces an earlier one, even
// within the same second.
TEST(StateFileSetAsideTest, NeverReplacesAnEarlierFileSetAside) {
  TempDir dir;
  const std::string path = dir.File("Torvane.dat");
  std::set<std::string> names;
  for (int i = 0; i < 3; ++i) {
    WriteWholeFile(path, std::string(13, static_cast<char>('a' + i)));
    std::string aside, error, warning;
    ASSERT_TRUE(apb::SetStateFileAside(path, "unreadable", aside, error, warning)) << error;
    EXPECT_EQ(warning, "");
    EXPECT_FALSE(FileExists(path));
    EXPECT_EQ(aside.rfind(path + ".unreadable-", 0), 0u) << aside;
    names.insert(aside);
  }
  ASSERT_EQ(names.size(), 3u);
  const std::vector<std::string> found = SetAside(dir.Path());
  ASSERT_EQ(found.size(), 3u);
  std::string contents;
  for (const auto& f : found) contents += ReadWholeFile(f).substr(0, 1);
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, "abc");
  std::string aside, error, warning;
  EXPECT_FALSE(apb::SetStateFileAside(path, "unreadable", aside, error, warning));  // nothing there
  EXPECT_NE(error.find(path), std::string::npos) << error;
}

}  // namespace
