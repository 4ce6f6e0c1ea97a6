// What the service manager and an operator rely on, run as real harness processes:
// one server per state folder, and the watchdog pings of the supervision loop.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "FbTestEnv.h"
#include "ProtocolClient.h"
#include "SilentNetwork.h"
#include "apb/Journal.h"
#include "common/Scramble.h"

namespace {

using apb::LineList;
using namespace testing_support;
using Clock = std::chrono::steady_clock;

class StateFolderLockTest : public ::testing::Test {
 protected:
  TempDir dir;
  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "first:\n"
                << ReadWholeFile(dir.File("first.log")) << "second:\n"
                << ReadWholeFile(dir.File("second.log"));
    }
  }
};

// A second server on the same folder refuses to start, naming the holder, and leaves
// the first one serving; once the first has ended, the folder is free again.
TEST_F(StateFolderLockTest, ASecondServerOnTheSameFolderRefusesToStart) {
  uint16_t port = 0;
  ChildProcess first;
  ASSERT_TRUE(first.Start(APB_HARNESS_PATH, {"--port", "0", "--state-dir", dir.Path()}, {}, "",
                          dir.File("first.log")));
  ASSERT_TRUE(TakeListeningPort(dir.File("first.log"), port)) << "the first server does not listen";
  ProtocolClient a;
  ASSERT_TRUE(a.Join(port));
  EXPECT_EQ(ReadWholeFile(dir.File("apb-server.lock")), std::to_string(first.Pid()) + "\n");

  ChildProcess second;
  ASSERT_TRUE(second.Start(APB_HARNESS_PATH, {"--port", "0", "--state-dir", dir.Path()}, {}, "",
                           dir.File("second.log")));
  int status = -1;
  ASSERT_TRUE(second.Wait(10000, status));
  EXPECT_NE(status, 0);
  const std::string log = ReadWholeFile(dir.File("second.log"));
  EXPECT_EQ(log.find("listening on port"), std::string::npos) << log;
  EXPECT_NE(log.find("pid " + std::to_string(first.Pid())), std::string::npos) << log;
  EXPECT_NE(log.find(dir.File("apb-server.lock")), std::string::npos) << log;

  // The first still serves: a report is merged and passed on, and the lock file
  // still names it.
  ProtocolClient b;
  ASSERT_TRUE(b.Join(port));
  ASSERT_TRUE(a.Send(BatchMessage(1, {{42, 1000, 1}})));
  LineList answer;
  ASSERT_TRUE(a.Read(answer, 5000));
  EXPECT_EQ(answer.front(), "ANSWER");
  LineList batch;
  ASSERT_TRUE(b.ReadBatch(batch, 5000));
  EXPECT_EQ(RecordsOf(batch), (std::vector<Record>{{42, 1000, 1}}));
  EXPECT_EQ(ReadWholeFile(dir.File("apb-server.lock")), std::to_string(first.Pid()) + "\n");

  // A server killed outright leaves the lock file behind but not the lock.
  first.Signal(SIGKILL);
  ASSERT_TRUE(first.Wait(10000, status));
  ChildProcess third;
  uint16_t thirdPort = 0;
  ASSERT_TRUE(third.Start(APB_HARNESS_PATH, {"--port", "0", "--state-dir", dir.Path()}, {}, "",
                          dir.File("third.log")));
  ASSERT_TRUE(TakeListeningPort(dir.File("third.log"), thirdPort)) << ReadWholeFile(dir.File("third.log"));
  ProtocolClient c;
  EXPECT_TRUE(c.Join(thirdPort)) << ReadWholeFile(dir.File("third.log"));
  third.Signal(SIGTERM);
  ASSERT_TRUE(third.Wait(10000, status));
  EXPECT_EQ(status, 0);
}

// A datagram socket standing in for systemd's notify socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd_ < 0 || path.size() >= sizeof addr.sun_path) return;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Bound() const { return bound_; }
  // The datagrams that arrive within ms, each as one string.
  std::vector<std::string> Collect(int ms) {
    std::vector<std::string> got;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - Clock::now()).count();
      if (left <= 0) return got;
      timeval tv{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) got.emplace_back(buf, static_cast<size_t>(n));
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

