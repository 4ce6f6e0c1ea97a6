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
#include <random>
#include <set>
#include <string>

#include "ChildProcess.h"
#include "ProtocolClient.h"
#include "ScopedEnv.h"
#include "Utf8Path.h"
#include "apb/Journal.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"
#include "service/ApbServer.h"
#include "service/ConfigurationSource.h"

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
      {{0x0102030405060708, 0x0A0B0C0D, 0xEE, 0, 0}, "0807060504030201" "0D0C0B0A" "EE"},
      {{-1, -1, 255, 0, 0}, "FFFFFFFFFFFFFFFF" "FFFFFFFF" "FF"},
      {{INT64_MIN, INT32_MIN, 1, 0, 0}, "0000000000000080" "00000080" "01"},
      {{100045, 734512, 2, 0, 0}, "CD86010000000000" "30350B00" "02"},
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
      {"missing", -1, StateReadResult::Missing},   {"empty", 0, StateReadResult::Loaded},
      {"one record", 13, StateReadResult::Loaded}, {"fourteen bytes", 14, StateReadResult::BadLength},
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
      {13000, 0, StateReadResult::Loaded},    {12999, 0, StateReadResult::TooLarge},
      {37000, 24, StateReadResult::Loaded},   {36999, 24, StateReadResult::TooLarge},
      {UINT64_MAX - 1, UINT64_MAX - 1, StateReadResult::TooLarge},  // the need does not wrap around
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.memoryLimit) + " bytes, " + std::to_string(c.extraPerRecord) + " per record");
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
    struct stat st{};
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
  struct stat st{};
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

// The service module with its register in reach of the tests.
class TestModule : public service::TSKD_APB_Server {
 public:
  using service::TSKD_APB_Server::InfoList;
};

// The module's load and save around the register, run on the test thread (no
// service threads exist).
class ModuleStateFileTest : public ::testing::Test {
 protected:
  TempDir dir;
  TestModule module;
  void SetUp() override {
    module.SetStateDirectory(dir.Path());
    module.CreateRegisters();
  }
  std::string Path() const { return dir.File("Torvane.dat"); }
};

TEST_F(ModuleStateFileTest, LoadResolvesDuplicatesAndSaveWritesRegisterOrder) {
  // Key 5 three times: the greatest stamp wins, the first of equal stamps stays.
  WriteWholeFile(Path(), StateBytes({{5, 10, 1}, {-3, -7, 2}, {5, 20, 3}, {5, 20, 4}, {40, 1, 255}, {5, 15, 6}}));
  module.LoadStateFile();
  module.SaveStateFile();
  // Register order is ascending key text: "-3" < "40" < "5".
  EXPECT_EQ(RecordsOfState(ReadWholeFile(Path())), (std::vector<Record>{{-3, -7, 2}, {40, 1, 255}, {5, 20, 3}}));
}

// A register larger than one slice of a save: every record once, in register order,
// across the slice boundaries.
TEST_F(ModuleStateFileTest, SaveOfSeveralSlicesWritesEveryRecordInRegisterOrder) {
  std::mt19937_64 rng(5);
  std::vector<Record> records;
  for (size_t i = 0; i < 2 * apb::kSaveSliceRecords + 7; ++i) {
    records.push_back({static_cast<int64_t>(rng()), static_cast<int32_t>(rng()), static_cast<uint8_t>(rng())});
  }
  std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.key < b.key; });
  records.erase(std::unique(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.key == b.key; }),
                records.end());
  WriteWholeFile(Path(), StateBytes(records));
  module.LoadStateFile();
  std::filesystem::remove(Path());
  module.SaveStateFile();
  std::sort(records.begin(), records.end(),
            [](const Record& a, const Record& b) { return std::to_string(a.key) < std::to_string(b.key); });
  EXPECT_TRUE(RecordsOfState(ReadWholeFile(Path())) == records);
  EXPECT_FALSE(FileExists(Path() + ".tmp"));
}

