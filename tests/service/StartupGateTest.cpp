// The start-up gate over a scripted configuration source, run on the test thread (no
// service threads, no database): what each answer of the source makes of the service.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "ProtocolClient.h"
#include "apb/InfoList.h"
#include "platform/Log.h"
#include "service/ApbServer.h"
#include "service/ConfigurationSource.h"

namespace {

using service::ConfigurationReading;
using service::ConfigurationWait;
using testing_support::TempDir;

// Already in upper case, because the gate compares names exactly: the case table shows "gatetest"
// being treated as another computer.
constexpr const char* kComputer = "GATETEST";

// Answers from a script, one per attempt; throws when the script says so or runs out.
class ScriptedSource final : public service::ConfigurationSource {
 public:
  // The script is moved in, but the counter stays the caller's: the server owns this source, so a
  // test can read the count only through an int that lives outside both.
  explicit ScriptedSource(std::deque<std::optional<ConfigurationReading>> script, int& calls)
      : script_(std::move(script)), calls_(calls) {}
  ConfigurationReading Read() override {
    // Counted before the script is looked at, so an attempt that throws counts too. That lets a
    // test detect a read made after the script has run out.
    ++calls_;
    // The empty check must come first, since front() of an empty deque is undefined. A nullopt
    // entry is not popped, so once reached it makes every later attempt throw as well.
    if (script_.empty() || !script_.front()) throw std::runtime_error("no answer");
    ConfigurationReading r = std::move(*script_.front());
    script_.pop_front();
    return r;
  }

 private:
  std::deque<std::optional<ConfigurationReading>> script_;
  int& calls_;
};

// An answer that leaves `configuration` unset, which is what keeps the gate waiting; `pause`
// decides whether the gate should wait before its next attempt.
ConfigurationReading NotYet(ConfigurationWait why, bool pause) {
  ConfigurationReading r;
  r.why = why;
  r.pauseBeforeRetry = pause;
  return r;
}

// An answer with a configuration. Whether it configures or stops the service depends on `computer`
// matching this machine's name.
ConfigurationReading Designated(const std::string& computer, int32_t port) {
  ConfigurationReading r;
  r.configuration = service::Configuration{computer, port};
  return r;
}

// Opens the server's inner state to the tests and replaces the gate's wait with a recording, so a
// pass that would pause for 4000 ms returns at once and the length asked for can be checked.
class GateServer final : public service::TSKD_APB_Server {
 public:
  explicit GateServer(std::unique_ptr<service::ConfigurationSource> source)
      : TSKD_APB_Server(std::move(source)) {
    SetGatePause([this](std::chrono::milliseconds ms) { pauses.push_back(ms); });
  }
  bool IsConfigured() const { return Configured; }
  int32_t Port() const { return ListenPort; }
  // -1 means there is no register at all, which keeps that case apart from an existing but empty
  // one (0).
  int Records() const { return InfoList ? InfoList->Count() : -1; }
  platform::ServerSocket& Socket() { return ServerSocket1; }
  std::vector<std::chrono::milliseconds> pauses;
};

// Gives each test a temporary state folder holding one record, a known computer name and a
// captured log. Servers are locals of the test bodies, so they are gone before TearDown removes
// the log sink and restores the name.
class StartupGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied at once, because setenv may invalidate the pointer getenv returned.
    if (const char* v = std::getenv("APB_COMPUTER_NAME")) savedName_ = v;
    ::setenv("APB_COMPUTER_NAME", kComputer, 1);
    platform::SetLogSink([this](platform::LogLevel, const std::string& line) { log_.push_back(line); });
    // One record in the state file, to see whether the gate loaded it.
    stateBytes_ = testing_support::StateBytes({{42, 7, 1}});
    testing_support::WriteWholeFile(dir_.File("Torvane.dat"), stateBytes_);
  }
  void TearDown() override {
    // The sink captures this fixture, so it must be removed before the fixture is destroyed.
    platform::SetLogSink(nullptr);
    if (savedName_) {
      ::setenv("APB_COMPUTER_NAME", savedName_->c_str(), 1);
    } else {
      ::unsetenv("APB_COMPUTER_NAME");
    }
  }
  // Builds a server ready for SupervisionTick. The registers are created here so that an
  // unconfigured server reports 0 records rather than -1. Every server made in one test shares the
  // folder and adds to the same `calls_`.
  std::unique_ptr<GateServer> Server(std::deque<std::optional<ConfigurationReading>> script) {
    auto server = std::make_unique<GateServer>(std::make_unique<ScriptedSource>(std::move(script), calls_));
    server->SetStateDirectory(dir_.Path());
    server->CreateRegisters();
    return server;
  }

  TempDir dir_;
  std::string stateBytes_;
  int calls_ = 0;
  std::vector<std::string> log_;
  // Empty when the variable was not set, so TearDown can unset it instead of leaving an empty
  // value behind.
  std::optional<std::string> savedName_;
};

