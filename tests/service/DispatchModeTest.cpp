#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ProtocolClient.h"
#include "apb/Protocol.h"
#include "service/ApbServer.h"
#include "service/Dispatch.h"

// The two dispatch modes as clients see them, on a real harness process over loopback:
// immediate mode passes reports on at once and in few batches, tick mode keeps the
// rhythm of one batch per client per pass.
namespace {

using apb::LineList;
using service::DispatchMode;
using namespace testing_support;

TEST(DispatchModeTest, ParsesTheTwoNamesAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool ok;
    DispatchMode mode;
  };
  const Case cases[] = {
      {"tick", true, DispatchMode::Tick},
      {"immediate", true, DispatchMode::Immediate},
      {"IMMEDIATE", true, DispatchMode::Immediate},
      {" Immediate\n", true, DispatchMode::Immediate},
      {"Tick", true, DispatchMode::Tick},
      {"", false, DispatchMode::Immediate},
      {"immediately", false, DispatchMode::Immediate},
      {"imm", false, DispatchMode::Immediate},
      {"tick immediate", false, DispatchMode::Immediate},
      {"0", false, DispatchMode::Immediate},
  };
  for (const Case& c : cases) {
    DispatchMode mode = DispatchMode::Immediate;  // stays when refused
    EXPECT_EQ(service::ParseDispatchMode(c.text, mode), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(mode, c.mode) << '"' << c.text << '"';
  }
}

class DispatchTest : public ::testing::Test {
 protected:
  static constexpr int kMessages = 30;
  static constexpr int kPerMessage = 10;
  static constexpr int kRecords = kMessages * kPerMessage;  // three full batches

  TempDir dir;
  uint16_t port = 0;  // the system picks it at the bind; set by StartServer
  ChildProcess server;

  // The mode is always given: the whole suite may run with APB_DISPATCH set.
  void StartServer(const char* mode, long configuredPeriodMs) {
    ASSERT_TRUE(server.Start(APB_HARNESS_PATH,
                             {"--port", std::to_string(port), "--state-dir", dir.Path(), "--period-ms", "20",
                              "--configured-period-ms", std::to_string(configuredPeriodMs)},
                             {std::string("APB_DISPATCH=") + mode}, "", dir.File("server.log")));
    ASSERT_TRUE(TakeListeningPort(dir.File("server.log"), port)) << "the server does not listen";
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "server log:\n" << ReadWholeFile(dir.File("server.log"));
  }
  void Join(ProtocolClient& c) { ASSERT_TRUE(c.Join(port, 10000)) << "no TIMESET"; }
  // kMessages batch messages of kPerMessage new keys each, in one write; every one is
  // acknowledged with status 0.
  void ReportBurst(ProtocolClient& reporter) {
    std::string burst;
    for (int b = 0; b < kMessages; ++b) {
      std::vector<Record> records;
      for (int i = 0; i < kPerMessage; ++i) records.push_back({7000 + b * kPerMessage + i, 1, 1});
      burst += BatchMessage(static_cast<uint32_t>(b + 1), records);
    }
    ASSERT_TRUE(reporter.Send(burst));
    LineList m;
    for (int b = 0; b < kMessages; ++b) {
      ASSERT_TRUE(reporter.Read(m, 10000)) << "acknowledgement " << b + 1;
      ASSERT_EQ(m.front(), "ANSWER");
      ASSERT_EQ(m[2], "0");
    }
  }
  // Reads (and acknowledges) batches until every record of the burst has arrived;
  // returns the record counts of the batches.
  std::vector<size_t> ReceiveBurst(ProtocolClient& c) {
    std::set<int64_t> keys;
    std::vector<size_t> sizes;
    LineList m;
    while (keys.size() < kRecords) {
      if (!c.ReadBatch(m, 10000, 0)) {
        ADD_FAILURE() << "only " << keys.size() << " records arrived";
        break;
      }
      const auto records = RecordsOf(m);
      sizes.push_back(records.size());
      for (const auto& r : records) keys.insert(r.key);
    }
    return sizes;
  }
};

// With a period of a minute no tick runs during the test: the connect handler, the
// acknowledgements and every record reach the clients from socket events alone, and
// a burst of 30 reports leaves as a few full batches instead of one per report.
TEST_F(DispatchTest, ImmediateModePassesABurstOnBeforeAnyTickInFewBatches) {
  StartServer("immediate", 60000);
  const auto start = std::chrono::steady_clock::now();
  ProtocolClient reporter, acknowledging, silent;
  Join(reporter);
  Join(acknowledging);
  Join(silent);
  ReportBurst(reporter);
  for (ProtocolClient* c : {&acknowledging, &silent}) {
    const std::vector<size_t> sizes = ReceiveBurst(*c);
    EXPECT_LE(sizes.size(), 10u) << "a burst must coalesce into few batches";
    for (size_t n : sizes) EXPECT_LE(n, static_cast<size_t>(apb::kMaxBatchRecords));
  }
  EXPECT_TRUE(reporter.Silent(300)) << "the sender never gets its own records back";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(40)) << "a tick was needed";
}

