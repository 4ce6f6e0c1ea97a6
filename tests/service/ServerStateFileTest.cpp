#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ProtocolClient.h"
#include "ScopedEnv.h"
#include "Utf8Path.h"
#include "apb/Journal.h"
#include "apb/StateFile.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"
#include "service/ApbServer.h"
#include "service/ConfigurationSource.h"

namespace {

using namespace testing_support;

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
  WriteWholeFile(Path(),
                 StateBytes({{5, 10, 1}, {-3, -7, 2}, {5, 20, 3}, {5, 20, 4}, {40, 1, 255}, {5, 15, 6}}));
  module.LoadStateFile();
  module.SaveStateFile();
  // Register order is ascending key text: "-3" < "40" < "5".
  EXPECT_EQ(RecordsOfState(ReadWholeFile(Path())),
            (std::vector<Record>{{-3, -7, 2}, {40, 1, 255}, {5, 20, 3}}));
}

// A register larger than one slice of a save: every record once, in register order,
// across the slice boundaries.
TEST_F(ModuleStateFileTest, SaveOfSeveralSlicesWritesEveryRecordInRegisterOrder) {
  std::mt19937_64 rng(5);
  std::vector<Record> records;
  for (size_t i = 0; i < 2 * apb::kSaveSliceRecords + 7; ++i) {
    records.push_back(
        {static_cast<int64_t>(rng()), static_cast<int32_t>(rng()), static_cast<uint8_t>(rng())});
  }
  std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.key < b.key; });
  records.erase(std::unique(records.begin(), records.end(),
                            [](const Record& a, const Record& b) { return a.key == b.key; }),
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
      struct stat st = {};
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
  platform::SetLogSink(
      [&lines](platform::LogLevel level, const std::string& text) { lines.emplace_back(level, text); });
  apb::SetStateFileSystem(&fs);
  module.SaveStateFile();
  apb::SetStateFileSystem(nullptr);
  platform::SetLogSink({});
  EXPECT_EQ(RecordsOfState(ReadWholeFile(Path())), (std::vector<Record>{{1, 1, 1}, {2, 2, 2}}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, platform::LogLevel::Warning);
  EXPECT_NE(lines[0].second.find("state file saved; directory sync failed"), std::string::npos)
      << lines[0].second;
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
std::vector<std::string> SetAside(const std::string& dir) { return FilesNamedFrom(dir, "Torvane.dat."); }

// Reading the state file is refused (as a file the service's user may not read), and
// with `refuseRename` so is moving it.
class UnreadableStateFile : public platform::FileSystem {
 public:
  UnreadableStateFile(std::string path, bool refuseRename)
      : path_(std::move(path)), refuseRename_(refuseRename) {}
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
  platform::SetLogSink(
      [&lines](platform::LogLevel level, const std::string& text) { lines.emplace_back(level, text); });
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
    const std::string folder =
        platform::WithTrailingSeparator(platform::WithTrailingSeparator(dir.Path()) + name);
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
    EXPECT_EQ(RecordsOfState(ReadWholeFile(folder + "Torvane.dat")),
              (std::vector<Record>{{100045, 734512, 2}}))
        << log;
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
