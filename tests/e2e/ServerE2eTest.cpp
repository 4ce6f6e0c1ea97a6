// The whole server as an installation runs it: the real apb-server binary, configured
// from its own demo database on the test Firebird server, served through the real
// apb-client and inspected with apb-admin.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "ChildProcess.h"
#include "Installation.h"
#include "LoopbackClient.h"
#include "ProtocolClient.h"
#include "TcpForwarder.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testing_support::ChildProcess;
using testing_support::ReadWholeFile;
using testing_support::TcpForwarder;
using testing_support::WriteWholeFile;

constexpr uint16_t kFirebirdPort = 3050;

std::string Address(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// apb-client watch in the background, its output in a file of the installation.
class Watcher {
 public:
  Watcher(const Installation& inst, uint16_t port) {
    static int counter = 0;
    out_ = inst.File("watch-" + std::to_string(counter++) + ".out");
    started_ = process_.Start(APB_CLIENT_PATH, {"watch", Address(port), "--count", "1", "--timeout", "60"},
                              {}, out_, out_ + ".err");
  }
  // The time message arrives once the server has taken up the connection: from then
  // on every change reaches this watcher.
  bool WaitConnected(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (started_ && std::chrono::steady_clock::now() < deadline) {
      if (ReadWholeFile(out_).find("TIMESET ") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Waits for the end (the first batch of records ends it); the exit status or -1.
  int Finish(int timeoutMs) {
    int status = -1;
    return process_.Wait(timeoutMs, status) ? status : -1;
  }
  std::vector<std::string> Records() const {
    std::vector<std::string> records;
    const std::string text = ReadWholeFile(out_);
    for (size_t at = text.find("RECORD "); at != std::string::npos; at = text.find("RECORD ", at + 1)) {
      records.push_back(text.substr(at + 7, text.find('\n', at) - at - 7));
    }
    return records;
  }
  std::string Output() const { return ReadWholeFile(out_) + ReadWholeFile(out_ + ".err"); }

 private:
  std::string out_;
  ChildProcess process_;
  bool started_ = false;
};

class ServerE2eTest : public ::testing::Test {
 protected:
  void SetUp() override { APB_REQUIRE_TARGET(inst_.Target()); }

  // No secret of the installation in anything a program printed. The server's logs
  // accompany a failure.
  void TearDown() override {
    if (HasFailure() || std::getenv("APB_E2E_SHOW_LOGS") != nullptr) std::cerr << inst_.AllLogs();
    for (const auto& entry : fs::recursive_directory_iterator(inst_.Dir())) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".log" && ext != ".out" && ext != ".err")) continue;
      const std::string text = ReadWholeFile(entry.path().string());
      for (const std::string& secret : inst_.Secrets()) {
        EXPECT_EQ(text.find(secret), std::string::npos) << "a secret appears in " << entry.path();
      }
    }
  }

  void MakeDatabase(const std::vector<std::string>& args) {
    std::string output;
    ASSERT_TRUE(inst_.CreateDatabase(args, output)) << output;
  }
  // The forwarder reaches the Firebird server on this machine only.
  void RequireLocalServer() {
    if (inst_.Target().host != "127.0.0.1" && inst_.Target().host != "localhost") {
      GTEST_SKIP() << "the forwarder needs the test Firebird server on 127.0.0.1:3050";
    }
  }
  ToolResult Client(const std::vector<std::string>& args) {
    return RunProgram(APB_CLIENT_PATH, args, inst_.Dir());
  }
  ToolResult StateDump() {
    return RunProgram(APB_ADMIN_PATH, {"state-dump", inst_.StateFile()}, inst_.Dir());
  }

  Installation inst_;
};

// The port is given in hexadecimal as 0x10000: its low 16 bits, 0, let the system pick
// a free port, which the server names in its log, and each run may get another.
TEST_F(ServerE2eTest, TwoClientsOnTheHexPortAndTheRegisterAcrossARestart) {
  MakeDatabase({"--comp", kComputerNameUpper, "--port", "0x10000"});
  inst_.WriteVtrIni(inst_.Target().host);
  inst_.UseCredentialsDirectory();

  ASSERT_TRUE(inst_.StartServer());
  uint16_t port = inst_.ListeningPort(30000);
  ASSERT_NE(port, 0) << inst_.Log();
  EXPECT_NE(inst_.Log().find("configured: designated computer E2E-NODE, port 0 (setting TorvanePort 65536 is "
                             "outside 1..65535; its low 16 bits are used)"),
            std::string::npos)
      << inst_.Log();

  // A record reported by one client reaches the other.
  {
    Watcher other(inst_, port);
    ASSERT_TRUE(other.WaitConnected(15000)) << other.Output();
    const ToolResult sent = Client({"send", Address(port), "42,100,7"});
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(sent.out, "ANSWER 1 0\n");
    EXPECT_EQ(other.Finish(30000), 0) << other.Output();
    EXPECT_EQ(other.Records(), std::vector<std::string>{"42,100,7"}) << other.Output();
  }

  // A stop saves the register.
  EXPECT_EQ(inst_.StopServer(SIGTERM), 0) << inst_.Log();
  ToolResult dump = StateDump();
  EXPECT_EQ(dump.status, 0) << dump.err;
  EXPECT_EQ(dump.out, "42,100,7\n");

  // After a restart an older stamp of a saved key is acknowledged and goes nowhere;
  // a later one reaches the other client (the watcher ends at its first batch).
  ASSERT_TRUE(inst_.StartServer());
  port = inst_.ListeningPort(30000);
  ASSERT_NE(port, 0) << inst_.Log();
  EXPECT_NE(inst_.Log().find("state file loaded: 1 records"), std::string::npos) << inst_.Log();
  {
    Watcher other(inst_, port);
    ASSERT_TRUE(other.WaitConnected(15000)) << other.Output();
    const ToolResult older = Client({"send", Address(port), "42,99,1"});
    EXPECT_EQ(older.status, 0) << older.err;
    EXPECT_EQ(older.out, "ANSWER 1 0\n");
    const ToolResult later = Client({"send", Address(port), "--id", "2", "42,101,2"});
    EXPECT_EQ(later.status, 0) << later.err;
    EXPECT_EQ(later.out, "ANSWER 2 0\n");
    EXPECT_EQ(other.Finish(30000), 0) << other.Output();
    EXPECT_EQ(other.Records(), std::vector<std::string>{"42,101,2"}) << other.Output();
  }
  EXPECT_EQ(inst_.StopServer(SIGTERM), 0) << inst_.Log();
  dump = StateDump();
  EXPECT_EQ(dump.out, "42,101,2\n") << dump.err;

  // The log says each thing once, not once per tick.
  const std::string log = inst_.Log();
  for (const char* line : {"configured: designated computer", "listening on port", "state file loaded"}) {
    EXPECT_EQ(CountOf(log, line), 1u) << line << "\n" << log;
  }
}

// Without "TorvanePort" the server takes port 1250. The check reads the server's own
// report and never opens port 1250: the first login is held at the forwarder until
// the stop has been posted, so the pass that configures the service is also its last.
TEST_F(ServerE2eTest, AbsentPortSettingMeansPort1250) {
  RequireLocalServer();
  MakeDatabase({"--comp", kComputerNameUpper});
  TcpForwarder forwarder(kFirebirdPort, TcpForwarder::Mode::Hold);
  ASSERT_TRUE(forwarder.Bound());
  ASSERT_TRUE(forwarder.Listening());
  inst_.WriteVtrIni("127.0.0.1/" + std::to_string(forwarder.Port()));

  ASSERT_TRUE(inst_.StartServer());
  ASSERT_TRUE(forwarder.WaitAccepted(1, 30000)) << inst_.Log();
  inst_.Server().Signal(SIGTERM);
  // The control thread posts the stop at once; give it ample time before the login goes on.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  forwarder.SetMode(TcpForwarder::Mode::Forward);  // the held login goes on
  int status = -1;
  ASSERT_TRUE(inst_.Server().Wait(60000, status)) << inst_.Log();
  EXPECT_EQ(status, 0);
  const std::string log = inst_.Log();
  EXPECT_NE(log.find("configured: designated computer E2E-NODE, port 1250"), std::string::npos) << log;
  EXPECT_EQ(log.find("listening on port"), std::string::npos) << log;
}

TEST_F(ServerE2eTest, DatabaseUnreachableAtStartThenReachable) {
  RequireLocalServer();
  MakeDatabase({"--comp", kComputerNameUpper, "--port", "0"});  // the system picks the port
  TcpForwarder forwarder(kFirebirdPort, TcpForwarder::Mode::Forward,
                         TcpForwarder::Start::Refusing);  // refuses connections until it listens
  ASSERT_TRUE(forwarder.Bound());
  inst_.WriteVtrIni("127.0.0.1/" + std::to_string(forwarder.Port()));

  ASSERT_TRUE(inst_.StartServer());
  ASSERT_TRUE(inst_.WaitForLog("installation database unreachable", 30000)) << inst_.Log();
  // Attempts follow about every five seconds: let at least one more fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(6500));
  EXPECT_EQ(testing_support::ListeningTcpPorts(inst_.Server().Pid()), std::vector<uint16_t>{})
      << "listening before it is configured";
  EXPECT_EQ(CountOf(inst_.Log(), "installation database unreachable"), 1u) << inst_.Log();

  ASSERT_TRUE(forwarder.Listen());
  const auto reachable = std::chrono::steady_clock::now();
  const uint16_t port = inst_.ListeningPort(30000);
  ASSERT_NE(port, 0) << inst_.Log();
  EXPECT_EQ(testing_support::ListeningTcpPorts(inst_.Server().Pid()), std::vector<uint16_t>{port});
  // About ten seconds at most; the bound is generous for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - reachable, std::chrono::seconds(25));
  const ToolResult sent = Client({"send", Address(port), "5,6,7"});
  EXPECT_EQ(sent.status, 0) << sent.err;

  EXPECT_EQ(inst_.StopServer(SIGTERM), 0);
  const std::string log = inst_.Log();
  EXPECT_EQ(CountOf(log, "installation database unreachable"), 1u) << log;
  EXPECT_EQ(CountOf(log, "installation database reachable again"), 1u) << log;
  EXPECT_EQ(CountOf(log, "configured: designated computer"), 1u) << log;
  // In the order it happened: the database came back, then the state file was read.
  EXPECT_LT(log.find("reachable again"), log.find("no state file")) << log;
}

// Only the computer named by "TorvaneComp", stored upper-cased, runs the server;
// anywhere else it says so, ends with status 0 and leaves the state file alone.
TEST_F(ServerE2eTest, DesignatedComputerDecidesWhetherTheServerRuns) {
  MakeDatabase({"--comp", kComputerNameUpper});
  inst_.WriteVtrIni(inst_.Target().host);
  const std::string state = testing_support::StateBytes({{7, 70, 1}});
  struct Case {
    std::string stored;
    bool runs;
  };
  const std::vector<Case> cases = {
      {kComputerNameUpper, true},
      {std::string("  ") + kComputerNameUpper + "  ", true},
      {"e2e-node", false},
      {"OTHER-PC", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("TorvaneComp \"" + c.stored + "\"");
    inst_.SetSetting("ANTIPASSBACK", "TorvaneComp", c.stored);
    inst_.SetSetting("ANTIPASSBACK", "TorvanePort", "0");  // the system picks the port
    WriteWholeFile(inst_.StateFile(), state);
    const timespec anHourAgo[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, inst_.StateFile().c_str(), anHourAgo, 0), 0);
    struct stat before = {};
    ASSERT_EQ(::stat(inst_.StateFile().c_str(), &before), 0);

    ASSERT_TRUE(inst_.StartServer());
    if (c.runs) {
      ASSERT_NE(inst_.ListeningPort(30000), 0) << inst_.Log();
      EXPECT_NE(inst_.Log().find("state file loaded: 1 records"), std::string::npos) << inst_.Log();
      EXPECT_EQ(inst_.StopServer(SIGTERM), 0);
      EXPECT_EQ(StateDump().out, "7,70,1\n");
      continue;
    }
    int status = -1;
    ASSERT_TRUE(inst_.Server().Wait(60000, status)) << inst_.Log();
    EXPECT_EQ(status, 0);
    const std::string log = inst_.Log();
    EXPECT_EQ(CountOf(log, "another computer is designated"), 1u) << log;
    EXPECT_NE(log.find("TorvaneComp \"" + c.stored + "\", this computer \"E2E-NODE\""), std::string::npos)
        << log;
    EXPECT_EQ(log.find("listening"), std::string::npos) << log;
    EXPECT_EQ(log.find("state file"), std::string::npos) << log;
    struct stat after = {};
    ASSERT_EQ(::stat(inst_.StateFile().c_str(), &after), 0);
    EXPECT_EQ(ReadWholeFile(inst_.StateFile()), state);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
}

}  // namespace
}  // namespace e2e
