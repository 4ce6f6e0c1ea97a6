#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <thread>

#include "ChildProcess.h"
#include "ProtocolClient.h"
#include "platform/ProcessInfo.h"
#include "service/ApbServer.h"

// The service holds ten thousand client connections at once and still serves them.
namespace {

using apb::LineList;
using namespace testing_support;

// Resident KiB per client connection above what the server held without clients, and
// the CPU time of one loop pass (sleep excluded: the tick and the socket events) while
// every client is idle, measured at the real period of 1000 ms.
TEST(CapacityTest, TenThousandClientsEachGetTheirTimesetAndRecords) {
  constexpr size_t kClients = 10000;
  constexpr int kPeriodMs = 1000;
  // The test itself needs a descriptor per client, as the server does.
  if (platform::RaiseOpenFileLimit() < kClients + 200) {
    GTEST_SKIP() << "the open-file limit of this machine is below " << kClients + 200;
  }
  TempDir dir;
  uint16_t port = 0;
  ChildProcess server;
  ASSERT_TRUE(server.Start(
      APB_HARNESS_PATH, {"--port", "0", "--state-dir", dir.Path(), "--period-ms", std::to_string(kPeriodMs)},
      {"APB_MAX_CONNECTIONS_PER_ADDRESS=0"},  // every client comes from 127.0.0.1
      "", dir.File("server.log")));
  ASSERT_TRUE(TakeListeningPort(dir.File("server.log"), port)) << "the server does not listen";
  std::vector<ProtocolClient> clients(kClients);
  ASSERT_TRUE(clients[0].Connect(port, 20000));
  LineList m;
  ASSERT_TRUE(clients[0].Read(m, 20000));
  const long rssWithoutClients = ResidentKiB(server.Pid());
  for (size_t i = 1; i < kClients; ++i) {
    ASSERT_TRUE(clients[i].Connect(port, 20000)) << "client " << i << "\n"
                                                 << ReadWholeFile(dir.File("server.log"));
  }
  for (size_t i = 1; i < kClients; ++i) {
    ASSERT_TRUE(clients[i].Read(m, 20000)) << "client " << i;
    ASSERT_EQ(m.front(), "TIMESET") << "client " << i;
  }
  const long rssWithClients = ResidentKiB(server.Pid());
  const double kibPerClient = static_cast<double>(rssWithClients - rssWithoutClients) / kClients;

  // Idle: every client connected, nothing due.
  const long cpuBefore = CpuTimeMs(server.Pid());
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(5 * kPeriodMs));
  const long cpuMs = CpuTimeMs(server.Pid()) - cpuBefore;
  const double passes =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / kPeriodMs;
  const double cpuPerPassMs = cpuMs / passes;
  std::cout << kClients << " idle clients: " << kibPerClient << " KiB resident per client ("
            << rssWithoutClients << " KiB without clients, " << rssWithClients << " KiB with them); about "
            << cpuPerPassMs << " ms CPU per loop pass (" << cpuMs << " ms over " << passes << " periods)\n";
  EXPECT_LT(kibPerClient, 4.0 * MemoryBoundScale());
  // A sanitizer build's pass may take up to the whole period, never more.
  EXPECT_LT(cpuPerPassMs, kPeriodMs / 4.0 * static_cast<double>(CpuBoundScale()))
      << "a tick with idle clients should be far below the period";

  ASSERT_TRUE(clients[0].Send(BatchMessage(1, {{123, 4, 5}})));
  ASSERT_TRUE(clients[0].Read(m, 20000));
  EXPECT_EQ(m[0], "ANSWER");
  for (const size_t i : {size_t{1}, kClients / 2, kClients - 1}) {
    ASSERT_TRUE(clients[i].ReadBatch(m, 20000, 0)) << "client " << i;
    EXPECT_EQ(RecordsOf(m), (std::vector<Record>{{123, 4, 5}}));
  }
  server.Signal(SIGTERM);
  int status = -1;
  ASSERT_TRUE(server.Wait(20000, status));
  EXPECT_EQ(status, 0);
}

}  // namespace