// A register of more than 2^24 records is loaded whole. The file is sparse (all but
// three records are zeros, one key), so the test needs no gigabytes: the records that
// differ sit at the start and past the 2^24th.
TEST_F(ModuleStateFileTest, RegisterOfMoreThanTwoToTheTwentyFourRecordsLoads) {
  constexpr uint64_t kRecords = (uint64_t{1} << 24) + 2;
  {
    const int fd = ::open(Path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kRecords * 13)), 0);
    const std::string first = StateBytes({{7, 1, 1}});
    const std::string last = StateBytes({{42, 2, 2}});
    ASSERT_EQ(::pwrite(fd, first.data(), 13, 0), 13);
    ASSERT_EQ(::pwrite(fd, last.data(), 13, static_cast<off_t>((kRecords - 1) * 13)), 13);
    ::close(fd);
  }
  std::vector<std::string> lines;
  platform::SetLogSink([&lines](platform::LogLevel, const std::string& text) { lines.push_back(text); });
  module.LoadStateFile();
  platform::SetLogSink({});
  ASSERT_TRUE(module.InfoList);
  std::string log;
  for (const auto& line : lines) log += line + "\n";
  EXPECT_EQ(module.InfoList->Count(), 3) << log;
  ASSERT_NE(module.InfoList->FindKey(42), nullptr) << "the record past 2^24 was not loaded";
  EXPECT_EQ(module.InfoList->FindKey(42)->Stamp, 2);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("state file loaded: 3 records"), std::string::npos) << lines.back();
  module.SaveStateFile();
  EXPECT_EQ(RecordsOfState(ReadWholeFile(Path())), (std::vector<Record>{{0, 0, 0}, {42, 2, 2}, {7, 1, 1}}));
}

// A save whose directory flush fails after the rename has saved: the log says so (and
// what failed), not that the save failed.
TEST_F(ModuleStateFileTest, SaveWithAFailedDirectorySyncIsLoggedAsSaved) {
  class NoDirectorySync : public platform::FileSystem {
   public:
    int Fsync(int fd) override {
      struct stat st{};
      if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EIO;
        return -1;
      }
      return FileSystem::Fsync(fd);
    }
  } fs;
  WriteWholeFile(Path(), StateBytes({{1, 1, 1}}));
  module.LoadStateFile();
  ASSERT_TRUE(module.InfoList->AddOrUpdate({2, 2, 2, 0, 0}, true));
  std::vector<std::pair<platform::LogLevel, std::string>> lines;
  platform::SetLogSink([&lines](platform::LogLevel level, const std::string& text) { lines.emplace_back(level, text); });
  apb::SetStateFileSystem(&fs);
  module.SaveStateFile();
  apb::SetStateFileSystem(nullptr);
  platform::SetLogSink({});
  EXPECT_EQ(RecordsOfState(ReadWholeFile(Path())), (std::vector<Record>{{1, 1, 1}, {2, 2, 2}}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, platform::LogLevel::Warning);
  EXPECT_NE(lines[0].second.find("state file saved; directory sync failed"), std::string::npos) << lines[0].second;
}

TEST_F(ModuleStateFileTest, UnreadableFileLeavesRegisterEmptyAndSaveLeavesItAlone) {
  const std::vector<std::string> contents = {std::string(14, 'x'), std::string()};
  for (const auto& content : contents) {
    WriteWholeFile(Path(), content);
    module.LoadStateFile();
    module.SaveStateFile();  // empty register: the file is not touched
    EXPECT_EQ(ReadWholeFile(Path()), content);
  }
  std::filesystem::remove(Path());
  module.LoadStateFile();
  module.SaveStateFile();
  EXPECT_FALSE(FileExists(Path()));
}

TEST_F(ModuleStateFileTest, ReleaseSavesOnceAndLeavesNothingToSaveTwice) {
  WriteWholeFile(Path(), StateBytes({{1, 1, 1}}));
  module.LoadStateFile();
  std::filesystem::remove(Path());
  module.ReleaseRegisters();
  EXPECT_EQ(RecordsOfState(ReadWholeFile(Path())), (std::vector<Record>{{1, 1, 1}}));
  std::filesystem::remove(Path());
  module.ReleaseRegisters();  // a shutdown after a stop: registers absent, no save
  module.SaveStateFile();
  EXPECT_FALSE(FileExists(Path()));
}

