#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "ChildProcess.h"
#include "ProtocolClient.h"
#include "StateFolderServerTest.h"
#include "service/ApbServer.h"

// Faults of the disk and of the process around the state file, against the real
// service in a harness process: a save that cannot be written keeps the previous
// file and the service serving; a kill at any moment leaves a file that loads whole.
namespace {

using apb::LineList;
using namespace testing_support;
using Clock = std::chrono::steady_clock;

std::set<int64_t> KeysOf(const std::string& stateBytes) {
  std::set<int64_t> keys;
  for (const auto& r : RecordsOfState(stateBytes)) keys.insert(r.key);
  return keys;
}

// A small tmpfs in a mount namespace of this test process's own: the harness it
// starts sees it, nothing outside does, and it goes away with the process.
class PrivateTmpfs {
 public:
  ~PrivateTmpfs() {
    if (!dir_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  // False, with the reason, where this process may not mount (not root, no
  // CAP_SYS_ADMIN, a container that forbids it).
  bool Mount(const std::string& dir, size_t bytes, std::string& why) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why = std::string("no private mount namespace: ") + std::strerror(errno);
      return false;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      why = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      return false;
    }
    dir_ = dir;
    return true;
  }
  bool SetReadOnly(bool readOnly) {
    const unsigned long flags = MS_REMOUNT | (readOnly ? MS_RDONLY : 0);
    return ::mount(nullptr, dir_.c_str(), nullptr, flags, nullptr) == 0;
  }
  // Takes every free byte with a file of its own; false if it could not.
  bool Fill() {
    const std::string path = dir_ + "/filler";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string block(4096, 'f');
    for (size_t size = block.size(); size > 0; size /= 2) {
      while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
      }
    }
    const bool full = errno == ENOSPC;
    ::close(fd);
    return full;
  }
  bool Empty() { return ::unlink((dir_ + "/filler").c_str()) == 0; }

 private:
  std::string dir_;
};

class StateFaultTest : public StateFolderServerTest {
 protected:
  // Hands the state folder to nobody (the test folder reachable for it, nothing else
  // of it readable) and has the harness start as nobody; false with the reason when
  // it cannot.
  bool HandTheFolderToNobody(std::string& why) {
    if (!RunAsNobody(0711, why)) return false;
    if (::chown(stateDir.c_str(), kNobody, kNobody) != 0) {
      why = std::string("cannot hand the state folder to nobody: ") + std::strerror(errno);
      return false;
    }
    return true;
  }
  // The server still serves: a new key from `reporter` reaches `receiver` (which
  // acknowledges whatever arrives before it).
  void Served(ProtocolClient& reporter, ProtocolClient& receiver) {
    const int64_t key = *Report(reporter, 1).begin();
    LineList m;
    for (;;) {
      ASSERT_TRUE(receiver.ReadBatch(m, 10000, 0)) << "key " << key << " was not delivered";
      for (const auto& r : RecordsOf(m)) {
        if (r.key == key) return;
      }
    }
  }
};

struct DiskFault {
  const char* name;
  bool needsTmpfs;  // else a fault of permissions, for which the harness must not be root
  std::function<bool(PrivateTmpfs&, const std::string& dir)> set;
  std::function<bool(PrivateTmpfs&, const std::string& dir)> clear;
};

void PrintTo(const DiskFault& f, std::ostream* os) { *os << f.name; }

class DiskFaultTest : public StateFaultTest, public ::testing::WithParamInterface<DiskFault> {};

