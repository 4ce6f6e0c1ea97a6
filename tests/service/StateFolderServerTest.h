// A fixture for tests of the state file against the real service in a harness
// process (APB_HARNESS_PATH): a state folder of its own (0700) in the test folder,
// the server started on a port the system picks, clients joined and batches
// reported, and the server's log shown when a test fails. Where permissions must hold
// for the server even when the tests run as root, it starts the harness as the user
// nobody (through setpriv).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ProtocolClient.h"

// A case that cannot be set up here is skipped, except under CI, where a skip would
// let the suite pass with the fault untested.
#define SKIP_OR_FAIL_UNDER_CI(why)                                                    \
  do {                                                                                \
    if (std::getenv("CI") != nullptr) FAIL() << (why) << " (CI is set: no skipping)"; \
    GTEST_SKIP() << (why);                                                            \
  } while (0)

namespace testing_support {

class StateFolderServerTest : public ::testing::Test {
 public:  // the cases' own set-up works through it
  static constexpr uid_t kNobody = 65534;

  TempDir dir;
  std::string stateDir = dir.File("state");
  // 0 until a start has been seen listening on the port the system picked; a restart
  // listens on it again.
  uint16_t port = 0;
  std::unique_ptr<ChildProcess> server;
  uint32_t nextId = 1;
  int64_t nextKey = 1000000;  // the next key Report reports
  // Set by RunAsNobody: the harness runs as nobody.
  bool unprivileged = false;
  // For nobody: a copy of the harness and of the sanitizers' suppression files in the
  // test folder, and the options naming those copies. The checkout may lie in a
  // folder nobody cannot enter (a clone in root's home or in a `mktemp -d` folder).
  std::string nobodyHarness;
  std::vector<std::string> nobodyEnv;

  void SetUp() override { ASSERT_EQ(::mkdir(stateDir.c_str(), 0700), 0); }
  void TearDown() override {
    if (HasFailure()) std::cerr << "server log:\n" << ReadWholeFile(Log()).substr(0, 20000);
  }
  std::string Log() const { return dir.File("server.log"); }
  std::string StatePath() const { return stateDir + "/Torvane.dat"; }

  // From now on the harness starts as nobody, from a copy in the test folder, which
  // gets `folderMode` (at least 0711: nobody must reach the copy and the state
  // folder). The state folder stays whose it is: a case hands it over when it needs
  // to. False, with the reason, when this system cannot.
  bool RunAsNobody(mode_t folderMode, std::string& why) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) {
      why = "no /usr/bin/setpriv to start the harness as an unprivileged user";
      return false;
    }
    if (::chmod(dir.Path().c_str(), folderMode) != 0) {
      why = std::string("cannot open the test folder to nobody: ") + std::strerror(errno);
      return false;
    }
    nobodyEnv.clear();
    nobodyHarness = CopyForAnotherUser(APB_HARNESS_PATH, dir.File("nobody"), nobodyEnv);
    if (nobodyHarness.empty()) {
      why = "cannot copy the harness where nobody can run it";
      return false;
    }
    unprivileged = true;
    return true;
  }
  // Once RunAsNobody has held: `program args` becomes setpriv running `copy` (a copy
  // of the program that nobody can reach) with `args` as nobody.
  void AsNobody(const std::string& copy, std::string& program, std::vector<std::string>& args) const {
    if (!unprivileged) return;
    args.insert(args.begin(), {"--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
                               "--clear-groups", "--", copy});
    program = "/usr/bin/setpriv";
  }
  // Starts the harness on `port` with the state folder, a 10 ms period and the
  // environment entries `env` ("NAME=value"); its log goes to Log(). With `listens`
  // it waits for the server to listen and sets `port`; without (a start that is not
  // to listen yet) Join takes the port.
  void StartServer(const std::vector<std::string>& env = {}, bool listens = true) {
    server = std::make_unique<ChildProcess>();
    std::string program = APB_HARNESS_PATH;
    std::vector<std::string> args{"--port", std::to_string(port), "--state-dir",
                                  stateDir, "--period-ms",        "10"};
    std::vector<std::string> childEnv = env;
    if (unprivileged) childEnv.insert(childEnv.end(), nobodyEnv.begin(), nobodyEnv.end());
    AsNobody(nobodyHarness, program, args);
    ASSERT_TRUE(server->Start(program, args, childEnv, "", Log()));
    if (listens) {
      ASSERT_TRUE(TakeListeningPort(Log(), port)) << "the server does not listen (on port " << port << ")";
    }
  }
  // Connects `c` and takes its "TIMESET".
  void Join(ProtocolClient& c) {
    if (port == 0) {
      ASSERT_TRUE(TakeListeningPort(Log(), port)) << "the server does not listen";
    }
    ASSERT_TRUE(c.Connect(port, 10000));
    apb::LineList m;
    ASSERT_TRUE(c.Read(m, 10000));
    ASSERT_EQ(m.front(), "TIMESET");
  }
  // Reports `batches` batches of one new key each and takes their acknowledgements;
  // returns the keys.
  std::set<int64_t> Report(ProtocolClient& c, int batches) {
    std::set<int64_t> keys;
    std::string why;
    EXPECT_TRUE(ReportNewKeys(c, batches, nextId, nextKey, keys, why)) << why;
    return keys;
  }
};

}  // namespace testing_support
