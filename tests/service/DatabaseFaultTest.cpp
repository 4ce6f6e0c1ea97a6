#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>

#include "ChildProcess.h"
#include "FbTestEnv.h"
#include "ProtocolClient.h"
#include "TcpForwarder.h"
#include "common/Scramble.h"
#include "dbapi/IbxStatement.h"
#include "service/ApbServer.h"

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
    ASSERT_TRUE(dbtest::CreateDemoDatabase(target_, name_,
                                           {"--comp", kComputer, "--port", std::to_string(servicePort_)},
                                           kOperatorPassword, &output))
        << output;
    created_ = true;
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "server log:\n" << ReadWholeFile(Log()).substr(0, 20000);
    server_.reset();
    if (created_) dbtest::DropDatabase(target_, name_);
  }
  std::string Log() const { return dir_.File(logName_); }

  // Runs one statement (DDL or DML) on the test's database, committed.
  void Exec(const std::string& sql) { dbtest::ExecSql(target_, name_, sql); }
  // Waits until the log holds `text` (false at timeout or when the server ended).
  bool WaitForLog(const std::string& text, int timeoutMs) {
    return WaitFor([&] { return CountInFile(Log(), text) > 0 || !server_->Running(); }, timeoutMs) &&
           CountInFile(Log(), text) > 0;
  }
  // Stops the server with SIGTERM; its exit status, or -1.
  int StopServer() {
    server_->Signal(SIGTERM);
    int status = -1;
    return server_->Wait(20000, status) ? status : -1;
  }

  // VTR.ini naming the database through `port` of loopback.
  void WriteSettings(uint16_t port) {
    std::ofstream out(dir_.File("VTR.ini"), std::ios::trunc);
    out << "[VTR]\r\nLocation=127.0.0.1/" << port << "\r\nPath=" << file_ << "\r\nPROTOCOL=TCP\r\n"
        << "[LN]\r\nL=" << common::EncodeText(target_.user)
        << "\r\nP=" << common::EncodeText(target_.password) << "\r\n";
  }
  void StartServer() {
    server_ = std::make_unique<ChildProcess>();
    ASSERT_TRUE(
        server_->Start(APB_HARNESS_PATH,
                       {"--real-gate", "--gate-pause-ms", "0", "--period-ms", "10", "--port", "0",
                        "--state-dir", dir_.Path()},
                       {"APB_SYSTEM_DIR=" + dir_.Path(), std::string("APB_COMPUTER_NAME=") + kComputer,
                        std::string("APB_ADMIN_PASSWORD=") + kOperatorPassword, SmallQuarantineEnv()},
                       "", Log()));
  }

  dbtest::FbTarget target_;
  std::string file_;
  std::string name_;
  bool created_ = false;
  TempDir dir_;
  // Stored in the database before the server starts (TorvanePort), where 0 is no
  // port to listen on but a setting outside 1..65535: a port chosen beforehand.
  uint16_t servicePort_ = FreePort();
  std::string logName_ = "server.log";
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
  ASSERT_TRUE(WaitFor([&] { return forwarder.Accepted() >= 10; }, 60000))
      << forwarder.Accepted() << " passes";
  const long fdsBefore = SettledDescriptors(pid);
  const long rssBefore = ResidentKiB(pid);
  const uint64_t passesBefore = forwarder.Accepted();
  ASSERT_TRUE(WaitFor([&] { return forwarder.Accepted() >= passesBefore + 100; }, 120000))
      << forwarder.Accepted() - passesBefore << " passes";
  const long fdsAfter = SettledDescriptors(pid);
  const long rssAfter = ResidentKiB(pid);
  std::cout << forwarder.Accepted() - passesBefore << " failed passes: descriptors " << fdsBefore << " -> "
            << fdsAfter << ", resident " << rssBefore << " -> " << rssAfter << " KiB\n";
  EXPECT_LE(fdsAfter, fdsBefore);
  EXPECT_LT(rssAfter - rssBefore, 2048 * MemoryBoundScale())
      << "resident KiB grew across a hundred failed passes";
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

