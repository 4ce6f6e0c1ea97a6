#include "platform/ServerSocket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "LoopbackClient.h"
#include "platform/Log.h"
#include "platform/Tick.h"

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

// The bound on the unsent output of all connections together. Connections that
// read nothing, each under its own congestion bound: once their sum is over the
// budget each of them counts as congested, while a connection that holds nothing
// unsent (a client that reads) does not and is served on. Past the hard line the
// connection holding the most is closed (not the one being written to), and only as
// many as bring the sum back under the line.
TEST_F(ServerSocketTest, OutputBudgetCongestsWhoHoldsOutputAndClosesTheLargest) {
  constexpr size_t kBudget = 256 * 1024;
  server.SetOutputLimits(size_t{1} << 20, size_t{16} << 20);  // no connection reaches its own
  server.SetOutputBudget(kBudget);
  ASSERT_EQ(server.OutputHardLine(), kBudget + kBudget / 4);
  std::vector<LoopbackClient> silent(4);
  std::vector<ServerClientConnection*> held;
  for (LoopbackClient& client : silent) {
    client.SetReceiveBuffer(4096);
    held.push_back(ConnectOne(client));
    ASSERT_NE(held.back(), nullptr);
  }
  LoopbackClient reader;
  ServerClientConnection* served = ConnectOne(reader);
  ASSERT_NE(served, nullptr);
  const std::string chunk(4096, 'x');
  // Fills `c` until it holds at least `bytes` unsent.
  auto fill = [&](ServerClientConnection* c, size_t bytes) {
    for (int i = 0; i < 10000 && c->PendingOutput() < bytes; ++i) ASSERT_EQ(c->SendText(chunk), 4096);
    ASSERT_GE(c->PendingOutput(), bytes);
  };
  ASSERT_NO_FATAL_FAILURE(fill(held[0], 40 * 1024));
  ASSERT_NO_FATAL_FAILURE(fill(held[1], 150 * 1024));
  ASSERT_NO_FATAL_FAILURE(fill(held[2], 40 * 1024));
  EXPECT_LE(server.UnsentOutput(), kBudget);
  for (ServerClientConnection* c : held) EXPECT_FALSE(c->OutputCongested());
  ASSERT_NO_FATAL_FAILURE(fill(held[3], kBudget - server.UnsentOutput() + 1));
  ASSERT_GT(server.UnsentOutput(), kBudget);
  size_t sum = 0;
  for (ServerClientConnection* c : held) {
    EXPECT_TRUE(c->OutputCongested()) << c->PendingOutput() << " bytes unsent";
    sum += c->PendingOutput();
  }
  EXPECT_EQ(server.UnsentOutput(), sum);
  EXPECT_FALSE(served->OutputCongested());
  ASSERT_EQ(served->SendText("still served\r\n"), 14);
  std::string got;
  ASSERT_TRUE(reader.ReceiveUntil(got, "still served\r\n", 5000));
  EXPECT_EQ(server.OutputBudgetClosures(), 0u);

  // Small texts to a smaller one take the sum over the hard line: the largest goes.
  const size_t largest = held[1]->PendingOutput();
  int result = 0;
  while (server.OutputBudgetClosures() == 0 && result >= 0)
    result = held[2]->SendText("ANSWER\r\n1\r\n0\r\n");
  EXPECT_GT(result, 0) << "the connection written to was closed, not the largest";
  EXPECT_FALSE(held[1]->Connected());
  EXPECT_EQ(server.OutputBudgetClosures(), 1u);
  for (size_t i : {size_t{0}, size_t{2}, size_t{3}}) EXPECT_TRUE(held[i]->Connected()) << i;
  EXPECT_LE(server.UnsentOutput(), server.OutputHardLine() - largest + 64);
  EXPECT_TRUE(PollUntil([&] { return events.live.size() == 4; }));
  EXPECT_TRUE(silent[1].WaitClosed(5000));
  EXPECT_TRUE(served->Connected());

  // Once the others read, the sum drains to zero and nobody is congested.
  for (size_t i : {size_t{0}, size_t{2}, size_t{3}}) {
    std::string drained;
    ASSERT_TRUE(PollUntil(
        [&] {
          silent[i].ReceiveSome(drained, 1, 1 << 20);
          return held[i]->PendingOutput() == 0;
        },
        20000));
  }
  EXPECT_EQ(server.UnsentOutput(), 0u);
  for (size_t i : {size_t{0}, size_t{2}, size_t{3}}) EXPECT_FALSE(held[i]->OutputCongested());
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
  for (const Case& k :
       {Case{"closed by a handler of the turn", true}, Case{"closed before the turn", false}}) {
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

// The port must be known before the bind: one the system just handed out and that was
// released again. Something else may take it in between (an outgoing connection),
// so a failed listen is tried once more with another.
TEST(ServerSocketListenTest, UsesTheLowSixteenBitsOfThePort) {
  Recorder events;
  ServerSocket server(events);
  std::string error;
  uint16_t port = 0;
  for (int attempt = 0; attempt < 2 && !server.Active(); ++attempt) {
    testing_support::ReservedPort probe;
    ASSERT_NE(probe.Port(), 0);
    probe.Release();
    port = probe.Port();
    server.SetPort(0x10000 + port);
    if (!server.Open(error)) std::cerr << "attempt " << attempt + 1 << ": " << error << "\n";
  }
  ASSERT_TRUE(server.Active()) << error;
  EXPECT_EQ(server.BoundPort(), port);
}

// ---- admission: allow-list, connection limit, descriptors ----

// Collects the log lines while it lives.
class LogCapture {
 public:
  LogCapture() {
    platform::SetLogSink([this](platform::LogLevel, const std::string& line) { lines_.push_back(line); });
  }
  ~LogCapture() { platform::SetLogSink({}); }
  size_t Count(const std::string& part) const {
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(),
                                             [&](const std::string& l) { return l.find(part) != l.npos; }));
  }
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

platform::PeerAllowList AllowList(const char* text) {
  platform::PeerAllowList list;
  std::string error;
  EXPECT_TRUE(platform::PeerAllowList::Parse(text, list, error)) << error;
  return list;
}

class AdmissionTest : public ServerSocketTest {
 protected:
  // Polls until the server has closed the client's connection; true when it did so
  // without a connect event and without sending a byte.
  ::testing::AssertionResult Refused(LoopbackClient& client) {
    const auto connects = [&] { return std::count(events.log.begin(), events.log.end(), "connect"); };
    const auto before = connects();
    std::string got;
    bool closed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!closed && std::chrono::steady_clock::now() < deadline) {
      server.Poll(5);
      closed = client.ReceiveSome(got, 5) < 0;
    }
    if (!closed) return ::testing::AssertionFailure() << "still open";
    if (connects() != before) return ::testing::AssertionFailure() << "the connection was registered";
    if (!got.empty()) return ::testing::AssertionFailure() << "closed after sending \"" << got << "\"";
    return ::testing::AssertionSuccess();
  }
};

