// The start-up login against a database server that never answers (its packets are
// dropped, as when the machine is off): the login gives up within its bound and says
// which server did not answer. No Firebird server is needed, only the client library.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "SilentNetwork.h"
#include "common/Scramble.h"
#include "database/IBDB.h"
#include "database/StartupConnect.h"
#include "dbapi/ClientApi.h"
#include "platform/Log.h"
#include "platform/ThreadMessages.h"

namespace database {
namespace {

using Clock = std::chrono::steady_clock;
using testing_support::kSilentAddress;

class UnansweredServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ClientLibraryLoaded()) GTEST_SKIP() << "no database client library: " << ClientLibraryLoad().report;
    std::string pattern = (std::filesystem::temp_directory_path() / "apb-silent.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    setenv("APB_SYSTEM_DIR", dir_.c_str(), 1);
    setenv("APB_COMPUTER_NAME", "SILENTTEST", 1);
    setenv("APB_ADMIN_PASSWORD", "irrelevant", 1);
    platform::SetLogSink([](platform::LogLevel, const std::string&) {});
    SetDestructionWait([](uint32_t) {});
  }
  void TearDown() override {
    SetDestructionWait(nullptr);
    platform::SetLogSink(nullptr);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    unsetenv("APB_SYSTEM_DIR");
    unsetenv("APB_ADMIN_PASSWORD");
  }
  void WriteSettings(const std::string& location) {
    std::ofstream(dir_ + "/VTR.ini", std::ios::trunc)
        << "[VTR]\r\nLocation=" << location << "\r\nPath=/srv/db/installation.fdb\r\nPROTOCOL=TCP\r\n"
        << "[LN]\r\nL=" << common::EncodeText("SYSDBA") << "\r\nP=" << common::EncodeText("masterkey")
        << "\r\n";
  }
  // Runs `body` where kSilentAddress never answers; skips the test when that network
  // cannot be made here.
  void InSilentNetwork(const std::function<void()>& body) {
    const std::string why = testing_support::RunInSilentNetwork(body);
    if (!why.empty()) GTEST_SKIP() << why;
  }

  std::string dir_;
};

// The client library's own connect timeout does not cover the TCP connect: without a
// bound of the login's own, a dropped connect holds the caller for the system's SYN
// retries (over two minutes on Linux).
TEST_F(UnansweredServerTest, LoginGivesUpWithinItsBoundNamingTheServer) {
  struct Case {
    std::string location;
    std::string server;  // as the reason names it
  } cases[] = {
      {kSilentAddress, std::string(kSilentAddress) + ":3050"},
      {std::string(kSilentAddress) + "/3051", std::string(kSilentAddress) + ":3051"},
  };
  InSilentNetwork([&] {
    platform::SetMainThreadId(platform::CurrentThreadId());
    for (const Case& c : cases) {
      WriteSettings(c.location);
      std::unique_ptr<TdmMaster> dmMaster;
      int waitingCalls = 0;
      ConnectWait wait;
      wait.waiting = [&waitingCalls] { ++waitingCalls; };
      const auto start = Clock::now();
      EXPECT_FALSE(StartupConnect(dmMaster, wait)) << c.location;
      const auto took = Clock::now() - start;
      EXPECT_LT(took, std::chrono::seconds(30)) << c.location;
      // Called at least every 200 ms: a watchdog fed from it never sees a gap of seconds.
      EXPECT_GE(waitingCalls, 10) << c.location;
      ASSERT_NE(dmMaster, nullptr);
      EXPECT_FALSE(dmMaster->IBD.Connected());
      const std::string why = dmMaster->ConnectFailure();
      EXPECT_NE(why.find("no answer from " + c.server + " within 10 s"), std::string::npos) << why;
      dmMaster.reset();
    }
  });
}

// A stop asked for while the login waits for the silent server ends the wait within
// a slice of it, not at the end of the bound.
TEST_F(UnansweredServerTest, AStopEndsTheWaitPromptly) {
  InSilentNetwork([&] {
    platform::SetMainThreadId(platform::CurrentThreadId());
    WriteSettings(kSilentAddress);
    std::atomic<bool> stop{false};
    std::thread stopper([&stop] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      stop = true;
    });
    ConnectWait wait;
    wait.stopAsked = [&stop] { return stop.load(); };
    std::unique_ptr<TdmMaster> dmMaster;
    const auto start = Clock::now();
    EXPECT_FALSE(StartupConnect(dmMaster, wait));
    const auto took = Clock::now() - start;
    stopper.join();
    EXPECT_LT(took, std::chrono::seconds(5));
    ASSERT_NE(dmMaster, nullptr);
    EXPECT_FALSE(dmMaster->IBD.Connected());
    EXPECT_NE(dmMaster->ConnectFailure().find("the service is stopping"), std::string::npos)
        << dmMaster->ConnectFailure();
    dmMaster.reset();
  });
}

// The probe on loopback: a listener answers; a closed port refuses, which is an
// answer the client library reports in its own words, not "no answer".
TEST(ProbeServerTest, AnAnswerAndARefusal) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));
  std::string error;
  EXPECT_EQ(ProbeServer({"127.0.0.1", port}, {}, std::chrono::seconds(10), error), ProbeOutcome::Answered)
      << error;
  ::close(fd);  // the port is closed now: refused
  EXPECT_EQ(ProbeServer({"127.0.0.1", port}, {}, std::chrono::seconds(10), error), ProbeOutcome::Failed);
  EXPECT_EQ(error.find("no answer"), std::string::npos) << error;
  EXPECT_NE(error.find("127.0.0.1:" + port), std::string::npos) << error;
}

}  // namespace
}  // namespace database
