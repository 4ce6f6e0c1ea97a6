// A state file that is there but cannot be loaded, against the real service in a
// harness process: it is never replaced. The server sets it aside and runs with an
// empty register; when it cannot even be set aside, the server stays unconfigured
// and tries again at every pass of the gate. apb-admin status says which.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "ProtocolClient.h"
#include "StateFolderServerTest.h"
#include "service/ApbServer.h"

namespace {

using nlohmann::json;
using namespace testing_support;
namespace fs = std::filesystem;

class UnreadableStateFileTest : public StateFolderServerTest {
 public:  // the cases below set up through it
  // apb-admin must be the server's user: a copy of it for nobody.
  std::string nobodyAdmin;

  std::string Socket() const { return dir.File("apb-server.sock"); }

  // The harness and apb-admin run as nobody.
  bool CanRunAsNobody(std::string& why) {
    // The log and the control socket are made in the test folder.
    if (!RunAsNobody(0777, why)) return false;
    std::vector<std::string> sameEnv;
    nobodyAdmin = CopyForAnotherUser(APB_ADMIN_PATH, dir.File("nobody"), sameEnv);
    if (nobodyAdmin.empty()) {
      why = "cannot copy apb-admin where nobody can run it";
      return false;
    }
    return true;
  }
  // Not listening yet: the file may keep it unconfigured.
  void StartServer() { StateFolderServerTest::StartServer({"APB_CONTROL_SOCKET=" + Socket()}, false); }
  std::string Admin(std::vector<std::string> args) {
    std::string program = APB_ADMIN_PATH;
    args.insert(args.end(), {"--socket", Socket()});
    AsNobody(nobodyAdmin, program, args);
    ChildProcess p;
    int status = -1;
    if (!p.Start(program, args, unprivileged ? nobodyEnv : std::vector<std::string>{}, dir.File("admin.out"),
                 dir.File("admin.err")) ||
        !p.Wait(20000, status))
      return "";
    EXPECT_EQ(status, 0) << ReadWholeFile(dir.File("admin.err"));
    return ReadWholeFile(dir.File("admin.out"));
  }
  json Status() {
    const std::string out = Admin({"status", "--json"});
    return out.empty() ? json() : json::parse(out);
  }
  void Stop() {
    server->Signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(server->Wait(20000, status));
    EXPECT_EQ(status, 0);
  }
  // The names in the state folder that start with `prefix`.
  std::vector<std::string> Named(const std::string& prefix) const { return FilesNamedFrom(stateDir, prefix); }
};

// What stands at the state file's place, and how to tell it is still whole.
struct Unreadable {
  const char* name;
  const char* reason;  // in the name it is set aside under
  // Makes it at `path`; false (with `why`) when this system cannot.
  std::function<bool(UnreadableStateFileTest&, const std::string& path, std::string& why)> make;
  std::function<void(const std::string& asidePath)> check;
};

void PrintTo(const Unreadable& u, std::ostream* os) { *os << u.name; }

std::string ThousandRecords() {
  std::vector<Record> records;
  for (int i = 0; i < 1000; ++i) records.push_back({i, i, 1});
  return StateBytes(records);
}

// A sparse file of 2^40 records: more than any memory here, with a record at each end.
constexpr uint64_t kHugeRecords = uint64_t{1} << 40;
const std::string kHugeFirst = StateBytes({{11, 1, 1}});
const std::string kHugeLast = StateBytes({{12, 2, 2}});

class UnreadableStateFileCaseTest : public UnreadableStateFileTest,
                                    public ::testing::WithParamInterface<Unreadable> {};

// Reports past the 101st batch (a save), a status, a stop (another save): the file
// that could not be loaded is kept whole under a name that says why, the new file
// holds what was reported, and the log and the status name both.
TEST_P(UnreadableStateFileCaseTest, IsSetAsideAndNeverReplaced) {
  const Unreadable& u = GetParam();
  std::string why;
  if (!u.make(*this, StatePath(), why)) SKIP_OR_FAIL_UNDER_CI(why);
  StartServer();
  ProtocolClient a;
  Join(a);
  ASSERT_TRUE(WaitForText(Log(), "set aside as", 5000));
  const std::vector<std::string> aside = Named(std::string("Torvane.dat.") + u.reason + "-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(std::regex_match(fs::path(aside[0]).filename().string(),
                               std::regex(std::string("Torvane\\.dat\\.") + u.reason + "-[0-9]{8}-[0-9]{6}")))
      << aside[0];
  const std::string log = ReadWholeFile(Log());
  const size_t line = log.find("error: state file not loaded");
  ASSERT_NE(line, std::string::npos) << log;
  const std::string text = log.substr(line, log.find('\n', line) - line);
  EXPECT_NE(text.find(StatePath()), std::string::npos) << text;
  EXPECT_NE(text.find(aside[0]), std::string::npos) << text;

  const std::set<int64_t> reported = Report(a, service::TSKD_APB_Server::kSaveEveryBatches + 1);
  const json s = Status();
  ASSERT_TRUE(s.contains("state_file")) << s.dump(2);
  EXPECT_EQ(s["state_file"]["path"], StatePath());
  ASSERT_TRUE(s["state_file"]["set_aside"].is_object()) << s.dump(2);
  EXPECT_EQ(s["state_file"]["set_aside"]["as"], aside[0]);
  EXPECT_FALSE(s["state_file"]["set_aside"]["why"].get<std::string>().empty());
  const std::string statusText = Admin({"status"});
  EXPECT_NE(statusText.find("STATE FILE SET ASIDE: " + StatePath()), std::string::npos) << statusText;
  EXPECT_NE(statusText.find(aside[0]), std::string::npos) << statusText;
  ASSERT_NO_FATAL_FAILURE(Stop());