TEST_F(AdmissionTest, OnlyPeersOnTheAllowListReachTheConnectEvent) {
  struct Case {
    const char* list;
    const char* from;  // local address of the client
    bool served;
  };
  const std::vector<Case> cases = {
      {"127.0.0.2", "127.0.0.1", false},    {"127.0.0.2", "127.0.0.2", true},
      {"127.0.0.0/30", "127.0.0.3", true},  {"127.0.0.0/30", "127.0.0.4", false},
      {"127.0.0.2", "::1", false},          {"::1", "::1", true},
      {"::1,127.0.0.9", "127.0.0.9", true},
  };
  for (const auto& c : cases) {
    server.SetAllowList(AllowList(c.list));
    LoopbackClient client;
    client.SetLocalAddress(c.from);
    ASSERT_TRUE(client.Connect(server.BoundPort())) << c.from;
    if (c.served) {
      const std::string hello = std::string("hello from ") + c.from;
      ASSERT_TRUE(client.Send(hello));
      EXPECT_TRUE(PollUntil([&] {
        return std::any_of(events.received.begin(), events.received.end(),
                           [&](const auto& r) { return r.second.ends_with(hello); });  // handles are reused
      })) << c.from
          << " in " << c.list;
    } else {
      EXPECT_TRUE(Refused(client)) << c.from << " in " << c.list;
    }
  }
  server.SetAllowList(std::nullopt);
  ASSERT_TRUE(PollUntil([&] { return events.live.empty(); }));
  LoopbackClient anyone;
  EXPECT_NE(ConnectOne(anyone), nullptr) << "without a list every peer is served";
}