// Tick mode as before: the other client gets one batch of at most 100 records per
// pass, the rest waits for the following passes.
TEST_F(DispatchTest, TickModeSendsOneBatchPerClientPerPass) {
  StartServer("tick", 1500);
  ProtocolClient reporter, receiver;
  Join(reporter);
  Join(receiver);
  ReportBurst(reporter);
  LineList m;
  ASSERT_TRUE(receiver.ReadBatch(m, 10000, 0));
  std::set<int64_t> keys;
  for (const auto& r : RecordsOf(m)) keys.insert(r.key);
  EXPECT_EQ(keys.size(), static_cast<size_t>(apb::kMaxBatchRecords));
  EXPECT_TRUE(receiver.Silent(700)) << "a second batch before the next pass";
  while (keys.size() < kRecords) {
    ASSERT_TRUE(receiver.ReadBatch(m, 10000, 0)) << keys.size() << " records so far";
    const auto records = RecordsOf(m);
    EXPECT_LE(records.size(), static_cast<size_t>(apb::kMaxBatchRecords));
    for (const auto& r : records) keys.insert(r.key);
  }
}

// Tick mode: what arrives during a period is handled at its end and passed on in the
// client pass of that same pass. A report sent just after a pass (its sender's
// "TIMESET" marks one) reaches the other client about one period later, not two.
TEST_F(DispatchTest, TickModePassesAReportOnInThePassThatHandlesIt) {
  constexpr long kPeriodMs = 1500;
  StartServer("tick", kPeriodMs);
  ProtocolClient reporter, receiver;
  Join(receiver);
  Join(reporter);
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(reporter.Send(BatchMessage(1, {{4242, 9, 1}})));
  LineList m;
  ASSERT_TRUE(receiver.ReadBatch(m, 10000, 0));
  const auto delay =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  ASSERT_EQ(RecordsOf(m).size(), 1u);
  EXPECT_EQ(RecordsOf(m)[0].key, 4242);
  // One period and a generous margin; the pass after it would be 3000 ms.
  EXPECT_LT(delay.count(), kPeriodMs + kPeriodMs / 2) << "passed on a pass late";
  ASSERT_TRUE(reporter.Read(m, 2000));
  EXPECT_EQ(m.front(), "ANSWER");
}

// Tick mode with a period of a minute: nothing is dispatched before the next pass, not
// even the new client's time message; immediate mode sends it at once.
TEST_F(DispatchTest, OnlyImmediateModeServesAConnectionBeforeThePass) {
  struct Case {
    const char* mode;
    bool served;
  };
  for (const Case& c : {Case{"tick", false}, Case{"immediate", true}}) {
    port = 0;  // a new server, a new port
    StartServer(c.mode, 60000);
    ProtocolClient client;
    ASSERT_TRUE(client.Connect(port, 10000)) << c.mode;
    LineList m;
    if (c.served) {
      ASSERT_TRUE(client.Read(m, 10000)) << c.mode;
      EXPECT_EQ(m.front(), "TIMESET");
    } else {
      EXPECT_TRUE(client.Silent(1500)) << c.mode;
    }
    server.Signal(SIGKILL);
    int status = 0;
    ASSERT_TRUE(server.Wait(10000, status));
  }
}

// Immediate mode, a client that stopped reading while 20,000 records were passed on:
// its queue and the connection's output (4 KiB socket buffers, a 2 KiB congestion
// bound) back up. Once it reads again, acknowledging every batch, the whole backlog
// follows from the drains and acknowledgements alone: with a period of a minute no
// pass runs during the test, so a batch left for the pass would never come.
TEST_F(DispatchTest, ImmediateModeDrainsABackedUpClientWithoutWaitingForPasses) {
  constexpr int kBacklog = 20000;
  ASSERT_TRUE(
      server.Start(APB_HARNESS_PATH,
                   {"--port", "0", "--state-dir", dir.Path(), "--period-ms", "20", "--configured-period-ms",
                    "60000", "--send-buffer", "4096", "--output-limits", "2048", "262144"},
                   {"APB_DISPATCH=immediate"}, "", dir.File("server.log")));
  ASSERT_TRUE(TakeListeningPort(dir.File("server.log"), port)) << "the server does not listen";
  ProtocolClient reporter, slow;
  slow.Connection().SetReceiveBuffer(4096);
  Join(reporter);
  Join(slow);
  std::string burst;
  for (int b = 0; b < kBacklog / kPerMessage; ++b) {
    std::vector<Record> records;
    for (int i = 0; i < kPerMessage; ++i) records.push_back({100000 + b * kPerMessage + i, 1, 1});
    burst += BatchMessage(static_cast<uint32_t>(b + 1), records);
  }
  ASSERT_TRUE(reporter.Send(burst));
  LineList m;
  for (int b = 0; b < kBacklog / kPerMessage; ++b)
    ASSERT_TRUE(reporter.Read(m, 10000)) << "acknowledgement " << b;
  const auto start = std::chrono::steady_clock::now();
  std::set<int64_t> keys;
  while (keys.size() < static_cast<size_t>(kBacklog)) {
    ASSERT_TRUE(slow.ReadBatch(m, 10000, 0)) << "only " << keys.size() << " records arrived";
    for (const auto& r : RecordsOf(m)) keys.insert(r.key);
  }
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_LT(took.count(), 5000) << "the backlog drained at the pace of the passes";
}

}  // namespace
