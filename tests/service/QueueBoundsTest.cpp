#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "ChildProcess.h"
#include "HarnessServerTest.h"
#include "ProtocolClient.h"
#include "service/ApbServer.h"

// The bounds on what clients may hold of the server, against the real service in a
// harness process over loopback TCP: records left unacknowledged for too long, all
// send queues together past their budget, too many connections from one address, and
// the output held for clients that read nothing. Clients that take what they are sent
// are never touched.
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
                          "APB_MAX_CONNECTIONS_PER_ADDRESS", "APB_OUTPUT_BUDGET", "APB_DISPATCH"}) {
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

// The server's status, through apb-admin on the harness's control socket; null when
// it cannot be had.
nlohmann::json StatusOf(const TempDir& dir) {
  ChildProcess admin;
  int status = -1;
  if (!admin.Start(APB_ADMIN_PATH, {"status", "--json", "--socket", dir.File("apb-server.sock")}, {},
                   dir.File("admin.out"), dir.File("admin.err")) ||
      !admin.Wait(20000, status) || status != 0) {
    return nullptr;
  }
  return nlohmann::json::parse(ReadWholeFile(dir.File("admin.out")), nullptr, false);
}

// Clients that read nothing while a producer reports far more than their buffers can
// take: each holds at most about the congestion bound of unsent output, all of them
// together at most the output budget's hard line, at every sample; the output they
// hold is what the status counts; and a client that reads still receives every
// record, while nobody who reads or reports is closed. In both dispatch modes (the
// tick's period short, so that the buffers fill within a few seconds).
TEST_F(QueueBoundsTest, OutputHeldForClientsThatReadNothingIsBounded) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    int silentClients;
    size_t perClientBound;  // at most this much unsent output per silent client
    size_t totalBound;      // and at most this much all together
    size_t totalAtLeast;    // what they must hold at the end to show the bounds were reached
  };
  constexpr size_t kBatchText = 8 * 1024;  // one batch message of 100 records, with room
  // A few batch messages: what a client that reads at line rate never comes near.
  constexpr size_t kPerClient = 64 * 1024 + kBatchText;
  constexpr size_t kMiB = size_t{1} << 20;
  const Case cases[] = {
      {"per connection, immediate", {"APB_DISPATCH=immediate"}, 8, kPerClient, 8 * kPerClient, 8 * 48 * 1024},
      {"per connection, tick", {"APB_DISPATCH=tick"}, 8, kPerClient, 8 * kPerClient, 8 * 48 * 1024},
      {"all together, immediate",
       {"APB_DISPATCH=immediate", "APB_OUTPUT_BUDGET=1"},
       64,
       kPerClient,
       kMiB + kMiB / 4,
       kMiB * 3 / 4},
      {"all together, tick",
       {"APB_DISPATCH=tick", "APB_OUTPUT_BUDGET=1"},
       64,
       kPerClient,
       kMiB + kMiB / 4,
       kMiB * 3 / 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir caseDir;
    ChildProcess child;
    std::vector<std::string> env = c.env;
    env.push_back("APB_MAX_CONNECTIONS_PER_ADDRESS=0");
    const std::string log = caseDir.File("server.log");
    ASSERT_TRUE(child.Start(
        APB_HARNESS_PATH,
        {"--port", "0", "--state-dir", caseDir.Path(), "--period-ms", "10", "--send-buffer", "4096"}, env, "",
        log));
    port = 0;
    ASSERT_TRUE(TakeListeningPort(log, port));
    ProtocolClient reporter;
    ASSERT_NO_FATAL_FAILURE(Join(reporter));
    Acker reader(port);
    ASSERT_TRUE(reader.Joined());
    std::vector<LoopbackClient> silent(static_cast<size_t>(c.silentClients));
    for (LoopbackClient& s : silent) {
      s.SetReceiveBuffer(4096);  // so that the kernel takes little of what they are sent
      ASSERT_TRUE(s.Connect(port));
    }

    size_t peakTotal = 0, peakClient = 0, lastTotal = 0;
    // Samples the status: the largest output of one client and the sum.
    auto sample = [&] {
      const nlohmann::json status = StatusOf(caseDir);
      ASSERT_TRUE(status.is_object()) << ReadWholeFile(caseDir.File("admin.err"));
      size_t sum = 0;
      for (const nlohmann::json& client : status["clients"]) {
        const auto bytes = client["output_bytes"].get<size_t>();
        sum += bytes;
        peakClient = std::max(peakClient, bytes);
      }
      EXPECT_EQ(status["unsent_output_bytes"].get<size_t>(), sum);
      lastTotal = sum;
      peakTotal = std::max(peakTotal, sum);
    };
    // 30,000 new keys of 28-byte lines: about 840 KB for each client.
    constexpr int kBatches = 30;
    constexpr int kPerBatch = 1000;
    const int64_t firstKey = 1000000000000;
    for (int b = 0; b < kBatches; ++b) {
      std::vector<Record> records;
      for (int i = 0; i < kPerBatch; ++i) records.push_back({firstKey + b * kPerBatch + i, 1700000000, 1});
      ASSERT_TRUE(reporter.Send(BatchMessage(static_cast<uint32_t>(b + 1), records)));
      LineList m;
      ASSERT_TRUE(reporter.Read(m, 10000)) << "no acknowledgement";
      ASSERT_EQ(m.front(), "ANSWER");
      ASSERT_EQ(m[2], "0");
      if (b % 5 == 4) {
        ASSERT_NO_FATAL_FAILURE(sample());
      }
    }
    EXPECT_TRUE(reader.WaitForKeys(kBatches * kPerBatch, 30000)) << reader.Keys();
    // The silent ones are handed batches until their buffers are full; then it stays.
    const auto settle = Clock::now() + std::chrono::seconds(3);
    size_t before = SIZE_MAX;
    while (Clock::now() < settle && lastTotal != before) {
      before = lastTotal;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ASSERT_NO_FATAL_FAILURE(sample());
    }
    EXPECT_LE(peakClient, c.perClientBound);
    EXPECT_LE(peakTotal, c.totalBound);
    EXPECT_GE(lastTotal, c.totalAtLeast) << "the silent clients' buffers did not fill";
    // The reporter and the reader are still served.
    std::vector<Record> last{{firstKey - 1, 1700000000, 1}};
    ASSERT_TRUE(reporter.Send(BatchMessage(9999, last)));
    LineList m;
    ASSERT_TRUE(reporter.Read(m, 10000));
    EXPECT_EQ(m[2], "0");
    EXPECT_TRUE(reader.WaitForKeys(kBatches * kPerBatch + 1, 10000)) << reader.Keys();
    child.Signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(child.Wait(30000, status));
    EXPECT_EQ(status, 0);
    if (HasFailure()) std::cerr << "server log:\n" << ReadWholeFile(log).substr(0, 20000);
  }
}

// A setting that cannot be read keeps the service from starting, with the reason.
TEST_F(QueueBoundsTest, MalformedSettingsKeepTheServiceFromStarting) {
  const std::vector<std::string> cases = {
      "APB_ACK_TIMEOUT=",
      "APB_ACK_TIMEOUT=0",
      "APB_ACK_TIMEOUT=5m",
      "APB_QUEUE_BUDGET=-1",
      "APB_QUEUE_BUDGET=1e6",
      "APB_MAX_CONNECTIONS_PER_ADDRESS=lots",
      "APB_MAX_CONNECTIONS_PER_ADDRESS=1000001",
      "APB_OUTPUT_BUDGET=0",
      "APB_OUTPUT_BUDGET=256M",
      "APB_OUTPUT_BUDGET=1048577",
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
        << setting << ":\n"
        << ReadWholeFile(log);
    EXPECT_EQ(CountInFile(log, "is not a whole number from"), 1u) << setting;
    EXPECT_EQ(CountInFile(log, "does not start"), 1u) << setting;
    EXPECT_EQ(CountInFile(log, "listening on port"), 0u) << setting << ": it listens";
  }
}

}  // namespace