// However often an address knocks, it costs one line per minute; a second address
// gets its own line.
TEST_F(AdmissionTest, ARefusedAddressIsLoggedOncePerMinute) {
  platform::ManualTickSource ticks(0xFFFF0000u);  // the minute spans the wrap of the counter
  platform::ScopedTickSource useTicks(ticks);
  LogCapture log;
  server.SetAllowList(AllowList("127.0.0.2"));
  auto knock = [&](const char* from, int times) {
    for (int i = 0; i < times; ++i) {
      LoopbackClient client;
      client.SetLocalAddress(from);
      ASSERT_TRUE(client.Connect(server.BoundPort()));
      ASSERT_TRUE(Refused(client));
    }
  };
  knock("127.0.0.1", 5);
  knock("127.0.0.3", 1);
  EXPECT_EQ(log.Count("from 127.0.0.1"), 1u);
  EXPECT_EQ(log.Count("from 127.0.0.3"), 1u);
  ticks.Advance(ServerSocket::kRefusalLogIntervalMs - 1);
  knock("127.0.0.1", 2);
  EXPECT_EQ(log.Count("from 127.0.0.1"), 1u);
  ticks.Advance(1);
  knock("127.0.0.1", 1);
  ASSERT_EQ(log.Count("from 127.0.0.1"), 2u);
  EXPECT_EQ(log.Count("(6 more since the last report)"), 1u) << log.Lines().back();
  EXPECT_EQ(server.Refusals().notAllowed, 9u);
}

