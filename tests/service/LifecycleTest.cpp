#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <iostream>
#include <set>
#include <thread>

#include "ChildProcess.h"
#include "ProtocolClient.h"
#include "service/ApbServer.h"

// Stop, shutdown, restart, kill and the listener's retries of the service module,
// run as a real harness process and driven with real signals.
namespace {

using apb::LineList;
using namespace testing_support;

class LifecycleTest : public ::testing::Test {
 protected:
  TempDir dir;
  // The system picks it at the first bind; a restart listens on it again.
  uint16_t port = 0;
  std::unique_ptr<ChildProcess> server;
  std::string StatePath() const { return dir.File("Torvane.dat"); }

  // Starts the harness on `port` and, when it is to listen, waits for that and sets
  // `port` to the port it listens on.
  void StartServer(std::vector<std::string> extra = {}, bool listens = true) {
    server = std::make_unique<ChildProcess>();
    std::vector<std::string> args{"--port", std::to_string(port), "--state-dir", dir.Path()};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(server->Start(APB_HARNESS_PATH, args, {}, "", dir.File("server.log")));
    if (listens) {
      ASSERT_TRUE(TakeListeningPort(dir.File("server.log"), port)) << "the server does not listen";
    }
  }
  // Sends the signal and returns the exit status.
  int StopServer(int sig = SIGTERM) {
    server->Signal(sig);
    int status = -1;
    EXPECT_TRUE(server->Wait(10000, status)) << "no exit after signal " << sig;
    return status;
  }
  void Join(ProtocolClient& c) {
    ASSERT_TRUE(c.Connect(port));
    LineList m;
    ASSERT_TRUE(c.Read(m, 5000));
    ASSERT_EQ(m.front(), "TIMESET");
  }
  void Report(ProtocolClient& c, uint32_t id, const std::vector<Record>& records) {
    ASSERT_TRUE(c.Send(BatchMessage(id, records)));
    LineList m;
    ASSERT_TRUE(c.Read(m, 5000));
    ASSERT_EQ(m, (LineList{"ANSWER", std::to_string(id), "0", m[3], "END"}));
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "server log:\n" << ReadWholeFile(dir.File("server.log"));
  }
};

// Register order: ascending key text, compared byte by byte.
std::vector<Record> InRegisterOrder(std::vector<Record> records) {
  std::sort(records.begin(), records.end(),
            [](const Record& x, const Record& y) { return std::to_string(x.key) < std::to_string(y.key); });
  return records;
}

struct StopCase {
  const char* name;
  int signal;
};

class StopSignalTest : public LifecycleTest, public ::testing::WithParamInterface<StopCase> {};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

// Records loaded from the file (negative keys and stamps included) and records
// reported over TCP are all in the file after a stop, and a restarted server holds
// them again: a stamp no later than the restored one is news to nobody.
TEST_P(StopSignalTest, StopSavesEveryRecordAndRestartRestoresThem) {
  const std::vector<Record> loaded = {
      {-1, -5, 3}, {INT64_MIN, INT32_MIN, 0}, {42, 7, 254}, {7, 1, 255}, {INT64_MAX, INT32_MAX, 9}};
  WriteWholeFile(StatePath(), StateBytes(loaded));
  StartServer();
  {
    ProtocolClient a;
    Join(a);
    Report(a, 1, {{1000, 1, 1}, {42, 8, 2}});
  }
  EXPECT_EQ(StopServer(GetParam().signal), 0);
  const std::vector<Record> expected = InRegisterOrder({{-1, -5, 3},
                                                        {INT64_MIN, INT32_MIN, 0},
                                                        {42, 8, 2},
                                                        {7, 1, 255},
                                                        {INT64_MAX, INT32_MAX, 9},
                                                        {1000, 1, 1}});
  ASSERT_EQ(RecordsOfState(ReadWholeFile(StatePath())), expected);

  StartServer();
  ProtocolClient a, b;
  Join(a);
  Join(b);
  Report(a, 2, {{42, 8, 5}, {1000, 0, 1}, {INT64_MAX, 5, 9}});
  EXPECT_TRUE(b.Silent(500)) << "the restarted register did not hold the records";
  Report(a, 3, {{1000, 2, 1}});
  LineList m;
  ASSERT_TRUE(b.ReadBatch(m, 5000, 0));
  EXPECT_EQ(RecordsOf(m), (std::vector<Record>{{1000, 2, 1}}));
  EXPECT_EQ(StopServer(GetParam().signal), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest,
                         ::testing::Values(StopCase{"Term", SIGTERM}, StopCase{"Int", SIGINT},
                                           StopCase{"PowerShutdown", SIGPWR}),
                         [](const auto& param) { return std::string(param.param.name); });

// A stop that finds nothing to save leaves the file exactly as it was.
TEST_F(LifecycleTest, StopWithNothingToSaveLeavesTheFileAlone) {
  struct Case {
    const char* name;
    std::string content;
    bool configured;
  };
  const std::vector<Case> cases = {
      {"unconfigured", StateBytes({{1, 1, 1}, {2, 2, 2}}), false},
      {"empty file", "", true},
      {"length not a multiple of 13", std::string(14, 'x'), true},
  };
  for (const auto& c : cases) {
    WriteWholeFile(StatePath(), c.content);
    struct stat before = {};
    ASSERT_EQ(::stat(StatePath().c_str(), &before), 0);
    if (c.configured) {
      StartServer();
    } else {
      StartServer({"--unconfigured"}, false);
    }
    if (c.configured) {
      ProtocolClient a;
      Join(a);  // configured and serving; nothing reported
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_EQ(StopServer(), 0) << c.name;
    struct stat after = {};
    ASSERT_EQ(::stat(StatePath().c_str(), &after), 0);
    EXPECT_EQ(ReadWholeFile(StatePath()), c.content) << c.name;
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name << ": the file was replaced";
    EXPECT_FALSE(FileExists(StatePath() + ".tmp")) << c.name;
  }
}

TEST_F(LifecycleTest, TheHundredAndFirstMergedBatchWritesTheFile) {
  constexpr int kQuiet = 100;  // the 101st merged batch writes the file
  StartServer();
  ProtocolClient a;
  Join(a);
  std::string burst;
  // Every merged batch counts, also one that changed nothing (the repeated key 1).
  for (int i = 1; i <= kQuiet; ++i) burst += BatchMessage(static_cast<uint32_t>(i), {{i % 2 ? 1 : i, 1, 1}});
  ASSERT_TRUE(a.Send(burst));
  LineList m;
  for (int i = 1; i <= kQuiet; ++i) ASSERT_TRUE(a.Read(m, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(FileExists(StatePath())) << "written after " << kQuiet << " batches";

  Report(a, 500, {{99999, 1, 1}});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!FileExists(StatePath()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto saved = RecordsOfState(ReadWholeFile(StatePath()));
  EXPECT_EQ(saved.size(), static_cast<size_t>(kQuiet / 2 + 2));
  EXPECT_NE(std::find(saved.begin(), saved.end(), Record{99999, 1, 1}), saved.end());
}

// Killed at any moment of a burst of saves, the server leaves a state file that is
// either the old or a new register: whole records, every record held before.
TEST_F(LifecycleTest, KillDuringABurstOfSavesLeavesALoadableFile) {
  std::vector<Record> base;
  for (int i = 0; i < 200000; ++i) base.push_back({5000000 + i, 1, 1});
  WriteWholeFile(StatePath(), StateBytes(base));
  int64_t nextKey = 1;
  // Kills 0..60 ms into the burst; then, while no save has yet replaced the file before
  // its kill (a slow build), later ones: the test means nothing unless saves happened.
  int changedRounds = 0;
  std::string previous = ReadWholeFile(StatePath());
  for (int delayMs = 0; delayMs <= 60 || (changedRounds == 0 && delayMs <= 5000);
       delayMs += delayMs < 60 ? 4 : delayMs) {
    StartServer({"--period-ms", "10"});
    ProtocolClient a;
    Join(a);
    std::string burst;
    for (int i = 0; i < 8 * 101; ++i)
      burst += BatchMessage(static_cast<uint32_t>(i + 1), {{nextKey++, 1, 1}});
    ASSERT_TRUE(a.Send(burst));
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    EXPECT_EQ(StopServer(SIGKILL), 128 + SIGKILL);
    const std::string bytes = ReadWholeFile(StatePath());
    ASSERT_EQ(bytes.size() % 13, 0u) << "after " << delayMs << " ms";
    if (bytes != previous) ++changedRounds;
    previous = bytes;
    const auto records = RecordsOfState(bytes);
    std::set<int64_t> keys;
    for (const auto& r : records) keys.insert(r.key);
    EXPECT_EQ(keys.size(), records.size()) << "a key twice";
    for (const auto& r : base)
      ASSERT_TRUE(keys.count(r.key)) << "lost key " << r.key << " after " << delayMs << " ms";
  }
  std::cout << changedRounds << " rounds ended with a new file\n";
  EXPECT_GT(changedRounds, 0) << "no save replaced the file before a kill: nothing was tested";
  // The last file loads: a restarted server knows every record of it.
  const auto final = RecordsOfState(ReadWholeFile(StatePath()));
  StartServer();
  ProtocolClient a, b;
  Join(a);
  Join(b);
  Report(a, 1, {final.front(), final.back()});
  EXPECT_TRUE(b.Silent(300));
  EXPECT_EQ(StopServer(), 0);
}

// A stop or shutdown while the gate pauses after a refused login (4000 ms) ends the
// pause: the process exits normally long before the pause would have run out.
TEST_F(LifecycleTest, StopDuringTheGatePauseEndsItAtOnce) {
  for (const int sig : {SIGTERM, SIGPWR}) {
    SCOPED_TRACE("signal " + std::to_string(sig));
    std::remove(dir.File("server.log").c_str());
    StartServer({"--login-refused"}, false);  // never configured, so never listening
    // Logged as the first pass gives up, right before its pause.
    ASSERT_TRUE(WaitForText(dir.File("server.log"), "refused the start-up login", 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(StopServer(sig), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(2000))
        << "the pause ran on";
  }
}

TEST_F(LifecycleTest, StartsListeningWithinASecondOfThePortBeingFreed) {
  const int blocker = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(blocker, 0);
  const int off = 0;
  ::setsockopt(blocker, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = 0;  // the system picks the port the server is then given
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t length = sizeof addr;
  ASSERT_EQ(::getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &length), 0);
  port = ntohs(addr.sin6_port);

  StartServer({"--period-ms", "1000"}, false);  // the real period
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_TRUE(server->Running()) << "the service must keep running while the port is taken";
  ::close(blocker);
  const auto freed = std::chrono::steady_clock::now();
  ProtocolClient c;
  ASSERT_TRUE(c.Connect(port, 5000));
  LineList m;
  ASSERT_TRUE(c.Read(m, 5000));
  EXPECT_EQ(m.front(), "TIMESET");
  // One period plus the tick; generous for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - freed, std::chrono::milliseconds(2500));
  // At the real period a batch is acknowledged within about one tick.
  const auto sent = std::chrono::steady_clock::now();
  Report(c, 1, {{1, 1, 1}});
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(2500));
  EXPECT_EQ(StopServer(), 0);
}

// At the real period the first pass runs as the service starts and the listener opens
// in the pass that configured it: a standby that takes over listens within a fraction
// of a second of its start, not two periods later, and serves its first client as
// before. In both dispatch modes, whose waits differ.
TEST_F(LifecycleTest, ListensAsSoonAsTheGateConfigures) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
  };
  const Case cases[] = {{"tick", {"APB_DISPATCH=tick"}}, {"immediate", {"APB_DISPATCH=immediate"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteWholeFile(StatePath(), StateBytes({{42, 7, 1}}));
    std::remove(dir.File("server.log").c_str());
    server = std::make_unique<ChildProcess>();
    const auto spawned = std::chrono::steady_clock::now();
    ASSERT_TRUE(server->Start(APB_HARNESS_PATH,
                              {"--port", "0", "--state-dir", dir.Path(), "--period-ms", "1000"}, c.env, "",
                              dir.File("server.log")));
    port = WaitForListeningPort(dir.File("server.log"), 10000);
    ASSERT_NE(port, 0) << "the server does not listen";
    // Two periods before; a few milliseconds of work now, generous for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - spawned, std::chrono::milliseconds(1500))
        << "the first pass waited for a period, or the listener for the next tick";
    ProtocolClient a;
    Join(a);
    Report(a, 1, {{42, 8, 1}});
    EXPECT_EQ(StopServer(), 0);
    ASSERT_EQ(RecordsOfState(ReadWholeFile(StatePath())), (std::vector<Record>{{42, 8, 1}}));
    port = 0;
  }
}

}  // namespace
