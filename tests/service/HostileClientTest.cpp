#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <thread>

#include "ChildProcess.h"
#include "HarnessServerTest.h"
#include "ProtocolClient.h"
#include "platform/ProcessInfo.h"
#include "service/ApbServer.h"

// Clients that misbehave, and clients from addresses that are not allowed, against
// the real service in a harness process: the server's memory and descriptors stay
// bounded and the well-behaved clients keep being served.
namespace {

using apb::LineList;
using namespace testing_support;
using Clock = std::chrono::steady_clock;

class HostileClientTest : public HarnessServerTest {
 protected:
  void SetUp() override { ::unsetenv(service::TSKD_APB_Server::kAllowedClientsVariable); }
  // The server still serves: a new record from `reporter` is acknowledged and
  // reaches `receiver`, each within the time given.
  void Served(ProtocolClient& reporter, ProtocolClient& receiver, int timeoutMs = 5000) {
    const int64_t key = nextKey++;
    ASSERT_TRUE(reporter.Send(BatchMessage(static_cast<uint32_t>(key), {{key, 1, 1}})));
    LineList m;
    ASSERT_TRUE(reporter.Read(m, timeoutMs)) << "no acknowledgement for key " << key;
    ASSERT_EQ(m.front(), "ANSWER");
    ASSERT_EQ(m[2], "0");
    ASSERT_TRUE(receiver.ReadBatch(m, timeoutMs, 0)) << "key " << key << " was not delivered";
    ASSERT_EQ(RecordsOf(m), (std::vector<Record>{{key, 1, 1}}));
  }
  // Waits until the server holds at most `count` descriptors.
  bool DescriptorsFallTo(long count, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (OpenDescriptors(server.Pid()) > count) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
};

// ---- allow-list ----

TEST_F(HostileClientTest, AllowListClosesOtherAddressesWithoutATimeset) {
  StartServer({}, {"APB_ALLOWED_CLIENTS=127.0.0.2"});
  ProtocolClient allowed;
  allowed.Connection().SetLocalAddress("127.0.0.2");
  Join(allowed);
  for (const char* from : {"127.0.0.1", "::1", "127.0.0.3"}) {
    LoopbackClient other;
    other.SetLocalAddress(from);
    ASSERT_TRUE(other.Connect(port)) << from;
    std::string got;
    EXPECT_FALSE(other.ReceiveUntil(got, "TIMESET", 3000)) << from << " was served";
    EXPECT_TRUE(other.WaitClosed(3000)) << from << " was not closed";
    EXPECT_TRUE(got.empty()) << from << " got \"" << got << "\"";
  }
  ProtocolClient second;
  second.Connection().SetLocalAddress("127.0.0.2");
  Join(second);
  Served(allowed, second);
  EXPECT_EQ(CountInFile(Log(), "accepted only from 127.0.0.2/32"), 1u);
  EXPECT_EQ(CountInFile(Log(), "refused a client connection from 127.0.0.1"), 1u);
  EXPECT_EQ(CountInFile(Log(), "refused a client connection from ::1"), 1u);
}

// A list that cannot be read is no reason to let everyone in: the service does not
// start, says why, and leaves the state file alone.
TEST_F(HostileClientTest, MalformedAllowListKeepsTheServiceFromStarting) {
  const std::string state = StateBytes({{5, 5, 5}});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "names no address"},
      {"127.0.0.2,", "empty entry"},
      {"10.0.0.0/33", "prefix length"},
      {"door-controller-1", "not an IPv4 or IPv6 address"},
  };
  for (const auto& [value, reason] : cases) {
    WriteWholeFile(dir.File("Torvane.dat"), state);
    ChildProcess child;
    ASSERT_TRUE(child.Start(APB_HARNESS_PATH, {"--port", std::to_string(port), "--state-dir", dir.Path()},
                            {"APB_ALLOWED_CLIENTS=" + value}, "", Log()));
    int status = -1;
    ASSERT_TRUE(child.Wait(10000, status)) << "\"" << value << "\": still running";
    EXPECT_EQ(status, 1) << value;
    EXPECT_EQ(CountInFile(Log(), "error: APB_ALLOWED_CLIENTS "), 1u) << value << ":\n"
                                                                     << ReadWholeFile(Log());
    EXPECT_EQ(CountInFile(Log(), reason), 1u) << value;
    EXPECT_EQ(CountInFile(Log(), "does not start"), 1u) << value;
    EXPECT_EQ(CountInFile(Log(), "listening on port"), 0u) << value << ": it listens";
    EXPECT_EQ(ReadWholeFile(dir.File("Torvane.dat")), state) << value;
  }
}