size_t Pings(const std::vector<std::string>& datagrams) {
  size_t n = 0;
  for (const auto& d : datagrams) n += d.find("WATCHDOG=1") != std::string::npos ? 1 : 0;
  return n;
}

// With a 400 ms watchdog the loop (a pass every 50 ms) pings about every 200 ms;
// a worker hung inside a tick sends none until it moves again. Without
// WATCHDOG_USEC nothing is pinged.
TEST(WatchdogTest, TheLoopPingsAtHalfTheIntervalAndStopsWhenTheWorkerHangs) {
  TempDir dir;
  NotifySocket notify(dir.File("notify"));
  ASSERT_TRUE(notify.Bound());
  const std::string stall = dir.File("stall");
  ChildProcess server;
  ASSERT_TRUE(server.Start(APB_HARNESS_PATH,
                           {"--port", "0", "--state-dir", dir.Path(), "--unconfigured", "--period-ms", "50",
                            "--stall-file", stall},
                           {"NOTIFY_SOCKET=" + dir.File("notify"), "WATCHDOG_USEC=400000"}, "",
                           dir.File("server.log")));
  notify.Collect(500);  // start-up reports and the first pings
  const size_t running = Pings(notify.Collect(2000));
  // 2000 ms / 200 ms = 10; generous bounds for a loaded machine, but far from one
  // ping per 50 ms pass (40) and from none.
  EXPECT_GE(running, 4u) << ReadWholeFile(dir.File("server.log"));
  EXPECT_LE(running, 14u);

  WriteWholeFile(stall, "");
  notify.Collect(300);  // a ping sent just before the worker reached the stall
  EXPECT_EQ(Pings(notify.Collect(1500)), 0u);

  ::unlink(stall.c_str());
  EXPECT_GE(Pings(notify.Collect(1500)), 2u);
  server.Signal(SIGTERM);
  int status = -1;
  ASSERT_TRUE(server.Wait(10000, status));
  EXPECT_EQ(status, 0);
}

// The journal is replayed inside one pass of the gate, before the loop's first ping.
// A long replay (here every read of the journal slowed down) pings as it moves on,
// so the service manager does not take the start for a hang and kill it.
TEST(WatchdogTest, ALongJournalReplayAtTheStartKeepsPinging) {
  TempDir dir;
  constexpr int kEntries = 30;
  {
    apb::Journal journal(dir.File("Torvane.jnl"), apb::JournalPolicy::Sync);
    std::string error;
    ASSERT_TRUE(journal.Open(error)) << error;
    for (int i = 0; i < kEntries; ++i) {
      apb::TAPBInfoItem record;
      record.Key = 1000 + i;
      record.Stamp = 5;
      ASSERT_TRUE(journal.Append(std::vector<apb::TAPBInfoItem>{record}, error)) << error;
    }
  }
  NotifySocket notify(dir.File("notify"));
  ASSERT_TRUE(notify.Bound());
  ChildProcess server;
  // Two reads per entry, 60 ms each: about 3.6 s of replay.
  ASSERT_TRUE(server.Start(
      APB_HARNESS_PATH,
      {"--port", "0", "--state-dir", dir.Path(), "--period-ms", "50", "--slow-journal-reads-ms", "60"},
      {"NOTIFY_SOCKET=" + dir.File("notify"), "WATCHDOG_USEC=400000"}, "", dir.File("server.log")));
  const size_t pings = Pings(notify.Collect(2500));
  const std::string log = ReadWholeFile(dir.File("server.log"));
  ASSERT_EQ(log.find("journal replayed"), std::string::npos)
      << "the replay was over too soon to show anything";
  // About one per 200 ms; none at all while the gate held the loop.
  EXPECT_GE(pings, 4u) << log;
  // One line says what was replayed, what was skipped and how long it took. The
  // notifications are taken meanwhile: the socket queues only a few (net.unix.
  // max_dgram_qlen), and a full queue would hold the server's next one, and its stop.
  const std::string replayed = "journal replayed: 30 entries, 30 records, 0 bytes discarded (took ";
  for (int i = 0; i < 150 && !WaitForText(dir.File("server.log"), replayed, 0); ++i) notify.Collect(200);
  EXPECT_TRUE(WaitForText(dir.File("server.log"), replayed, 0)) << ReadWholeFile(dir.File("server.log"));
  server.Signal(SIGTERM);
  int status = -1;
  ASSERT_TRUE(server.Wait(10000, status));
  EXPECT_EQ(status, 0);
}

