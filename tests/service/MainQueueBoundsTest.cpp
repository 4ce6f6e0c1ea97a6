#include "service/ApbServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "ChildProcess.h"
#include "HarnessServerTest.h"
#include "ProtocolClient.h"

// The bounds on what clients may hold of the server, against the real service in a
// harness process over loopback TCP: records left unacknowledged for too long, all
// send queues together past their budget, and too many connections from one
// address. Clients that take what they are sent are never touched.
namespace {

using apb::LineList;
using namespace testing_support;
using Clock = std::chrono::steady_clock;

constexpr const char* kClosing = "closing client connection";

// A client that reads every batch and acknowledges it at once, on its own thread,
// keeping the keys it received.
class Acker {
 public:
  Acker(uint16_t port, const std::string& localAddress = "") {
    if (!localAddress.empty()) client_.Connection().SetLocalAddress(localAddress);
    LineList m;
    joined_ = client_.Connect(port, 10000) && client_.Read(m, 10000) && m.front() == "TIMESET";
    if (!joined_) return;
    thread_ = std::thread([this] {
      LineList batch;
      while (!stop_) {
        if (!client_.ReadBatch(batch, 100, 0)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));  // in case it was closed
          continue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Record& r : RecordsOf(batch)) keys_.insert(r.key);
      }
    });
  }
  ~Acker() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool Joined() const { return joined_; }
  size_t Keys() {
    std::lock_guard<std::mutex> lock(mutex_);
    return keys_.size();
  }
  // Waits until it holds `count` keys; false on timeout.
  bool WaitForKeys(size_t count, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Keys() < count) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  ProtocolClient client_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  bool joined_ = false;
  std::mutex mutex_;
  std::set<int64_t> keys_;
};

class QueueBoundsTest : public HarnessServerTest {
 protected:
  void SetUp() override {
    for (const char* v : {"APB_ALLOWED_CLIENTS", "APB_ACK_TIMEOUT", "APB_QUEUE_BUDGET",
                          "APB_MAX_CONNECTIONS_PER_ADDRESS"}) {
      ::unsetenv(v);
    }
  }
  // `count` new keys in one batch, acknowledged with status 0.
  void Report(ProtocolClient& reporter, int count) {
    std::vector<Record> records;
    for (int i = 0; i < count; ++i) records.push_back({nextKey++, 1, 1});
    ASSERT_TRUE(reporter.Send(BatchMessage(static_cast<uint32_t>(nextKey), records)));
    LineList m;
    ASSERT_TRUE(reporter.Read(m, 10000)) << "no acknowledgement";
    ASSERT_EQ(m.front(), "ANSWER");
    ASSERT_EQ(m[2], "0");
  }
};