TEST_F(HostileClientTest, WithoutAllowListOneWarningSaysEveryAddressIsAccepted) {
  StartServer();
  ProtocolClient a, b;
  Join(a);
  b.Connection().SetLocalAddress("127.0.0.5");
  Join(b);
  Served(a, b);
  EXPECT_EQ(CountInFile(Log(), "APB_ALLOWED_CLIENTS is not set"), 1u);
}

// ---- misbehaving clients ----

// A "BEGIN" chunk without record lines is refused but leaves the message open; lines
// that then complete it carry their own valid checksum. They have no header, so none
// of their records may be merged (taking the first two for "BEGIN" and the id would
// merge the rest and lose those two). Found by fuzzing the read path.
TEST_F(HostileClientTest, LinesCompletingARefusedHeaderAreNotMerged) {
  StartServer();
  ProtocolClient a, b;
  Join(a);
  Join(b);
  ASSERT_TRUE(a.Send(Frame({"BEGIN", "3"})));
  LineList m;
  ASSERT_TRUE(a.Read(m, 5000));
  EXPECT_EQ(m, (LineList{"ANSWER", "3", "2", m[3], "END"}));
  ASSERT_TRUE(a.Send(Frame({"5,5,5", "6,6,6", "7,7,7"})));
  EXPECT_TRUE(b.Silent(500)) << "records of a message without a header were passed on";
  EXPECT_TRUE(a.Silent(10)) << "a message without a header was acknowledged";
  Served(a, b);  // and the next proper batch is taken as usual
}

// Sends `bytes` again and again until told to stop (or the server closes it).
class Flooder {
 public:
  Flooder(uint16_t port, std::string bytes, std::string prefix = "") {
    if (!client_.Connect(port)) return;
    thread_ = std::thread([this, bytes = std::move(bytes), prefix = std::move(prefix)] {
      if (!client_.Send(prefix)) return;
      while (!stop_ && client_.Send(bytes)) sent_ += bytes.size();
    });
  }
  ~Flooder() {
    stop_ = true;
    ::shutdown(client_.Fd(), SHUT_RDWR);  // unblocks a send the server is not taking
    if (thread_.joinable()) thread_.join();
  }
  bool Running() const { return thread_.joinable(); }
  size_t Sent() const { return sent_; }

 private:
  LoopbackClient client_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> sent_{0};
};

