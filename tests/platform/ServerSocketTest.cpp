#include "platform/ServerSocket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "LoopbackClient.h"

namespace {

using platform::ServerClientConnection;
using platform::ServerSocket;
using platform::SocketErrorKind;
using testing_support::LoopbackClient;

// Records every event; the read handler stores what it reads per handle.
class Recorder : public platform::ServerSocketEvents {
 public:
  std::vector<std::string> log;
  std::map<int, std::string> received;
  std::map<int, ServerClientConnection*> live;
  std::function<void(ServerClientConnection&)> onWrite;
  std::function<void(ServerClientConnection&)> onRead;
  bool insideHandler = false;
  int writes = 0;
  int errors = 0;

  void OnClientConnect(ServerSocket&, ServerClientConnection& c) override {
    log.push_back("connect");
    live[c.SocketHandle()] = &c;
  }
  void OnClientDisconnect(ServerSocket&, ServerClientConnection& c) override {
    EXPECT_FALSE(insideHandler) << "a connection was freed inside a handler";
    log.push_back("disconnect");
    live.erase(c.SocketHandle());
  }
  void OnClientRead(ServerSocket&, ServerClientConnection& c) override {
    insideHandler = true;
    c.ReceiveText(received[c.SocketHandle()]);
    if (onRead) onRead(c);
    // Even when the peer has gone, the object stays usable until the handler ends.
    EXPECT_GE(c.SocketHandle(), 0);
    insideHandler = false;
  }
  void OnClientWrite(ServerSocket&, ServerClientConnection& c) override {
    ++writes;
    if (onWrite) onWrite(c);
  }
  void OnClientError(ServerSocket&, ServerClientConnection&, SocketErrorKind, int& code) override {
    EXPECT_NE(code, 0);
    ++errors;
    log.push_back("error");
    code = 0;
  }
};

class ServerSocketTest : public ::testing::Test {
 protected:
  Recorder events;
  ServerSocket server{events};

  void SetUp() override {
    std::string error;
    server.SetPort(0);
    ASSERT_TRUE(server.Open(error)) << error;
    ASSERT_NE(server.BoundPort(), 0);
  }

  // Polls until pred() holds or timeoutMs passes.
  bool PollUntil(const std::function<bool()>& pred, int timeoutMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      server.Poll(10);
    }
    return true;
  }

  ServerClientConnection* ConnectOne(LoopbackClient& client) {
    const size_t before = events.live.size();
    EXPECT_TRUE(client.Connect(server.BoundPort()));
    EXPECT_TRUE(PollUntil([&] { return events.live.size() > before; }));
    return events.live.empty() ? nullptr : events.live.rbegin()->second;
  }
};

TEST_F(ServerSocketTest, AcceptsReadsAndSendsOnEveryLocalAddress) {
  LoopbackClient client;
  ServerClientConnection* c = ConnectOne(client);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(client.Send("hello\r\n"));
  ASSERT_TRUE(PollUntil([&] { return events.received[c->SocketHandle()] == "hello\r\n"; }));
  EXPECT_EQ(c->SendText("world\r\n"), 7);
  std::string got;
  ASSERT_TRUE(client.ReceiveUntil(got, "world\r\n", 5000));
  EXPECT_EQ(got, "world\r\n");
  EXPECT_FALSE(c->OutputCongested());
}

TEST_F(ServerSocketTest, WriteRunsTheWriteHandlerBeforeReturning) {
  LoopbackClient client;
  ServerClientConnection* c = ConnectOne(client);
  ASSERT_NE(c, nullptr);
  const int before = events.writes;
  c->Write();
  EXPECT_EQ(events.writes, before + 1);
}

// A client that does not read: every text is kept whole and leaves in order once the
// client reads again; congestion is reported past the bound, and the drained
// connection raises a write opportunity.
TEST_F(ServerSocketTest, UnsentBytesLeaveWholeAndInOrderAfterCongestion) {
  LoopbackClient client;
  client.SetReceiveBuffer(4096);
  ServerClientConnection* c = ConnectOne(client);
  ASSERT_NE(c, nullptr);
  std::string expected;
  int n = 0;
  while (!c->OutputCongested()) {
    std::string text = "message " + std::to_string(n++) + " ";
    text.append(4000, static_cast<char>('a' + n % 26));
    text += "\r\n";
    ASSERT_EQ(c->SendText(text), static_cast<int>(text.size()));
    expected += text;
    ASSERT_LT(expected.size(), ServerSocket::kHardOutputLimit);
  }
  EXPECT_GT(c->PendingOutput(), ServerSocket::kCongestionBound);
  const int writesBefore = events.writes;
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (got.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
    server.Poll(0);
    client.ReceiveSome(got, 10, 1 << 20);
  }
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "bytes arrived cut or out of order";
  EXPECT_TRUE(PollUntil([&] { return c->PendingOutput() == 0 && events.writes > writesBefore; }));
  EXPECT_FALSE(c->OutputCongested());
}