// More refused addresses than the table holds share one line per minute.
TEST_F(AdmissionTest, RefusalLogForgetsNoMoreThanItsTableHolds) {
  platform::ManualTickSource ticks(1);
  platform::ScopedTickSource useTicks(ticks);
  LogCapture log;
  server.SetAllowList(AllowList("127.0.0.2"));
  constexpr size_t kAddresses = ServerSocket::kRefusalLogPeers + 50;
  for (size_t i = 0; i < kAddresses; ++i) {
    LoopbackClient client;
    client.SetLocalAddress("127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250));
    ASSERT_TRUE(client.Connect(server.BoundPort()));
    client.Close();
    if (i % 100 == 99) server.Poll(0);
  }
  ASSERT_TRUE(PollUntil([&] { return server.Refusals().notAllowed == kAddresses; }));
  EXPECT_EQ(log.Count("the address is not allowed"), ServerSocket::kRefusalLogPeers);
  EXPECT_EQ(log.Count("too many to name each"), 1u);
  // A minute later the table makes room again.
  ticks.Advance(ServerSocket::kRefusalLogIntervalMs);
  LoopbackClient late;
  late.SetLocalAddress("127.2.0.1");
  ASSERT_TRUE(late.Connect(server.BoundPort()));
  ASSERT_TRUE(Refused(late));
  EXPECT_EQ(log.Count("from 127.2.0.1"), 1u);
}

// At the limit a new connection is closed at once, unserved; one line says so for the
// whole burst and one when connections are accepted again.
TEST_F(AdmissionTest, ConnectionsBeyondTheLimitAreRefusedAndLoggedOncePerBurst) {
  LogCapture log;
  server.SetMaxConnections(3);
  EXPECT_EQ(server.MaxConnections(), 3u);
  std::vector<LoopbackClient> held(3);
  for (auto& c : held) ASSERT_NE(ConnectOne(c), nullptr);
  std::vector<LoopbackClient> extra(5);
  for (auto& c : extra) {
    ASSERT_TRUE(c.Connect(server.BoundPort()));
    EXPECT_TRUE(Refused(c));
  }
  EXPECT_EQ(server.ConnectionCount(), 3u);
  EXPECT_EQ(server.Refusals().atLimit, 5u);
  EXPECT_EQ(log.Count("limit of 3 reached"), 1u);
  // The held clients are still served.
  ASSERT_TRUE(held[0].Send("still here"));
  EXPECT_TRUE(PollUntil([&] {
    return std::any_of(events.received.begin(), events.received.end(),
                       [](const auto& r) { return r.second == "still here"; });
  }));
  held[1].Close();
  ASSERT_TRUE(PollUntil([&] { return server.ConnectionCount() == 2; }));
  LoopbackClient next;
  EXPECT_NE(ConnectOne(next), nullptr);
  EXPECT_EQ(log.Count("5 refused while at the limit"), 1u);
  LoopbackClient over;
  ASSERT_TRUE(over.Connect(server.BoundPort()));
  EXPECT_TRUE(Refused(over));
  EXPECT_EQ(log.Count("limit of 3 reached"), 2u) << "a new burst is reported again";
}

// One address holds at most the per-address cap: a connection beyond it is closed at
// once, unserved, while another address is still served; closing some of the held
// connections frees their places. However often it knocks, the address costs one
// line per minute.
TEST_F(AdmissionTest, ConnectionsBeyondThePerAddressCapAreRefused) {
  platform::ManualTickSource ticks(1);
  platform::ScopedTickSource useTicks(ticks);
  LogCapture log;
  constexpr size_t kCap = 4;
  server.SetMaxConnectionsPerAddress(kCap);
  auto from = [](const char* address) {
    LoopbackClient c;
    c.SetLocalAddress(address);
    return c;
  };
  platform::PeerAddress local{};
  local[10] = local[11] = 0xFF;
  local[12] = 127;
  local[15] = 1;

  std::vector<LoopbackClient> held;
  for (size_t i = 0; i < kCap; ++i) {
    held.push_back(from("127.0.0.1"));
    ASSERT_NE(ConnectOne(held.back()), nullptr) << i;
  }
  EXPECT_EQ(server.ConnectionsFrom(local), kCap);
  for (int i = 0; i < 3; ++i) {
    LoopbackClient over = from("127.0.0.1");
    ASSERT_TRUE(over.Connect(server.BoundPort()));
    EXPECT_TRUE(Refused(over)) << i;
  }
  EXPECT_EQ(server.Refusals().atAddressCap, 3u);
  EXPECT_EQ(server.Refusals().atLimit, 0u);
  EXPECT_EQ(log.Count("refused a client connection from 127.0.0.1: the address already holds 4 connections"),
            1u);

  LoopbackClient other = from("127.0.0.2");
  ASSERT_NE(ConnectOne(other), nullptr) << "another address is served";
  ASSERT_TRUE(other.Send("from .2"));
  EXPECT_TRUE(PollUntil([&] {
    return std::any_of(events.received.begin(), events.received.end(),
                       [](const auto& r) { return r.second == "from .2"; });
  }));
  EXPECT_EQ(server.ConnectionCount(), kCap + 1);

  // Two of the held ones go (one orderly, one reset): two places come free, no more.
  held[0].Close();
  held[1].Abort();
  ASSERT_TRUE(PollUntil([&] { return server.ConnectionsFrom(local) == kCap - 2; }));
  for (int i = 0; i < 2; ++i) {
    held.push_back(from("127.0.0.1"));
    ASSERT_NE(ConnectOne(held.back()), nullptr) << "a freed place is taken again";
  }
  EXPECT_EQ(server.ConnectionsFrom(local), kCap);
  LoopbackClient over = from("127.0.0.1");
  ASSERT_TRUE(over.Connect(server.BoundPort()));
  EXPECT_TRUE(Refused(over));
  EXPECT_EQ(server.Refusals().atAddressCap, 4u);
  EXPECT_EQ(log.Count("from 127.0.0.1"), 1u) << "more than one line within the minute";
  ticks.Advance(ServerSocket::kRefusalLogIntervalMs);
  LoopbackClient late = from("127.0.0.1");
  ASSERT_TRUE(late.Connect(server.BoundPort()));
  EXPECT_TRUE(Refused(late));
  EXPECT_EQ(log.Count("from 127.0.0.1"), 2u);
  EXPECT_EQ(log.Count("(3 more since the last report)"), 1u);

  // Without a cap (0) the address is served beyond it.
  server.SetMaxConnectionsPerAddress(0);
  LoopbackClient uncapped = from("127.0.0.1");
  EXPECT_NE(ConnectOne(uncapped), nullptr);
  EXPECT_EQ(server.ConnectionsFrom(local), kCap + 1);
}

#ifndef _WIN32
// The open-file limit (RLIMIT_NOFILE) bounds connections on Linux only: Windows has no
// per-process table of socket handles with a hard limit.
TEST(ServerSocketLimitTest, TheLimitStaysBelowTheOpenFileLimit) {
  Recorder events;
  ServerSocket server(events);
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  server.SetMaxConnections(static_cast<size_t>(-1));
  if (lim.rlim_cur != RLIM_INFINITY) {
    EXPECT_EQ(server.MaxConnections(), lim.rlim_cur - ServerSocket::kReservedDescriptors);
  }
  server.SetMaxConnections(0);
  EXPECT_EQ(server.MaxConnections(), 1u);
  server.SetMaxConnections(ServerSocket::kDefaultMaxConnections);
  EXPECT_LE(server.MaxConnections(), ServerSocket::kDefaultMaxConnections);
}

// When the process runs out of descriptors, a waiting connection is closed with the
// spare descriptor instead of keeping the listener ready (a loop that polls it would
// spin); once descriptors are free, connections are served again.
TEST_F(AdmissionTest, OutOfDescriptorsRefusesInsteadOfSpinning) {
  LogCapture log;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The client needs its descriptor before the process runs out.
  LoopbackClient client;
  std::vector<int> filler;
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  ASSERT_TRUE(client.Connect(server.BoundPort()));
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    filler.push_back(fd);
  }
  const bool refused = Refused(client);
  const int ready = server.Poll(0);  // the listener is no longer ready
  for (const int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(refused);
  EXPECT_EQ(ready, 0);
  EXPECT_GE(server.Refusals().noDescriptor, 1u);
  EXPECT_EQ(log.Count("cannot accept a client connection"), 1u);
  LoopbackClient later;
  EXPECT_NE(ConnectOne(later), nullptr);
}

#endif  // !_WIN32

}  // namespace