// While clients misbehave in every way the protocol allows - connected and silent,
// one endless line, one endless message, messages abandoned half-way by a close or a
// reset - two ordinary clients keep exchanging records on time; nothing of the
// abandoned messages is merged, memory stays bounded and every descriptor comes back.
TEST_F(HostileClientTest, MisbehavingClientsCostBoundedMemoryAndOthersAreServed) {
  StartServer();
  ProtocolClient a, b;
  Join(a);
  Join(b);
  const long fdsBefore = OpenDescriptors(server.Pid());
  const long rssBefore = ResidentKiB(server.Pid());
  ASSERT_GT(fdsBefore, 0);

  std::vector<LoopbackClient> silent(50);
  for (auto& c : silent) ASSERT_TRUE(c.Connect(port));
  std::string endlessLine(64 * 1024, 'x');
  Flooder lineFlood(port, endlessLine);
  std::string records;
  for (int i = 0; i < 1000; ++i) records += "777,1,1\r\n";
  Flooder messageFlood(port, records, "BEGIN\r\n1\r\n");
  ASSERT_TRUE(lineFlood.Running());
  ASSERT_TRUE(messageFlood.Running());

  // Half a message, then gone; the next connection may get the same handle and must
  // not inherit the half message (its rest alone must not complete it).
  const std::string abandoned = BatchMessage(4242, {{888, 1, 1}, {889, 1, 1}});
  const size_t half = abandoned.find("889");
  long rssPeak = rssBefore;
  const auto phaseEnd = Clock::now() + std::chrono::seconds(4);
  for (int round = 0; Clock::now() < phaseEnd; ++round) {
    LoopbackClient quitter;
    ASSERT_TRUE(quitter.Connect(port));
    ASSERT_TRUE(quitter.Send(abandoned.substr(0, half)));
    ASSERT_TRUE(WaitServerRead(quitter.Fd(), port, 10000)) << "the server did not read the half message";
    if (round % 2 == 0) {
      quitter.Abort();
    } else {
      quitter.Close();
    }
    LoopbackClient successor;
    ASSERT_TRUE(successor.Connect(port));
    ASSERT_TRUE(successor.Send(abandoned.substr(half)));
    ASSERT_NO_FATAL_FAILURE(Served(a, b));
    rssPeak = std::max(rssPeak, ResidentKiB(server.Pid()));
  }
  EXPECT_GT(lineFlood.Sent(), 1u << 20) << "the endless line was not read";
  EXPECT_GT(messageFlood.Sent(), 1u << 20) << "the endless message was not read";
  // Bounded: a few MiB for the readers and buffers of the misbehaving clients.
  EXPECT_LT(rssPeak - rssBefore, 64 * 1024 * MemoryBoundScale())
      << "resident KiB before " << rssBefore << ", peak " << rssPeak;

  silent.clear();
  ASSERT_TRUE(DescriptorsFallTo(fdsBefore + 2, 10000)) << OpenDescriptors(server.Pid()) << " descriptors";
  ASSERT_NO_FATAL_FAILURE(Served(a, b));
  // Keys 777 and 888/889 came only in refused or abandoned messages.
  EXPECT_TRUE(b.Silent(300));
  a.Connection().Close();
  b.Connection().Close();
}

