#include "service/Main.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>

#include "ServiceTestSupport.h"
#include "TcpForwarder.h"
#include "database/Crypt.h"
#include "tests/database/FbTestEnv.h"

// The start-up gate against a database server that goes away and comes back, seen
// through a forwarder of the test's own (the real server is shared by other tests):
// the service keeps trying without growing, and configures itself once it can log in.
namespace {

using apb::LineList;
using namespace testing_support;
using Clock = std::chrono::steady_clock;

constexpr const char* kOperatorPassword = "Gate-Fault-1";
constexpr const char* kComputer = "GATEHOST";
constexpr uint16_t kFirebirdPort = 3050;

// The descriptors a process holds between passes: the least of a few samples, since a
// sample taken during a connection attempt counts that attempt's socket.
long SettledDescriptors(pid_t pid) {
  long least = OpenDescriptors(pid);
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(7));
    least = std::min(least, OpenDescriptors(pid));
  }
  return least;
}

bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class DatabaseFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = dbtest::ServerTarget();
    APB_REQUIRE_TARGET(target_);
    file_ = target_.dir + "/" + dbtest::UniqueFile("gate-fault");
    name_ = target_.host + ":" + file_;
    std::string output;
    ASSERT_TRUE(dbtest::CreateDemoDatabase(
        target_, name_, {"--comp", kComputer, "--port", std::to_string(servicePort_)}, kOperatorPassword, &output))
        << output;
    created_ = true;
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "server log:\n" << ReadWholeFile(Log()).substr(0, 20000);
    server_.reset();
    if (created_) dbtest::DropDatabase(target_, name_);
  }
  std::string Log() const { return dir_.File("server.log"); }

  // VTR.ini naming the database through `port` of loopback.
  void WriteSettings(uint16_t port) {
    std::ofstream out(dir_.File("VTR.ini"), std::ios::trunc);
    out << "[VTR]\r\nLocation=127.0.0.1/" << port << "\r\nPath=" << file_ << "\r\nPROTOCOL=TCP\r\n"
        << "[LN]\r\nL=" << database::EncodeText(target_.user) << "\r\nP=" << database::EncodeText(target_.password)
        << "\r\n";
  }
  void StartServer() {
    server_ = std::make_unique<ChildProcess>();
    ASSERT_TRUE(server_->Start(
        APB_HARNESS_PATH,
        {"--real-gate", "--gate-pause-ms", "0", "--period-ms", "10", "--port", "0", "--state-dir", dir_.Path()},
        {"APB_SYSTEM_DIR=" + dir_.Path(), std::string("APB_COMPUTER_NAME=") + kComputer,
         std::string("APB_ADMIN_PASSWORD=") + kOperatorPassword, SmallQuarantineEnv()},
        "", Log()));
  }

  dbtest::FbTarget target_;
  std::string file_;
  std::string name_;
  bool created_ = false;
  TempDir dir_;
  uint16_t servicePort_ = FreePort();
  std::unique_ptr<ChildProcess> server_;
};

// A hundred passes fail while the database is away (each a connection the forwarder
// accepts and drops at once): descriptors and memory stay as they were after the
// first few, nobody listens, and the outage is logged once. Back again, the next pass
// configures the service and clients are served on the configured port.
TEST_F(DatabaseFaultTest, ConfiguresOnceTheDatabaseIsBackWithoutGrowingAcrossFailedPasses) {
  TcpForwarder forwarder(kFirebirdPort, TcpForwarder::Mode::Drop);
  ASSERT_TRUE(forwarder.Listening());
  WriteSettings(forwarder.Port());
  StartServer();
  const pid_t pid = server_->Pid();
  ASSERT_TRUE(WaitFor([&] { return forwarder.Accepted() >= 10; }, 60000)) << forwarder.Accepted() << " passes";
  const long fdsBefore = SettledDescriptors(pid);
  const long rssBefore = ResidentKiB(pid);
  const uint64_t passesBefore = forwarder.Accepted();
  ASSERT_TRUE(WaitFor([&] { return forwarder.Accepted() >= passesBefore + 100; }, 120000))
      << forwarder.Accepted() - passesBefore << " passes";
  const long fdsAfter = SettledDescriptors(pid);
  const long rssAfter = ResidentKiB(pid);
  std::cout << forwarder.Accepted() - passesBefore << " failed passes: descriptors " << fdsBefore << " -> " << fdsAfter
            << ", resident " << rssBefore << " -> " << rssAfter << " KiB\n";
  EXPECT_LE(fdsAfter, fdsBefore);
  EXPECT_LT(rssAfter - rssBefore, 2048 * MemoryBoundScale()) << "resident KiB grew across a hundred failed passes";
  EXPECT_TRUE(server_->Running());
  EXPECT_EQ(CountInFile(Log(), "installation database unreachable"), 1u);
  LoopbackClient probe;
  EXPECT_FALSE(probe.Connect(servicePort_, 100)) << "listening while unconfigured";

  forwarder.SetMode(TcpForwarder::Mode::Forward);
  ProtocolClient client;
  ASSERT_TRUE(client.Connect(servicePort_, 30000)) << "not listening after the database came back";
  LineList m;
  ASSERT_TRUE(client.Read(m, 10000));
  EXPECT_EQ(m.front(), "TIMESET");
  EXPECT_EQ(CountInFile(Log(), std::string("configured: designated computer ") + kComputer), 1u);
  EXPECT_EQ(CountInFile(Log(), "installation database reachable again"), 1u);

  // Configured for good: the database may go away again without the service noticing.
  const uint64_t passes = forwarder.Accepted();
  forwarder.SetMode(TcpForwarder::Mode::Drop);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(forwarder.Accepted(), passes) << "the configured service still logs in";
  ProtocolClient other;
  ASSERT_TRUE(other.Connect(servicePort_, 5000));
  ASSERT_TRUE(other.Read(m, 10000));
  EXPECT_EQ(m.front(), "TIMESET");
  server_->Signal(SIGTERM);
  int status = -1;
  ASSERT_TRUE(server_->Wait(20000, status));
  EXPECT_EQ(status, 0);
}

}  // namespace