TEST_F(ServerSocketTest, HardOutputLimitClosesAClientThatStoppedReading) {
  LoopbackClient client;
  client.SetReceiveBuffer(4096);
  ServerClientConnection* c = ConnectOne(client);
  ASSERT_NE(c, nullptr);
  const std::string chunk(256 * 1024, 'x');
  int result = 0;
  for (int i = 0; i < 200 && result >= 0; ++i) result = c->SendText(chunk);
  EXPECT_EQ(result, -1);
  EXPECT_FALSE(c->Connected());
  EXPECT_EQ(c->SendText("more"), -1);
  // The disconnect comes at the next safe point, not inside SendText.
  EXPECT_EQ(events.log.back(), "connect");
  EXPECT_TRUE(PollUntil([&] { return events.live.empty(); }));
  EXPECT_EQ(events.log.back(), "disconnect");
  EXPECT_TRUE(client.WaitClosed(5000));
}

struct PeerEndCase {
  const char* name;
  bool reset;  // close with RST instead of FIN
  bool expectError;
};

void PrintTo(const PeerEndCase& c, std::ostream* os) { *os << c.name; }

class PeerEndTest : public ServerSocketTest, public ::testing::WithParamInterface<PeerEndCase> {};

TEST_P(PeerEndTest, DisconnectIsRaisedOnceAtASafePoint) {
  const PeerEndCase& p = GetParam();
  LoopbackClient client;
  ServerClientConnection* c = ConnectOne(client);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(client.Send("last words"));
  ASSERT_TRUE(PollUntil([&] { return events.received[c->SocketHandle()] == "last words"; }));
  if (p.reset) {
    client.Abort();
  } else {
    client.Close();
  }
  ASSERT_TRUE(PollUntil([&] { return events.live.empty(); }));
  EXPECT_EQ(std::count(events.log.begin(), events.log.end(), "disconnect"), 1);
  if (p.expectError) {
    EXPECT_EQ(events.errors, 1);
  } else {
    EXPECT_EQ(events.errors, 0);
  }
  EXPECT_EQ(server.ConnectionCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ends, PeerEndTest,
                         ::testing::Values(PeerEndCase{"OrderlyClose", false, false},
                                           PeerEndCase{"Reset", true, true}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(ServerSocketTest, CloseFromInsideAHandlerWaitsForTheSafePoint) {
  LoopbackClient client;
  ServerClientConnection* c = ConnectOne(client);
  ASSERT_NE(c, nullptr);
  const int handle = c->SocketHandle();
  events.onRead = [&](ServerClientConnection& conn) {
    conn.Close();
    // Still alive and still registered until the handler is over.
    EXPECT_EQ(events.live.count(handle), 1u);
    EXPECT_EQ(conn.SendText("x"), -1);
  };
  ASSERT_TRUE(client.Send("bye"));
  ASSERT_TRUE(PollUntil([&] { return events.live.empty(); }));
  EXPECT_TRUE(client.WaitClosed(5000));
}

TEST_F(ServerSocketTest, HandlesStayUniqueWhileConnectionsComeAndGo) {
  std::vector<LoopbackClient> clients(50);
  for (auto& cl : clients) ASSERT_TRUE(cl.Connect(server.BoundPort()));
  ASSERT_TRUE(PollUntil([&] { return events.live.size() == clients.size(); }));
  for (size_t i = 0; i < clients.size(); i += 2) clients[i].Close();
  ASSERT_TRUE(PollUntil([&] { return events.live.size() == clients.size() / 2; }));
  EXPECT_EQ(server.ConnectionCount(), clients.size() / 2);
  // New connections may reuse freed handles but never collide with live ones.
  for (size_t i = 0; i < clients.size(); i += 2) ASSERT_TRUE(clients[i].Connect(server.BoundPort()));
  ASSERT_TRUE(PollUntil([&] { return events.live.size() == clients.size(); }));
  EXPECT_EQ(server.ConnectionCount(), clients.size());
}

// Scheduled write opportunities: none runs inside the handler that asks for it; each
// connection gets one at the end of the turn however often it was asked; one asked
// for from inside a write opportunity waits for the next turn, and a turn with one
// due does not wait for events.
TEST_F(ServerSocketTest, ScheduledWritesRunOncePerConnectionAtTheEndOfTheTurn) {
  LoopbackClient client1, client2;
  ServerClientConnection* c1 = ConnectOne(client1);
  ServerClientConnection* c2 = ConnectOne(client2);
  ASSERT_NE(c1, nullptr);
  ASSERT_NE(c2, nullptr);
  std::vector<int> order;  // handles of the write opportunities, -1 for a read
  int readsSeen = 0;
  events.onRead = [&](ServerClientConnection& c) {
    if (&c != c1 || events.received[c.SocketHandle()].empty()) return;
    ++readsSeen;
    order.push_back(-1);
    for (int i = 0; i < 3; ++i) {
      c2->ScheduleWrite();
      c1->ScheduleWrite();
    }
    EXPECT_EQ(std::count(order.begin(), order.end(), c2->SocketHandle()), 0) << "ran inside the handler";
  };
  int again = 2;  // c2's write handler asks for two more, one per turn
  events.onWrite = [&](ServerClientConnection& c) {
    order.push_back(c.SocketHandle());
    if (&c == c2 && again > 0) {
      --again;
      c.ScheduleWrite();
      c.ScheduleWrite();
    }
  };
  ASSERT_TRUE(client1.Send("x"));
  ASSERT_TRUE(PollUntil([&] { return readsSeen == 1; }));
  EXPECT_EQ(order, (std::vector<int>{-1, c2->SocketHandle(), c1->SocketHandle()}));
  EXPECT_TRUE(server.WritesScheduled());
  for (int turn = 0; turn < 2; ++turn) {
    const auto start = std::chrono::steady_clock::now();
    server.Poll(20000);  // must not wait: a write opportunity is due
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
  EXPECT_EQ(order, (std::vector<int>{-1, c2->SocketHandle(), c1->SocketHandle(), c2->SocketHandle(),
                                     c2->SocketHandle()}));
  EXPECT_FALSE(server.WritesScheduled());
}

// A connection that closes while its write opportunity is scheduled gets none and is
// freed safely, whether it closes inside the turn or before it.
TEST_F(ServerSocketTest, ClosingConnectionLosesItsScheduledWrite) {
  struct Case {
    const char* name;
    bool closeInsideTurn;
  };
  for (const Case& k : {Case{"closed by a handler of the turn", true}, Case{"closed before the turn", false}}) {
    LoopbackClient client;
    ServerClientConnection* c = ConnectOne(client);
    ASSERT_NE(c, nullptr) << k.name;
    const int writesBefore = events.writes;
    if (k.closeInsideTurn) {
      events.onRead = [](ServerClientConnection& conn) {
        conn.ScheduleWrite();
        conn.Close();
      };
      ASSERT_TRUE(client.Send("x"));
    } else {
      c->ScheduleWrite();
      c->Close();
    }
    ASSERT_TRUE(PollUntil([&] { return events.live.empty(); })) << k.name;
    server.Poll(0);
    EXPECT_EQ(events.writes, writesBefore) << k.name;
    EXPECT_FALSE(server.WritesScheduled()) << k.name;
    EXPECT_TRUE(client.WaitClosed(5000)) << k.name;
    events.onRead = nullptr;
  }
}

TEST(ServerSocketListenTest, PortTakenFailsWithReasonAndSucceedsOnceFreed) {
  Recorder events;
  ServerSocket first(events);
  std::string error;
  first.SetPort(0);
  ASSERT_TRUE(first.Open(error)) << error;
  ServerSocket second(events);
  second.SetPort(first.BoundPort());
  EXPECT_FALSE(second.Open(error));
  EXPECT_FALSE(second.Active());
  EXPECT_NE(error.find(std::to_string(first.BoundPort())), std::string::npos) << error;
  first.CloseListener();
  EXPECT_TRUE(second.Open(error)) << error;
  EXPECT_TRUE(second.Active());
}

TEST(ServerSocketListenTest, UsesTheLowSixteenBitsOfThePort) {
  Recorder events;
  ServerSocket server(events);
  const uint16_t port = testing_support::FreePort();
  server.SetPort(0x10000 + port);
  std::string error;
  ASSERT_TRUE(server.Open(error)) << error;
  EXPECT_EQ(server.BoundPort(), port);
}

}  // namespace