// A read of a setting that fails is not a setting that is absent: when the port
// cannot be read after the designated computer was, the pass gives up instead of
// configuring the service on the default port 1250, and the service stays running.
// Once the read works again, the next pass configures it on the stored port. The
// failure comes from the database itself: INIDATA becomes a view whose port value
// raises an exception while a row of FAULT_ON exists.
TEST_F(DatabaseFaultTest, AFailedSettingReadGivesUpThePassInsteadOfTakingTheDefault) {
  Exec(
      "CREATE TABLE INIDATA_ROWS (ID_SECTION VARCHAR(64) NOT NULL, ID_KEY VARCHAR(64) NOT NULL, "
      "ID_STRING VARCHAR(1024))");
  Exec("INSERT INTO INIDATA_ROWS SELECT ID_SECTION, ID_KEY, ID_STRING FROM INIDATA");
  Exec("DROP TABLE INIDATA");
  Exec("CREATE TABLE FAULT_ON (X INTEGER)");
  Exec("INSERT INTO FAULT_ON VALUES (1)");
  Exec("CREATE EXCEPTION E_SETTING_FAULT 'setting unreadable'");
  Exec(
      "CREATE FUNCTION CHECKED_VALUE (V VARCHAR(1024)) RETURNS VARCHAR(1024) AS BEGIN "
      "IF (EXISTS (SELECT 1 FROM FAULT_ON)) THEN EXCEPTION E_SETTING_FAULT; RETURN V; END");
  Exec(
      "CREATE VIEW INIDATA (ID_SECTION, ID_KEY, ID_STRING) AS SELECT ID_SECTION, ID_KEY, "
      "IIF(ID_KEY = 'TorvanePort', CHECKED_VALUE(ID_STRING), ID_STRING) FROM INIDATA_ROWS");
  WriteSettings(kFirebirdPort);
  StartServer();
  ASSERT_TRUE(WaitFor(
      [&] {
        return CountInFile(Log(), "cannot read the settings table") > 0 ||
               CountInFile(Log(), "configured:") > 0 || !server_->Running();
      },
      60000));
  EXPECT_EQ(CountInFile(Log(), "configured:"), 0u) << "configured although the port could not be read";
  EXPECT_EQ(CountInFile(Log(), "cannot read the settings table of the installation database (TorvanePort: "),
            1u);
  EXPECT_EQ(CountInFile(Log(), "no designated computer"), 0u) << "the designated computer was read";
  // Passes go on failing (each one logs in again) without configuring the service.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(server_->Running());
  EXPECT_EQ(CountInFile(Log(), "configured:"), 0u);
  LoopbackClient probe;
  EXPECT_FALSE(probe.Connect(servicePort_, 100)) << "listening while unconfigured";

  Exec("DELETE FROM FAULT_ON");
  ProtocolClient client;
  ASSERT_TRUE(client.Connect(servicePort_, 30000)) << "not listening on the stored port once it can be read";
  LineList m;
  ASSERT_TRUE(client.Read(m, 10000));
  EXPECT_EQ(m.front(), "TIMESET");
  EXPECT_EQ(CountInFile(Log(), "configured: designated computer " + std::string(kComputer) + ", port " +
                                   std::to_string(servicePort_)),
            1u);
  EXPECT_EQ(StopServer(), 0);
}

// Without a usable designated computer, or with the start-up login refused, the
// service neither stops nor listens: it says why once and tries again at every pass,
// and configures itself as soon as the database allows it.
TEST_F(DatabaseFaultTest, WaitsWithoutADesignatedComputerOrALoginAndConfiguresOnceThereIsOne) {
  const std::string comp = std::string("'") + kComputer + "'";
  struct Case {
    const char* what;
    const char* spoil;   // SQL that takes the configuration away
    const char* logged;  // what the server says while it waits
    std::string repair;  // SQL that gives it back
  };
  const Case cases[] = {
      {"TorvaneComp missing", "DELETE FROM INIDATA WHERE ID_KEY = 'TorvaneComp'",
       "no designated computer configured",
       "INSERT INTO INIDATA (ID_SECTION, ID_KEY, ID_STRING) VALUES ('ANTIPASSBACK', 'TorvaneComp', " + comp +
           ")"},
      {"TorvaneComp empty", "UPDATE INIDATA SET ID_STRING = '' WHERE ID_KEY = 'TorvaneComp'",
       "no designated computer configured",
       "UPDATE INIDATA SET ID_STRING = " + comp + " WHERE ID_KEY = 'TorvaneComp'"},
      {"TorvaneComp blank", "UPDATE INIDATA SET ID_STRING = '   ' WHERE ID_KEY = 'TorvaneComp'",
       "no designated computer configured",
       "UPDATE INIDATA SET ID_STRING = " + comp + " WHERE ID_KEY = 'TorvaneComp'"},
      {"TorvaneComp NULL", "UPDATE INIDATA SET ID_STRING = NULL WHERE ID_KEY = 'TorvaneComp'",
       "no designated computer configured",
       "UPDATE INIDATA SET ID_STRING = " + comp + " WHERE ID_KEY = 'TorvaneComp'"},
      {"start-up login refused", "UPDATE OPERATORS SET OP_LOGIN = 'SYSTEM_OFF' WHERE OP_LOGIN = 'SYSTEM'",
       "refused the start-up login",
       "UPDATE OPERATORS SET OP_LOGIN = 'SYSTEM' WHERE OP_LOGIN = 'SYSTEM_OFF'"},
  };
  WriteSettings(kFirebirdPort);
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    logName_ = "server-" + std::to_string(run++) + ".log";
    Exec(c.spoil);
    StartServer();
    ASSERT_TRUE(WaitForLog(c.logged, 60000)) << ReadWholeFile(Log());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // some passes more
    EXPECT_TRUE(server_->Running()) << "the service stopped";
    EXPECT_EQ(CountInFile(Log(), c.logged), 1u) << "said once, not at every pass";
    LoopbackClient probe;
    EXPECT_FALSE(probe.Connect(servicePort_, 100)) << "listening while unconfigured";

    Exec(c.repair);
    ProtocolClient client;
    ASSERT_TRUE(client.Connect(servicePort_, 30000)) << "not configured once the database allows it";
    LineList m;
    ASSERT_TRUE(client.Read(m, 10000));
    EXPECT_EQ(m.front(), "TIMESET");
    EXPECT_EQ(StopServer(), 0);
  }
}

}  // namespace