// A client that stops acknowledging while records wait for it is closed once they
// have waited APB_ACK_TIMEOUT (5 s of a tick counter running five times fast), not
// before; the client that acknowledges and the reporter, for which nothing waits,
// stay.
TEST_F(QueueBoundsTest, AClientThatAcknowledgesNothingIsClosedAfterTheTimeout) {
  StartServer({"--tick-scale", "5"}, {"APB_ACK_TIMEOUT=5"});
  ProtocolClient reporter, silent;
  Join(reporter);
  Join(silent, "127.0.0.3");
  Acker healthy(port);
  ASSERT_TRUE(healthy.Joined());

  const auto firstReport = Clock::now();
  Report(reporter, 1);
  // 300 ms are 1.5 s of the server's tick: far from the timeout however slow the build.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(CountInFile(Log(), kClosing), 0u) << "closed before the timeout";
  // Reports go on past the timeout (1 s here); the healthy client takes them all.
  while (Clock::now() - firstReport < std::chrono::seconds(3)) {
    Report(reporter, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(silent.Connection().WaitClosed(15000)) << "the silent client is still connected";
  EXPECT_TRUE(healthy.WaitForKeys(static_cast<size_t>(nextKey - 1), 10000)) << healthy.Keys();
  EXPECT_EQ(CountInFile(Log(), kClosing), 1u);
  EXPECT_EQ(CountInFile(Log(), "from 127.0.0.3: it has acknowledged nothing for "), 1u);
  EXPECT_EQ(CountInFile(Log(), "(APB_ACK_TIMEOUT)"), 1u);
  Report(reporter, 1);
  EXPECT_TRUE(healthy.WaitForKeys(static_cast<size_t>(nextKey - 1), 10000));
  EXPECT_TRUE(server.Running());
}

// Past APB_QUEUE_BUDGET the client with the largest queue is closed: of two clients
// that read nothing, the one that joined first; the other keeps its connection and
// every record queued for it, and the clients that acknowledge are untouched.
TEST_F(QueueBoundsTest, TheLargestQueueIsClosedWhenTheBudgetIsPassed) {
  StartServer({}, {"APB_QUEUE_BUDGET=1000"});
  ProtocolClient reporter, first, second;
  Join(reporter);
  Acker healthy1(port), healthy2(port);
  ASSERT_TRUE(healthy1.Joined() && healthy2.Joined());
  Join(first, "127.0.0.3");
  // 400 records for the first; the healthy ones take theirs as they come.
  for (int i = 0; i < 20; ++i) ASSERT_NO_FATAL_FAILURE(Report(reporter, 20));
  Join(second, "127.0.0.4");
  const int64_t secondFrom = nextKey;
  // 600 more for each: with the first at about 700, all queues together pass 1000.
  for (int i = 0; i < 30; ++i) ASSERT_NO_FATAL_FAILURE(Report(reporter, 20));

  EXPECT_TRUE(first.Connection().WaitClosed(10000)) << "the largest queue is still connected";
  EXPECT_TRUE(healthy1.WaitForKeys(1000, 10000)) << healthy1.Keys();
  EXPECT_TRUE(healthy2.WaitForKeys(1000, 10000)) << healthy2.Keys();
  EXPECT_EQ(CountInFile(Log(), kClosing), 1u);
  EXPECT_EQ(CountInFile(Log(), "from 127.0.0.3: its "), 1u);
  EXPECT_EQ(CountInFile(Log(), "budget of 1000 records (APB_QUEUE_BUDGET)"), 1u);

  // The second gets everything reported since it joined once it reads.
  std::set<int64_t> received;
  LineList batch;
  while (received.size() < 600 && second.ReadBatch(batch, 10000, 0)) {
    for (const Record& r : RecordsOf(batch)) received.insert(r.key);
  }
  ASSERT_EQ(received.size(), 600u);
  EXPECT_EQ(*received.begin(), secondFrom);
  EXPECT_EQ(CountInFile(Log(), kClosing), 1u);
}

// The same load as above, more records than the budget passed on in all and for
// longer than the timeout, to clients that all acknowledge: nobody is closed.
TEST_F(QueueBoundsTest, AFleetThatAcknowledgesIsUntouchedByBothBounds) {
  StartServer({"--tick-scale", "5"}, {"APB_QUEUE_BUDGET=1000", "APB_ACK_TIMEOUT=5"});
  ProtocolClient reporter;
  Join(reporter);
  std::vector<std::unique_ptr<Acker>> fleet;
  for (int i = 0; i < 4; ++i) {
    fleet.push_back(std::make_unique<Acker>(port));
    ASSERT_TRUE(fleet.back()->Joined());
  }
  const auto start = Clock::now();
  for (int i = 0; i < 50 || Clock::now() - start < std::chrono::seconds(3); ++i) {
    ASSERT_NO_FATAL_FAILURE(Report(reporter, 20));
  }
  const auto keys = static_cast<size_t>(nextKey - 1);
  ASSERT_GE(keys * fleet.size(), 4000u);
  for (auto& a : fleet) EXPECT_TRUE(a->WaitForKeys(keys, 10000)) << a->Keys() << " of " << keys;
  EXPECT_EQ(CountInFile(Log(), kClosing), 0u);
}

// A connection beyond the cap of its address is closed at once, without a TIMESET,
// while another address is served; one that closes frees its place. Default 64.
TEST_F(QueueBoundsTest, ConnectionsBeyondThePerAddressCapAreClosedAtOnce) {
  struct Case {
    std::vector<std::string> env;
    size_t cap;
  };
  for (const Case& c : {Case{{"APB_MAX_CONNECTIONS_PER_ADDRESS=3"}, 3}, Case{{}, 64}}) {
    SCOPED_TRACE(c.cap);
    ChildProcess child;
    ASSERT_TRUE(child.Start(APB_HARNESS_PATH, {"--port", "0", "--state-dir", dir.Path()}, c.env, "", Log()));
    port = WaitForListeningPort(Log(), 20000);
    ASSERT_NE(port, 0) << "the server does not listen";
    std::vector<ProtocolClient> held(c.cap);
    for (auto& h : held) ASSERT_NO_FATAL_FAILURE(Join(h, "127.0.0.1"));
    LoopbackClient over;
    over.SetLocalAddress("127.0.0.1");
    ASSERT_TRUE(over.Connect(port));
    std::string got;
    EXPECT_FALSE(over.ReceiveUntil(got, "TIMESET", 2000));
    EXPECT_TRUE(over.WaitClosed(3000));
    ProtocolClient other;
    ASSERT_NO_FATAL_FAILURE(Join(other, "127.0.0.2"));
    // Once one of the held ones has gone, its place is free again.
    held[0].Connection().Close();
    bool served = false;
    for (int attempt = 0; attempt < 50 && !served; ++attempt) {
      ProtocolClient again;
      again.Connection().SetLocalAddress("127.0.0.1");
      LineList m;
      served = again.Connect(port) && again.Read(m, 2000) && m.front() == "TIMESET";
      if (served) held[0] = std::move(again);
    }
    EXPECT_TRUE(served);
    EXPECT_GE(CountInFile(Log(), "refused a client connection from 127.0.0.1: the address already holds " +
                                     std::to_string(c.cap) + " connections"),
              1u);
    child.Signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(child.Wait(20000, status));
    EXPECT_EQ(status, 0);
  }
}

// A setting that cannot be read keeps the service from starting, with the reason.
TEST_F(QueueBoundsTest, MalformedSettingsKeepTheServiceFromStarting) {
  const std::vector<std::string> cases = {
      "APB_ACK_TIMEOUT=",      "APB_ACK_TIMEOUT=0",          "APB_ACK_TIMEOUT=5m",
      "APB_QUEUE_BUDGET=-1",   "APB_QUEUE_BUDGET=1e6",       "APB_MAX_CONNECTIONS_PER_ADDRESS=lots",
      "APB_MAX_CONNECTIONS_PER_ADDRESS=1000001",
  };
  for (const std::string& setting : cases) {
    const std::string name = setting.substr(0, setting.find('='));
    const std::string log = dir.File(name + ".log");
    std::remove(log.c_str());
    ChildProcess child;
    ASSERT_TRUE(child.Start(APB_HARNESS_PATH, {"--port", std::to_string(port), "--state-dir", dir.Path()},
                            {setting}, "", log));
    int status = -1;
    ASSERT_TRUE(child.Wait(10000, status)) << setting << ": still running";
    EXPECT_EQ(status, 1) << setting;
    EXPECT_EQ(CountInFile(log, "error: " + setting.substr(0, name.size() + 1) + "\""), 1u)
        << setting << ":\n" << ReadWholeFile(log);
    EXPECT_EQ(CountInFile(log, "is not a whole number from"), 1u) << setting;
    EXPECT_EQ(CountInFile(log, "does not start"), 1u) << setting;
    EXPECT_EQ(CountInFile(log, "listening on port"), 0u) << setting << ": it listens";
  }
}

}  // namespace