// The state files of `dir` whose name starts with "Torvane.dat." (set aside).
std::vector<std::string> SetAside(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("Torvane.dat.", 0) == 0) found.push_back(e.path().string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Reading the state file is refused (as a file the service's user may not read), and
// with `refuseRename` so is moving it.
class UnreadableStateFile : public platform::FileSystem {
 public:
  UnreadableStateFile(std::string path, bool refuseRename) : path_(std::move(path)), refuseRename_(refuseRename) {}
  int Open(const char* path, int flags, mode_t mode) override {
    if (path_ == path && (flags & (O_WRONLY | O_RDWR)) == 0) {
      errno = EACCES;
      return -1;
    }
    return FileSystem::Open(path, flags, mode);
  }
  int RenameNoReplace(const char* from, const char* to) override {
    if (refuseRename_ && path_ == from) {
      errno = EACCES;
      return -1;
    }
    return FileSystem::RenameNoReplace(from, to);
  }

 private:
  std::string path_;
  bool refuseRename_;
};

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

// The register of a file that cannot be read is kept: the file goes aside, the journal
// replayed at the configuration lands in a new file (its save at once replaces
// nothing), and the stop's save leaves the file set aside alone too.
TEST_F(ModuleStateFileTest, UnreadableFileIsSetAsideAndTheJournalGoesIntoANewFile) {
  std::vector<Record> records;
  for (int i = 0; i < 1000; ++i) records.push_back({i, i, 1});
  const std::string original = StateBytes(records);
  WriteWholeFile(Path(), original);
  {
    apb::Journal journal(dir.File("Torvane.jnl"), apb::JournalPolicy::Write);
    std::string error;
    ASSERT_TRUE(journal.Open(error)) << error;
    ASSERT_TRUE(journal.Append(std::vector<apb::TAPBInfoItem>{{7, 70, 7, 0, 0}}, error)) << error;
  }
  UnreadableStateFile fs(module.StateFilePath(), false);  // the server's own spelling of the path
  std::vector<std::pair<platform::LogLevel, std::string>> lines;
  platform::SetLogSink([&lines](platform::LogLevel level, const std::string& text) { lines.emplace_back(level, text); });
  apb::SetStateFileSystem(&fs);
  const bool configured = module.Configure(1250);
  apb::SetStateFileSystem(nullptr);
  platform::SetLogSink({});
  ASSERT_TRUE(configured);
  const std::vector<std::string> aside = SetAside(dir.Path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadWholeFile(aside[0]), original);
  EXPECT_EQ(RecordsOfState(ReadWholeFile(Path())), (std::vector<Record>{{7, 70, 7}}));
  bool named = false;
  for (const auto& [level, text] : lines) {
    named |= level == platform::LogLevel::Error && text.find(module.StateFilePath()) != std::string::npos &&
             text.find(aside[0]) != std::string::npos;
  }
  EXPECT_TRUE(named) << "no error names both the file and where it went";
  ASSERT_TRUE(module.InfoList->AddOrUpdate({8, 80, 8, 0, 0}, true));
  module.ReleaseRegisters();
  EXPECT_EQ(ReadWholeFile(aside[0]), original);
  EXPECT_EQ(RecordsOfState(ReadWholeFile(Path())), (std::vector<Record>{{7, 70, 7}, {8, 80, 8}}));
}

// A file that can be neither read nor set aside keeps the module unconfigured, with
// the file and the journal as they were; once it can be read it is loaded.
TEST_F(ModuleStateFileTest, FileThatCanNeitherBeReadNorSetAsideKeepsTheModuleUnconfigured) {
  const std::string original = StateBytes({{1, 10, 1}, {2, 20, 2}});
  WriteWholeFile(Path(), original);
  {
    apb::Journal journal(dir.File("Torvane.jnl"), apb::JournalPolicy::Write);
    std::string error;
    ASSERT_TRUE(journal.Open(error)) << error;
    ASSERT_TRUE(journal.Append(std::vector<apb::TAPBInfoItem>{{3, 30, 3, 0, 0}}, error)) << error;
  }
  const std::string journal = ReadWholeFile(dir.File("Torvane.jnl"));
  UnreadableStateFile fs(module.StateFilePath(), true);
  apb::SetStateFileSystem(&fs);
  const bool configured = module.Configure(1250);
  apb::SetStateFileSystem(nullptr);
  EXPECT_FALSE(configured);
  EXPECT_EQ(module.InfoList->Count(), 0);
  EXPECT_EQ(ReadWholeFile(Path()), original);
  EXPECT_EQ(ReadWholeFile(dir.File("Torvane.jnl")), journal);
  EXPECT_TRUE(SetAside(dir.Path()).empty());

  ASSERT_TRUE(module.Configure(1250));  // the next pass, the file readable again
  EXPECT_EQ(module.InfoList->Count(), 3);
  EXPECT_TRUE(SetAside(dir.Path()).empty());
}

// The service starts only in an existing folder named by an absolute path of this
// system (on Windows a drive path such as C:\...), and says why it does not.
TEST(StateFolderTest, StartsOnlyInAnExistingFolderNamedByAnAbsolutePath) {
  TempDir dir;
  WriteWholeFile(dir.File("plain-file"), "x");
  // The control channel by the state folder's own rule: a socket in it (Linux), a pipe
  // named after it (Windows).
  ScopedEnv socket("APB_CONTROL_SOCKET", nullptr);
  ScopedEnv runtime("RUNTIME_DIRECTORY", nullptr);
  struct Case {
    std::string folder;
    bool starts;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {dir.Path(), true, "state folder "},
      {"relative/folder", false, "is not an absolute path"},
      {dir.File("missing"), false, "cannot be used"},
      {dir.File("plain-file"), false, "cannot be used"},
  };
  for (const auto& c : cases) {
    std::string log;
    platform::SetLogSink([&log](platform::LogLevel, const std::string& line) { log += line + "\n"; });
    bool started = false;
    {
      TestModule module;
      module.SetStateDirectory(c.folder);
      module.ServiceStart(started);
    }
    platform::SetLogSink(nullptr);
    EXPECT_EQ(started, c.starts) << c.folder << "\n" << log;
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.folder << "\n" << log;
  }
}

// A state folder whose name is not ASCII, named by APB_STATE_DIR: the server starts in
// it and holds its lock there (a second server is kept out), opens the journal beside
// the state file, and the register saved there is loaded again.
TEST(StateFolderTest, AFolderNamedOutsideAsciiHoldsLockJournalAndStateFile) {
  class ConfiguredModule : public service::TSKD_APB_Server {
   public:
    ConfiguredModule() : TSKD_APB_Server(std::make_unique<service::FixedConfiguration>(0)) {}
    using service::TSKD_APB_Server::InfoList;
  };
  TempDir dir;
  ScopedEnv socket("APB_CONTROL_SOCKET", nullptr);
  ScopedEnv runtime("RUNTIME_DIRECTORY", nullptr);
  ScopedEnv computer("APB_COMPUTER_NAME", "TURNTEST");
  for (const char* name : kNonAsciiFolderNames) {
    SCOPED_TRACE(name);
    const std::string folder = platform::WithTrailingSeparator(platform::WithTrailingSeparator(dir.Path()) + name);
    std::filesystem::create_directory(Utf8Path(folder));
    ScopedEnv stateDir("APB_STATE_DIR", folder.c_str());
    std::string log;
    platform::SetLogSink([&log](platform::LogLevel, const std::string& line) { log += line + "\n"; });
    {
      ConfiguredModule module;
      module.SetStateDirectory(service::TSKD_APB_Server::StateFolderFromEnvironment());
      bool started = false;
      module.ServiceStart(started);
      ASSERT_TRUE(started) << log;
      EXPECT_TRUE(FileExists(folder + "apb-server.lock")) << log;
      module.SupervisionTick();  // configures: the journal opened, the state file loaded
      EXPECT_TRUE(FileExists(folder + "Torvane.jnl")) << log;
      {
        ConfiguredModule second;
        second.SetStateDirectory(service::TSKD_APB_Server::StateFolderFromEnvironment());
        bool secondStarted = true;
        second.ServiceStart(secondStarted);
        EXPECT_FALSE(secondStarted) << log;
        EXPECT_NE(log.find("another server"), std::string::npos) << log;
      }
      ASSERT_TRUE(module.InfoList);
      ASSERT_TRUE(module.InfoList->AddOrUpdate({100045, 734512, 2, 0, 0}, true));
      EXPECT_TRUE(module.SaveStateFile()) << log;
    }
    EXPECT_EQ(RecordsOfState(ReadWholeFile(folder + "Torvane.dat")), (std::vector<Record>{{100045, 734512, 2}})) << log;
    TestModule again;
    again.SetStateDirectory(service::TSKD_APB_Server::StateFolderFromEnvironment());
    again.CreateRegisters();
    again.LoadStateFile();
    platform::SetLogSink(nullptr);
    ASSERT_NE(again.InfoList->FindKey(100045), nullptr) << log;
    EXPECT_EQ(again.InfoList->FindKey(100045)->Stamp, 734512);
  }
}

}  // namespace