TEST_F(StartupGateTest, EachAnswerOfTheSource) {
  struct Case {
    const char* what;
    std::optional<ConfigurationReading> reading;  // nullopt: the source fails
    bool configured;
    bool stopped;
    bool paused;
  };
  const Case cases[] = {
      {"database unreachable", NotYet(ConfigurationWait::DatabaseUnreachable, true), false, false, true},
      {"no client library", NotYet(ConfigurationWait::NoClientLibrary, true), false, false, true},
      {"login refused", NotYet(ConfigurationWait::LoginRefused, true), false, false, true},
      {"settings unreadable", NotYet(ConfigurationWait::ReaderFailed, true), false, false, true},
      {"no designated computer", NotYet(ConfigurationWait::NoDesignatedComputer, false), false, false, false},
      {"the source fails", std::nullopt, false, false, false},
      {"this computer", Designated(kComputer, 0), true, false, false},  // port 0: any free one
      {"this computer in lower case", Designated("gatetest", 1250), false, true, false},
      {"another computer", Designated("OTHER", 1250), false, true, false},
  };
  for (const Case& c : cases) {
    // A fresh server with a one-entry script, so no case inherits what an earlier answer made of
    // the service.
    auto server = Server({c.reading});
    server->SupervisionTick();
    EXPECT_EQ(server->IsConfigured(), c.configured) << c.what;
    EXPECT_EQ(server->Terminated(), c.stopped) << c.what;
    EXPECT_EQ(server->pauses.size(), c.paused ? 1u : 0u) << c.what;
    if (c.paused) {
      EXPECT_EQ(server->pauses[0], std::chrono::milliseconds(4000)) << c.what;
    }
    EXPECT_EQ(server->Records(), c.configured ? 1 : 0)
        << c.what << ": the state file is loaded only when configured";
    EXPECT_EQ(server->Socket().Active(), c.configured)
        << c.what << ": the listener opens in the pass that configures, and only then";
    // Compared byte for byte while the server still exists: neither waiting, stopping nor loading
    // may rewrite the file.
    EXPECT_EQ(testing_support::ReadWholeFile(dir_.File("Torvane.dat")), stateBytes_) << c.what;
  }
}

TEST_F(StartupGateTest, RetriesUntilConfiguredThenListensAndNeverAsksAgain) {
  auto server = Server({NotYet(ConfigurationWait::DatabaseUnreachable, true),
                        NotYet(ConfigurationWait::NoDesignatedComputer, false), Designated(kComputer, 0)});
  // One answer per pass: unreachable (with a pause), none designated (without), then configured.
  // Hence three calls but a single recorded pause.
  for (int tick = 0; tick < 3; ++tick) server->SupervisionTick();
  EXPECT_TRUE(server->IsConfigured());
  EXPECT_EQ(calls_, 3);
  EXPECT_EQ(server->pauses.size(), 1u);
  server->SupervisionTick();
  server->SupervisionTick();
  // The script is empty by now, so a further read would throw but still raise the count to 4.
  EXPECT_EQ(calls_, 3) << "a configured service never asks again";
  ASSERT_TRUE(server->Socket().Active());
  EXPECT_GT(server->Socket().BoundPort(), 0);  // port 0: any free port
  // Each outcome is said once, and the return of the database before the rest.
  std::vector<std::string> said;
  // Reduces the log to short tags in order of appearance, so the comparison below catches a
  // repeated message as well as a wrong order.
  for (const std::string& line : log_) {
    if (line.find("unreachable") != std::string::npos) said.push_back("unreachable");
    if (line.find("reachable again") != std::string::npos) said.push_back("back");
    if (line.find("no designated computer") != std::string::npos) said.push_back("none designated");
    if (line.find("configured: designated computer GATETEST, port 0") != std::string::npos)
      said.push_back("configured");
  }
  EXPECT_EQ(said, (std::vector<std::string>{"unreachable", "back", "none designated", "configured"}));
}