  u.check(aside[0]);
  std::set<int64_t> saved;
  for (const Record& r : RecordsOfState(ReadWholeFile(StatePath()))) saved.insert(r.key);
  EXPECT_EQ(saved, reported);
  EXPECT_EQ(Named("Torvane.dat.").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, UnreadableStateFileCaseTest,
    ::testing::Values(
        // As apb-admin state-build run as root used to leave it for the service's own user.
        Unreadable{"NoReadPermission", "unreadable",
                   [](UnreadableStateFileTest& fixture, const std::string& path, std::string& why) {
                     WriteWholeFile(path, ThousandRecords());
                     if (::geteuid() != 0) return ::chmod(path.c_str(), 0) == 0;
                     // Root reads whatever the mode says: the server runs as nobody in a
                     // folder of its own, the file stays root's with mode 0600.
                     if (!fixture.CanRunAsNobody(why)) return false;
                     if (::chown(fixture.stateDir.c_str(), StateFolderServerTest::kNobody,
                                 StateFolderServerTest::kNobody) != 0) {
                       why = std::string("cannot hand the state folder to nobody: ") + std::strerror(errno);
                       return false;
                     }
                     return ::chmod(path.c_str(), 0600) == 0;
                   },
                   [](const std::string& aside) {
                     ::chmod(aside.c_str(), 0600);
                     EXPECT_EQ(ReadWholeFile(aside), ThousandRecords());
                   }},
        Unreadable{"FolderInItsPlace", "unreadable",
                   [](UnreadableStateFileTest&, const std::string& path, std::string&) {
                     if (::mkdir(path.c_str(), 0700) != 0) return false;
                     WriteWholeFile(path + "/inside", "kept");
                     return true;
                   },
                   [](const std::string& aside) { EXPECT_EQ(ReadWholeFile(aside + "/inside"), "kept"); }},
        Unreadable{"TooLargeForMemory", "too-large",
                   [](UnreadableStateFileTest&, const std::string& path, std::string& why) {
                     const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                     if (fd < 0) return false;
                     const off_t size = static_cast<off_t>(kHugeRecords * 13);
                     const bool made = ::ftruncate(fd, size) == 0 &&
                                       ::pwrite(fd, kHugeFirst.data(), 13, 0) == 13 &&
                                       ::pwrite(fd, kHugeLast.data(), 13, size - 13) == 13;
                     ::close(fd);
                     if (!made) why = "this file system takes no sparse file of 13 TiB";
                     return made;
                   },
                   [](const std::string& aside) {
                     struct stat st = {};
                     ASSERT_EQ(::stat(aside.c_str(), &st), 0);
                     EXPECT_EQ(static_cast<uint64_t>(st.st_size), kHugeRecords * 13);
                     const int fd = ::open(aside.c_str(), O_RDONLY);
                     ASSERT_GE(fd, 0);
                     char first[13] = {}, last[13] = {};
                     EXPECT_EQ(::pread(fd, first, 13, 0), 13);
                     EXPECT_EQ(::pread(fd, last, 13, st.st_size - 13), 13);
                     ::close(fd);
                     EXPECT_EQ(std::string(first, 13), kHugeFirst);
                     EXPECT_EQ(std::string(last, 13), kHugeLast);
                   }}),
    [](const auto& param) { return std::string(param.param.name); });

// A file the server's user may neither read nor rename (root's, mode 0600, in a
// sticky folder like /tmp): the server does not configure (no listener, so no batch
// and no save), says why in the log once and in the status, and tries again at every
// pass; once the file is made readable, it loads it whole.
TEST_F(UnreadableStateFileTest, NeitherReadableNorMovableKeepsTheServerUnconfiguredUntilFixed) {
  std::string why;
  if (::geteuid() != 0) SKIP_OR_FAIL_UNDER_CI("needs root to make a file the server may not rename");
  if (!CanRunAsNobody(why)) SKIP_OR_FAIL_UNDER_CI(why);
  ASSERT_EQ(::chmod(stateDir.c_str(), 01777), 0);
  const std::string before = ThousandRecords();
  WriteWholeFile(StatePath(), before);
  ASSERT_EQ(::chmod(StatePath().c_str(), 0600), 0);
  StartServer();
  ASSERT_TRUE(WaitForText(Log(), "cannot be set aside", 10000));
  const json s = Status();
  EXPECT_FALSE(s["configured"].get<bool>()) << s.dump(2);
  EXPECT_NE(s["waiting_for"].get<std::string>().find("cannot be set aside"), std::string::npos) << s.dump(2);
  ProtocolClient a;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // several passes of the gate
  EXPECT_EQ(CountInFile(Log(), "listening on port"), 0u)
      << "the server listens with a register that would replace the file";
  EXPECT_EQ(CountInFile(Log(), "cannot be set aside"), 1u);
  EXPECT_EQ(ReadWholeFile(StatePath()), before);

  // Readable first, still root's and so not movable: a pass that found the file
  // unreadable a moment before cannot set it aside in the same pass and start empty.
  // Then the server's own, so that its saves may replace it.
  ASSERT_EQ(::chmod(StatePath().c_str(), 0644), 0);
  ASSERT_TRUE(WaitForText(Log(), "state file loaded: 1000 records", 10000));
  ASSERT_EQ(::chown(StatePath().c_str(), kNobody, kNobody), 0);
  Join(a);
  Report(a, 1);
  ASSERT_NO_FATAL_FAILURE(Stop());
  EXPECT_EQ(RecordsOfState(ReadWholeFile(StatePath())).size(), 1001u);
  EXPECT_TRUE(Named("Torvane.dat.").empty());
}

}  // namespace