// A save that meets a full disk, a read-only file system or a folder it may not
// write leaves the previous file exactly as it was (and no temporary file); the
// service keeps serving, the next save after the fault has gone writes everything,
// and a stop during the fault still ends normally with the last good file in place.
TEST_P(DiskFaultTest, FailedSaveKeepsThePreviousFileAndTheServiceServing) {
  const DiskFault& fault = GetParam();
  PrivateTmpfs tmpfs;
  std::string why;
  if (fault.needsTmpfs) {
    if (!tmpfs.Mount(stateDir, 1 << 20, why)) {
      SKIP_OR_FAIL_UNDER_CI(why);
    }
  } else if (::geteuid() == 0) {
    // Root writes whatever the permissions say: the harness runs as nobody instead.
    if (!HandTheFolderToNobody(why)) {
      SKIP_OR_FAIL_UNDER_CI(why);
    }
  }
  std::vector<Record> initial;
  for (int i = 0; i < 1000; ++i) initial.push_back({i, i, 1});
  const std::string before = StateBytes(initial);
  WriteWholeFile(StatePath(), before);
  if (unprivileged) {
    ASSERT_EQ(::chown(StatePath().c_str(), kNobody, kNobody), 0);
  }
  // What the state file's save does on a failing disk; with the journal on, the same
  // disk would also hold every answer back (that is tested on its own).
  StartServer({"APB_JOURNAL=off"});
  ProtocolClient a, b;
  Join(a);
  Join(b);
  ASSERT_TRUE(WaitForText(Log(), "state file loaded: 1000 records", 5000));

  ASSERT_TRUE(fault.set(tmpfs, stateDir)) << "cannot set the fault: " << std::strerror(errno);
  std::set<int64_t> reported = Report(a, service::TSKD_APB_Server::kSaveEveryBatches + 1);
  ASSERT_TRUE(WaitForText(Log(), "state file not saved", 10000));
  EXPECT_EQ(ReadWholeFile(StatePath()), before);
  EXPECT_FALSE(FileExists(StatePath() + ".tmp"));
  ASSERT_NO_FATAL_FAILURE(Served(a, b));

  ASSERT_TRUE(fault.clear(tmpfs, stateDir)) << "cannot clear the fault: " << std::strerror(errno);
  // Batch by batch until the next counted save has replaced the file (it follows the
  // acknowledgement of the batch that triggers it).
  std::string after = before;
  for (int i = 0; i <= service::TSKD_APB_Server::kSaveEveryBatches && after == before; ++i) {
    Report(a, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    after = ReadWholeFile(StatePath());
  }
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (after == before && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    after = ReadWholeFile(StatePath());
  }
  ASSERT_NE(after, before) << "no save after the fault was cleared";
  const std::set<int64_t> saved = KeysOf(after);
  EXPECT_EQ(after.size() % 13, 0u);
  EXPECT_TRUE(std::includes(saved.begin(), saved.end(), reported.begin(), reported.end()))
      << "records accepted during the fault were not saved once it had gone";
  for (const auto& r : initial) EXPECT_TRUE(saved.count(r.key)) << "lost key " << r.key;
  const std::string good = ReadWholeFile(StatePath());

  ASSERT_TRUE(fault.set(tmpfs, stateDir));
  Report(a, 1);
  server->Signal(SIGTERM);
  int status = -1;
  ASSERT_TRUE(server->Wait(10000, status));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(CountInFile(Log(), "state file not saved"), 2u);
  EXPECT_EQ(ReadWholeFile(StatePath()), good);
  EXPECT_FALSE(FileExists(StatePath() + ".tmp"));
  ASSERT_TRUE(fault.clear(tmpfs, stateDir));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DiskFaultTest,
    ::testing::Values(
        DiskFault{"DiskFull", true, [](PrivateTmpfs& fs, const std::string&) { return fs.Fill(); },
                  [](PrivateTmpfs& fs, const std::string&) { return fs.Empty(); }},
        DiskFault{"ReadOnlyFileSystem", true,
                  [](PrivateTmpfs& fs, const std::string&) { return fs.SetReadOnly(true); },
                  [](PrivateTmpfs& fs, const std::string&) { return fs.SetReadOnly(false); }},
        DiskFault{"FolderNotWritable", false,
                  [](PrivateTmpfs&, const std::string& d) { return ::chmod(d.c_str(), 0500) == 0; },
                  [](PrivateTmpfs&, const std::string& d) { return ::chmod(d.c_str(), 0700) == 0; }}),
    [](const auto& param) { return std::string(param.param.name); });

// A FIFO at the temporary name (nobody reads it) makes each save fail at once instead
// of holding the worker: the service keeps serving, and a stop, whose save fails too,
// still ends it promptly; the state file and the FIFO stay as they were.
TEST_F(StateFaultTest, FifoAtTheTemporaryNameFailsTheSaveAtOnce) {
  const std::string initial = StateBytes({{1, 1, 1}});
  WriteWholeFile(StatePath(), initial);
  const std::string fifo = StatePath() + ".tmp";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  StartServer();
  ProtocolClient a, b;
  Join(a);
  Join(b);
  Report(a, 101);  // the 101st merged batch saves
  ASSERT_TRUE(WaitForText(Log(), "state file not saved", 10000)) << "the save did not fail (or blocks)";
  ASSERT_NO_FATAL_FAILURE(Served(a, b));
  server->Signal(SIGTERM);
  int status = -1;
  ASSERT_TRUE(server->Wait(10000, status)) << "the stop hangs";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(CountInFile(Log(), "state file not saved"), 2u);
  EXPECT_EQ(ReadWholeFile(StatePath()), initial);
  struct stat st = {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Fifty kills at random moments of a stream of batches and saves. Every restart must
// load the file the kill left complete: a whole number of records, every key the
// previous file held, each key once, and the loaded count equal to the file's.
TEST_F(StateFaultTest, KilledAtRandomMomentsEveryRestartLoadsACompleteFile) {
  constexpr int kKills = 50;
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::vector<Record> base;
  for (int i = 0; i < 100000; ++i) base.push_back({5000000 + i, 1, 1});
  WriteWholeFile(StatePath(), StateBytes(base));
  std::set<int64_t> previous = KeysOf(ReadWholeFile(StatePath()));
  int completeLoads = 0;  // restarts after a kill that loaded the whole file
  int changedRounds = 0;  // kills after which the file was a new one
  auto loadedWhole = [&] {
    if (WaitForText(Log(), "state file loaded: " + std::to_string(previous.size()) + " records", 10000))
      return true;
    ADD_FAILURE() << "the restart did not load the " << previous.size() << " records of the file";
    return false;
  };
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    StartServer();
    if (loadedWhole() && kill > 0) ++completeLoads;
    ProtocolClient a;
    ASSERT_NO_FATAL_FAILURE(Join(a));
    std::string burst;
    const int batches = std::uniform_int_distribution<int>(101, 8 * 101)(random);
    for (int i = 0; i < batches; ++i) burst += BatchMessage(nextId++, {{nextKey++, 1, 1}});
    ASSERT_TRUE(a.Send(burst));
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 150)(random)));
    server->Signal(SIGKILL);
    int status = -1;
    ASSERT_TRUE(server->Wait(10000, status));
    ASSERT_EQ(status, 128 + SIGKILL);

    const std::string bytes = ReadWholeFile(StatePath());
    ASSERT_EQ(bytes.size() % 13, 0u) << "a torn file of " << bytes.size() << " bytes";
    const std::set<int64_t> keys = KeysOf(bytes);
    ASSERT_EQ(keys.size(), bytes.size() / 13) << "a key twice";
    ASSERT_TRUE(std::includes(keys.begin(), keys.end(), previous.begin(), previous.end()))
        << "records were lost";
    if (keys != previous) ++changedRounds;
    previous = keys;
  }
  StartServer();
  if (loadedWhole()) ++completeLoads;
  std::cout << "complete loads after SIGKILL: " << completeLoads << "/" << kKills << " (seed " << seed << ", "
            << previous.size() << " records at the end, " << changedRounds << " rounds changed the file)\n";
  EXPECT_EQ(completeLoads, kKills);
  // Every round reports at least 101 batches; without saves before the kills the
  // rounds would test nothing.
  EXPECT_GT(changedRounds, 0) << "no save replaced the file before a kill";
}

}  // namespace