// The installation database's server is off (its packets dropped, in a network the
// test makes): the gate's login gives up within its bound, logs the unreachable
// database and shows it in the status; the watchdog is pinged all the while, and a
// stop during the wait ends the service at once.
TEST(WatchdogTest, AGateWaitingForASilentDatabaseKeepsPingingAndStopsPromptly) {
  if (!dbtest::ClientLibraryPresent()) GTEST_SKIP() << dbtest::NoClientLibraryReason();
  TempDir dir;
  WriteWholeFile(dir.File("VTR.ini"), std::string("[VTR]\r\nLocation=") + kSilentAddress +
                                          "\r\nPath=/srv/db/installation.fdb\r\nPROTOCOL=TCP\r\n[LN]\r\nL=" +
                                          common::EncodeText("SYSDBA") + "\r\nP=" + common::EncodeText("x") +
                                          "\r\n");
  NotifySocket notify(dir.File("notify"));
  ASSERT_TRUE(notify.Bound());
  const std::string unreachable = std::string("installation database unreachable (no answer from ") +
                                  kSilentAddress + ":3050 within 10 s)";
  const std::string why = RunInSilentNetwork([&] {
    ChildProcess server;  // started from this thread: in the silent network
    ASSERT_TRUE(
        server.Start(APB_HARNESS_PATH, {"--real-gate", "--port", "0", "--state-dir", dir.Path()},
                     {"NOTIFY_SOCKET=" + dir.File("notify"), "WATCHDOG_USEC=4000000",
                      "APB_SYSTEM_DIR=" + dir.Path(), "APB_COMPUTER_NAME=SILENTGATE", "APB_ADMIN_PASSWORD=x"},
                     "", dir.File("server.log")));
    // The datagrams with the time each came.
    std::vector<std::pair<Clock::time_point, std::string>> datagrams;
    const auto collect = [&](int ms) {
      for (std::string& d : notify.Collect(ms)) datagrams.emplace_back(Clock::now(), std::move(d));
    };
    // The first pass: a tick, then 10 s of probe. Without the bound the login held the
    // worker for the system's SYN retries (over two minutes here), without a ping.
    const auto start = Clock::now();
    while (CountInFile(dir.File("server.log"), unreachable) == 0 &&
           Clock::now() - start < std::chrono::seconds(25)) {
      collect(100);
    }
    const auto logged = Clock::now();
    ASSERT_GT(CountInFile(dir.File("server.log"), unreachable), 0u) << ReadWholeFile(dir.File("server.log"));
    // Then the gate's pause of 4000 ms and into the next pass's probe.
    while (Clock::now() - logged < std::chrono::seconds(6)) collect(100);
    const std::string log = ReadWholeFile(dir.File("server.log"));
    // A ping at least every half interval (2 s), so never a gap of the whole interval:
    // the probe pings as it waits, and so does the pause after it.
    std::vector<Clock::time_point> pings;
    for (const auto& [at, d] : datagrams) {
      if (d.find("WATCHDOG=1") != std::string::npos) pings.push_back(at);
    }
    ASSERT_GE(pings.size(), 5u) << log;
    for (size_t i = 1; i < pings.size(); ++i) {
      EXPECT_LT(pings[i] - pings[i - 1], std::chrono::seconds(4))
          << "between pings " << i - 1 << " and " << i;
    }
    // The status says it as the line is logged, not only after the pause.
    const std::string waiting =
        "running, waiting for the installation database (unreachable: no answer from ";
    const auto shown = std::find_if(datagrams.begin(), datagrams.end(), [&](const auto& d) {
      return d.second.find("STATUS=") != std::string::npos && d.second.find(waiting) != std::string::npos;
    });
    ASSERT_NE(shown, datagrams.end()) << log;
    EXPECT_LT(shown->first - logged, std::chrono::seconds(2));
    // Now inside the next pass's wait: a stop ends it within a fraction of a second.
    const auto stopAt = Clock::now();
    server.Signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(server.Wait(20000, status)) << ReadWholeFile(dir.File("server.log"));
    EXPECT_EQ(status, 0);
    EXPECT_LT(Clock::now() - stopAt, std::chrono::seconds(5));
    std::cerr << "unreachable logged after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(logged - start).count()
              << " ms; stopped in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopAt).count()
              << " ms\n";
  });
  if (!why.empty()) GTEST_SKIP() << why;
}

