/*
 * Opens ten thousand client connections to one harness process, then checks that each was greeted,
 * that a record reported by one client reaches others, and that the server still exits normally on
 * SIGTERM. All clients stay connected until the end, so every step runs under the full load.
 */
#include "service/Main.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "ServiceTestSupport.h"
#include "platform/ProcessInfo.h"

// The service holds ten thousand client connections at once and still serves them.
namespace {

using apb::LineList;
using namespace testing_support;

TEST(CapacityTest, TenThousandClientsEachGetTheirTimesetAndRecords) {
  constexpr size_t kClients = 10000;
  // The test itself needs a descriptor per client, as the server does.
  if (platform::RaiseOpenFileLimit() < kClients + 200) {
    // Skipped rather than failed, since the limit belongs to the machine; the 200 leaves room for
    // descriptors other than the clients' sockets.
    GTEST_SKIP() << "the open-file limit of this machine is below " << kClients + 200;
  }
  TempDir dir;
  const uint16_t port = FreePort();
  ChildProcess server;
  ASSERT_TRUE(server.Start(APB_HARNESS_PATH,
                           {"--port", std::to_string(port), "--state-dir", dir.Path(), "--period-ms", "20"}, {}, "",
                           dir.File("server.log")));
  std::vector<ProtocolClient> clients(kClients);
  // Every client connects before any greeting is read, so the connections are all open together.
  for (size_t i = 0; i < kClients; ++i) {
    ASSERT_TRUE(clients[i].Connect(port, 20000)) << "client " << i << "\n" << ReadWholeFile(dir.File("server.log"));
  }
  LineList m;
  for (size_t i = 0; i < kClients; ++i) {
    ASSERT_TRUE(clients[i].Read(m, 20000)) << "client " << i;
    ASSERT_EQ(m.front(), "TIMESET") << "client " << i;
  }
  ASSERT_TRUE(clients[0].Send(BatchMessage(1, {{123, 4, 5}})));
  ASSERT_TRUE(clients[0].Read(m, 20000));
  EXPECT_EQ(m[0], "ANSWER");
  // Samples near the start, the middle and the end (1, 5000 and 9999); client 0 is left out
  // because it reported the record.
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