// A machine without a usable client library is told so, apart from an unreachable
// database or a missing VTR.ini, and the gate looks again at every pass: a library
// installed meanwhile is taken without a restart.
TEST_F(StartupGateTest, AMissingClientLibraryIsSaidAsSuchAndLookedForAgain) {
  ConfigurationReading missing = NotYet(ConfigurationWait::NoClientLibrary, true);
  missing.detail = "client library not found (tried gds32.dll, fbclient.dll)";
  ConfigurationReading otherBitness = NotYet(ConfigurationWait::NoClientLibrary, true);
  otherBitness.detail =
      "gds32.dll is a 32-bit library; this is the 64-bit server: install the 64-bit client or use the 32-bit "
      "server";
  // The first two answers are identical and must give one message; the third has the same reason
  // but another detail and must be said anew. All three pause, and the fourth configures.
  auto server = Server({missing, missing, otherBitness, Designated(kComputer, 0)});
  for (int tick = 0; tick < 4; ++tick) server->SupervisionTick();
  EXPECT_TRUE(server->IsConfigured());
  EXPECT_EQ(calls_, 4);
  EXPECT_EQ(server->pauses.size(), 3u);
  std::vector<std::string> said;
  for (const std::string& line : log_) {
    EXPECT_EQ(line.find("VTR.ini"), std::string::npos) << line;
    EXPECT_EQ(line.find("unreachable"), std::string::npos) << line;
    if (line.find("no database client library") != std::string::npos) said.push_back(line);
    if (line.find("reachable again") != std::string::npos) said.push_back("back");
  }
  EXPECT_EQ(said,
            (std::vector<std::string>{"no database client library to reach the installation database (" +
                                          missing.detail + "); looking again every few seconds",
                                      "no database client library to reach the installation database (" +
                                          otherBitness.detail + "); looking again every few seconds",
                                      "back"}));
}

TEST_F(StartupGateTest, APortOutsideTheRangeIsKeptAndSaidSo) {
  // 65536 + 1250 is 66786, whose low 16 bits are 1250. The configured value must survive
  // unreduced, with a log line about the range, and the service is configured all the same.
  auto server = Server({Designated(kComputer, 65536 + 1250)});
  server->SupervisionTick();
  EXPECT_TRUE(server->IsConfigured());
  EXPECT_EQ(server->Port(), 65536 + 1250) << "the listener takes its low 16 bits";
  bool said = false;
  for (const std::string& line : log_) said = said || line.find("outside 1..65535") != std::string::npos;
  EXPECT_TRUE(said);
}

// With a port, the fixed source names this computer in upper case ("bench-1" becomes "BENCH-1"),
// the form the gate's exact comparison needs; without one it answers like an installation that has
// designated nobody.
TEST(FixedConfigurationTest, DesignatesThisComputerOrNothing) {
  std::optional<std::string> saved;
  if (const char* v = std::getenv("APB_COMPUTER_NAME")) saved = v;
  ::setenv("APB_COMPUTER_NAME", "bench-1", 1);
  const ConfigurationReading fixed = service::FixedConfiguration(4321).Read();
  ASSERT_TRUE(fixed.configuration);
  EXPECT_EQ(fixed.configuration->designatedComputer, "BENCH-1");
  EXPECT_EQ(fixed.configuration->port, 4321);
  const ConfigurationReading none = service::FixedConfiguration(std::nullopt).Read();
  EXPECT_FALSE(none.configuration);
  EXPECT_EQ(none.why, ConfigurationWait::NoDesignatedComputer);
  if (saved) {
    ::setenv("APB_COMPUTER_NAME", saved->c_str(), 1);
  } else {
    ::unsetenv("APB_COMPUTER_NAME");
  }
}

}  // namespace