namespace {

// An option's value; -1 when it cannot be read. Zeroed first: a Boolean option may
// come back in fewer bytes than an int (Wine's SO_KEEPALIVE).
int IntOption(int fd, int level, int name) {
  int value = 0;
#ifdef _WIN32
  int length = sizeof value;
  if (::getsockopt(static_cast<SOCKET>(fd), level, name, reinterpret_cast<char*>(&value), &length) != 0)
    return -1;
#else
  socklen_t length = sizeof value;
  if (::getsockopt(fd, level, name, &value, &length) != 0) return -1;
#endif
  return value;
}

}  // namespace

// Every accepted connection carries the options derived from the dead-link seconds,
// read back from the socket the server accepted (Windows: SIO_KEEPALIVE_VALS, whose
// values cannot be read back; it turns SO_KEEPALIVE on). Off leaves the system's
// sockets as they were.
TEST_F(ServerSocketTest, AcceptedConnectionsGetTheKeepAliveOptions) {
  struct Case {
    uint32_t seconds;
    int keepAlive, idle, interval, probes, userTimeoutMs;
  };
  const Case cases[] = {{6, 1, 2, 1, 4, 6000}, {60, 1, 20, 5, 8, 60000}, {0, 0, -1, -1, -1, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.seconds);
    server.SetKeepAlive(platform::KeepAlive::ForDeadLinkSeconds(k.seconds));
    LoopbackClient client;
    ServerClientConnection* c = ConnectOne(client);
    ASSERT_NE(c, nullptr);
    const int fd = c->SocketHandle();
    EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE) != 0, k.keepAlive != 0);
#ifndef _WIN32
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), k.userTimeoutMs);
    if (k.keepAlive != 0) {
      EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), k.idle);
      EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), k.interval);
      EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPCNT), k.probes);
    }
#endif
    std::string error;
    EXPECT_TRUE(platform::SetKeepAlive(fd, server.KeepAliveOptions(), error)) << error;
    client.Close();
    ASSERT_TRUE(PollUntil([&] { return events.live.empty(); }));
  }
}