TEST(WatchdogTest, NoPingsWithoutAWatchdogInterval) {
  TempDir dir;
  NotifySocket notify(dir.File("notify"));
  ASSERT_TRUE(notify.Bound());
  ChildProcess server;
  ASSERT_TRUE(server.Start(APB_HARNESS_PATH,
                           {"--port", "0", "--state-dir", dir.Path(), "--unconfigured", "--period-ms", "50"},
                           {"NOTIFY_SOCKET=" + dir.File("notify")}, "", dir.File("server.log")));
  const std::vector<std::string> got = notify.Collect(1500);
  EXPECT_EQ(Pings(got), 0u);
  bool ready = false;
  for (const auto& d : got) ready = ready || d.find("READY=1") != std::string::npos;
  EXPECT_TRUE(ready) << "the notify socket received nothing";
  server.Signal(SIGTERM);
  int status = -1;
  ASSERT_TRUE(server.Wait(10000, status));
}

}  // namespace

namespace {

// Waits (at most ms) for a status report to the notify socket that holds `text`;
// every STATUS= line seen goes to `seen`.
bool WaitForStatus(NotifySocket& notify, const std::string& text, int ms, std::string& seen) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    for (const std::string& d : notify.Collect(100)) {
      const size_t at = d.find("STATUS=");
      if (at == std::string::npos) continue;
      const std::string line = d.substr(at, d.find('\n', at) - at);
      seen += line + "\n";
      if (line.find(text) != std::string::npos) return true;
    }
  }
  return false;
}

// The service manager's status line (systemctl status) says what an unconfigured
// server waits for, and once configured whom it serves, as that changes.
TEST(ServiceStatusLineTest, SaysWhatTheServerWaitsForAndWhomItServes) {
  TempDir dir;
  NotifySocket notify(dir.File("notify"));
  ASSERT_TRUE(notify.Bound());
  std::string seen;
  int status = -1;
  {
    ChildProcess server;
    ASSERT_TRUE(server.Start(
        APB_HARNESS_PATH, {"--port", "0", "--state-dir", dir.Path(), "--unconfigured", "--period-ms", "50"},
        {"NOTIFY_SOCKET=" + dir.File("notify")}, "", dir.File("unconfigured.log")));
    EXPECT_TRUE(WaitForStatus(notify, ": running, waiting for a designated computer", 5000, seen)) << seen;
    server.Signal(SIGTERM);
    ASSERT_TRUE(server.Wait(10000, status));
  }
  ChildProcess server;
  ASSERT_TRUE(server.Start(APB_HARNESS_PATH, {"--port", "0", "--state-dir", dir.Path(), "--period-ms", "50"},
                           {"NOTIFY_SOCKET=" + dir.File("notify")}, "", dir.File("configured.log")));
  uint16_t port = 0;
  ASSERT_TRUE(TakeListeningPort(dir.File("configured.log"), port));
  const std::string onPort = " on port " + std::to_string(port);
  EXPECT_TRUE(WaitForStatus(notify, ": running, serving 0 clients" + onPort, 5000, seen)) << seen;
  {
    ProtocolClient a;
    ProtocolClient b;
    ASSERT_TRUE(a.Join(port));
    EXPECT_TRUE(WaitForStatus(notify, "serving 1 client" + onPort, 5000, seen)) << seen;
    ASSERT_TRUE(b.Join(port));
    EXPECT_TRUE(WaitForStatus(notify, "serving 2 clients" + onPort, 5000, seen)) << seen;
  }
  EXPECT_TRUE(WaitForStatus(notify, "serving 0 clients" + onPort, 5000, seen)) << seen;
  // The status is reported when it changes, not on every pass of the loop.
  size_t reports = 0;
  for (const std::string& d : notify.Collect(1000)) reports += d.find("STATUS=") != std::string::npos ? 1 : 0;
  EXPECT_EQ(reports, 0u);
  server.Signal(SIGTERM);
  ASSERT_TRUE(server.Wait(10000, status));
  EXPECT_EQ(status, 0);
}

}  // namespace
