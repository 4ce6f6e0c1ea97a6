// The Windows server holds thousands of idle connections in its WSAPoll loop, still
// serves the first and the last of them, and refuses the next one at its limit. The
// clients live in this process too, and under Wine every socket of both ends is a
// descriptor of the build machine (20,000 allowed here), so the test holds
// kConnections rather than the default limit of 10,000.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "LoopbackClient.h"
#include "platform/ServerSocket.h"

namespace {

using platform::ServerClientConnection;
using platform::ServerSocket;
using testing_support::LoopbackClient;

class Echo : public platform::ServerSocketEvents {
 public:
  size_t connected = 0;
  void OnClientConnect(ServerSocket&, ServerClientConnection&) override { ++connected; }
  void OnClientDisconnect(ServerSocket&, ServerClientConnection&) override { --connected; }
  void OnClientRead(ServerSocket&, ServerClientConnection& c) override {
    std::string in;
    c.ReceiveText(in);
    if (!in.empty()) c.SendText(in);
  }
  void OnClientWrite(ServerSocket&, ServerClientConnection&) override {}
  void OnClientError(ServerSocket&, ServerClientConnection&, platform::SocketErrorKind, int& code) override {
    code = 0;
  }
};

constexpr size_t kConnections = 8000;

TEST(ServerSocketCapacityWindowsTest, HoldsThousandsOfIdleConnectionsUpToItsLimit) {
  Echo events;
  ServerSocket server(events);
  server.SetPort(0);
  std::string error;
  ASSERT_TRUE(server.Open(error)) << error;
  ASSERT_EQ(server.MaxConnections(), ServerSocket::kDefaultMaxConnections);
  server.SetMaxConnections(kConnections);
  const size_t target = kConnections;

  std::vector<std::unique_ptr<LoopbackClient>> clients;
  clients.reserve(target);
  for (size_t i = 0; i < target; ++i) {
    auto client = std::make_unique<LoopbackClient>();
    ASSERT_TRUE(client->Connect(server.BoundPort())) << "connection " << i;
    clients.push_back(std::move(client));
    if (i % 64 == 63) server.Poll(0);  // take them from the backlog as they come
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (events.connected < target && std::chrono::steady_clock::now() < deadline) server.Poll(10);
  ASSERT_EQ(events.connected, target);

  // One pass over all of them: the first and the last still answer.
  for (const size_t i : {size_t{0}, target - 1}) {
    ASSERT_TRUE(clients[i]->Send("ping\n"));
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.find("ping\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
      server.Poll(10);
      clients[i]->ReceiveSome(got, 1);
    }
    EXPECT_EQ(got, "ping\n") << "client " << i;
  }

  // One more is refused at the limit.
  LoopbackClient over;
  ASSERT_TRUE(over.Connect(server.BoundPort()));
  bool closed = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!closed && std::chrono::steady_clock::now() < until) {
    server.Poll(10);
    std::string sink;
    closed = over.ReceiveSome(sink, 1) < 0;
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(server.Refusals().atLimit, 1u);
  EXPECT_EQ(events.connected, target);
}

}  // namespace