// A few connections that send "BEGIN", id, "BEGIN", id, ... and never an "END" cost
// what other junk costs: the server's CPU time per MiB they send stays within a small
// factor of what an endless message of record lines costs (once it was a send per
// fragment, tens of times more), and meanwhile a new client gets its "TIMESET" and a
// reporting client its answers and deliveries promptly.
TEST_F(HostileClientTest, FragmentFloodCostsWhatOtherJunkCostsAndStarvesNoOne) {
  StartServer();
  ProtocolClient a, b;
  Join(a);
  Join(b);
  struct Flood {
    std::vector<std::unique_ptr<Flooder>> connections;
    size_t Sent() const {
      size_t total = 0;
      for (const auto& f : connections) total += f->Sent();
      return total;
    }
  };
  auto start = [&](Flood& flood, const std::string& bytes, const std::string& prefix) {
    for (int i = 0; i < 4; ++i) {
      flood.connections.push_back(std::make_unique<Flooder>(port, bytes, prefix));
      ASSERT_TRUE(flood.connections.back()->Running());
    }
  };
  auto waitSent = [](const Flood& flood, size_t bytes, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (flood.Sent() < bytes && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return flood.Sent() >= bytes;
  };
  // Server CPU milliseconds per MiB the flood sends, once the socket buffers are full.
  auto costPerMiB = [&](const Flood& flood) {
    EXPECT_TRUE(waitSent(flood, 8u << 20, 20000)) << "the flood did not get going";
    const size_t sent0 = flood.Sent();
    const long cpu0 = CpuTimeMs(server.Pid());
    waitSent(flood, sent0 + (64u << 20), 4000);
    const double mib = static_cast<double>(flood.Sent() - sent0) / (1 << 20);
    const double cost = static_cast<double>(CpuTimeMs(server.Pid()) - cpu0) / std::max(mib, 1.0);
    std::cout << mib << " MiB at " << cost << " ms of server CPU per MiB\n";
    return cost;
  };

  std::string records;
  for (int i = 0; i < 10000; ++i) records += "777,1,1\r\n";
  double recordCost = 0;
  {
    Flood endless;
    ASSERT_NO_FATAL_FAILURE(start(endless, records, "BEGIN\r\n1\r\n"));
    recordCost = costPerMiB(endless);
  }
  std::string fragments;
  for (int i = 0; i < 10000; ++i) fragments += "BEGIN\r\n1\r\n";
  Flood flood;
  ASSERT_NO_FATAL_FAILURE(start(flood, fragments, ""));
  const double fragmentCost = costPerMiB(flood);
  // 10 ms of slack: the tick granularity of the CPU clock.
  EXPECT_LT(fragmentCost, 3 * recordCost + 10)
      << "fragments cost " << fragmentCost << " ms/MiB, record lines " << recordCost << " ms/MiB";

  const int bound = 3000 * (MemoryBoundScale() > 1 ? 4 : 1);  // ms; sanitizer builds run slower
  for (int round = 0; round < 5; ++round) {
    const auto begin = Clock::now();
    ProtocolClient late;
    ASSERT_TRUE(late.Connect(port, bound));
    LineList m;
    ASSERT_TRUE(late.Read(m, bound)) << "round " << round << ": no TIMESET within " << bound << " ms";
    EXPECT_EQ(m.front(), "TIMESET");
    ASSERT_NO_FATAL_FAILURE(Served(a, b, bound)) << "round " << round;
    std::cout << "round " << round << ": TIMESET and a served report in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count()
              << " ms\n";
  }
  const size_t before = flood.Sent();
  EXPECT_TRUE(waitSent(flood, before + 1, 5000)) << "the flood is no longer read";
  flood.connections.clear();
  ASSERT_NO_FATAL_FAILURE(Served(a, b));
}

// Ten thousand connections opened and dropped at once, twice: first before the
// server has even accepted them, then once it holds them all. Each time the
// descriptors come back, memory stays bounded and two ordinary clients are served.
TEST_F(HostileClientTest, TenThousandConnectionsDroppedAtOnce) {
  constexpr size_t kConnections = 10000;
  if (platform::RaiseOpenFileLimit() < kConnections + 200) {
    GTEST_SKIP() << "the open-file limit of this machine is below " << kConnections + 200;
  }
  StartServer({}, {"APB_MAX_CONNECTIONS_PER_ADDRESS=0"});  // all of them come from 127.0.0.1
  ProtocolClient a, b;
  Join(a);
  Join(b);
  const long fdsBefore = OpenDescriptors(server.Pid());
  const long rssBefore = ResidentKiB(server.Pid());

  auto openAll = [&](std::vector<int>& fds) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    for (size_t i = 0; i < kConnections; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);  // EINPROGRESS is fine
    }
  };
  auto dropAll = [](std::vector<int>& fds) {
    const linger reset{1, 0};
    for (const int fd : fds) {
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(fd);
    }
    fds.clear();
  };

  for (const bool waitUntilHeld : {false, true}) {
    SCOPED_TRACE(waitUntilHeld ? "dropped once held" : "dropped at once");
    std::vector<int> fds;
    ASSERT_NO_FATAL_FAILURE(openAll(fds));
    if (waitUntilHeld) {
      // The limit is 10,000 with a and b among them.
      const auto deadline = Clock::now() + std::chrono::seconds(60);
      while (OpenDescriptors(server.Pid()) < fdsBefore + static_cast<long>(kConnections) - 2 &&
             Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      EXPECT_GE(OpenDescriptors(server.Pid()), fdsBefore + static_cast<long>(kConnections) - 2);
      ASSERT_NO_FATAL_FAILURE(Served(a, b, 20000));
    }
    const long rssHeld = ResidentKiB(server.Pid());
    std::cout << (waitUntilHeld ? "held " : "opened ") << kConnections << " connections: server resident "
              << rssHeld << " KiB, " << rssBefore << " KiB before\n";
    dropAll(fds);
    ASSERT_NO_FATAL_FAILURE(Served(a, b, 20000));
    EXPECT_TRUE(DescriptorsFallTo(fdsBefore, 30000))
        << OpenDescriptors(server.Pid()) << " descriptors, " << fdsBefore << " before";
    EXPECT_LT(std::max(rssHeld, ResidentKiB(server.Pid())) - rssBefore, 160 * 1024 * MemoryBoundScale())
        << "resident KiB before " << rssBefore << ", held " << rssHeld;
  }
  ASSERT_NO_FATAL_FAILURE(Served(a, b));
  EXPECT_TRUE(server.Running());
}

}  // namespace
