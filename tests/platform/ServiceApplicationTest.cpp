#include "platform/ServiceApplication.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/Log.h"

namespace {

using platform::CommandLine;
using platform::ServiceControl;
using platform::ServiceState;
using Action = CommandLine::Action;

struct SwitchCase {
  std::vector<std::string> args;
  Action action;
  bool silent;
};

TEST(CommandLineTest, SwitchesTakeEitherPrefixAndAnyCase) {
  const std::vector<SwitchCase> cases = {
      {{}, Action::Run, false},
      {{"-INSTALL"}, Action::Install, false},
      {{"/install"}, Action::Install, false},
      {{"-Install", "/SILENT"}, Action::Install, true},
      {{"/silent", "-uninstall"}, Action::Uninstall, true},
      {{"-SILENT"}, Action::Run, true},
      {{"--help"}, Action::Help, false},
      {{"-install", "-h"}, Action::Help, false},
      {{"/?"}, Action::Help, false},
      {{"INSTALL"}, Action::Invalid, false},     // no prefix
      {{"--install"}, Action::Invalid, false},   // one prefix character only
      {{"-instal"}, Action::Invalid, false},     // a typo must not start the service
      {{"-"}, Action::Invalid, false},
      {{"-install", "-uninstall"}, Action::Invalid, false},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    const CommandLine cl = platform::ParseCommandLine(c.args);
    EXPECT_EQ(cl.action, c.action) << joined;
    if (cl.action == Action::Invalid) {
      EXPECT_FALSE(cl.error.empty()) << joined;
    } else {
      EXPECT_EQ(cl.silent, c.silent) << joined;
    }
  }
}

// A service that records its events; its execute event pumps requests like the
// real supervision loop does.
class RecordingService : public platform::Service {
 public:
  RecordingService() : platform::Service("TestService", "Test Service") {}
  std::mutex mutex;
  std::vector<std::string> events;
  std::atomic<bool> running{false};
  bool failInExecute = false;

  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> guard(mutex);
    return events;
  }

 protected:
  void Note(const std::string& e) {
    std::lock_guard<std::mutex> guard(mutex);
    events.push_back(e);
  }
  void OnStart(bool& started) override {
    Note("start");
    started = true;
  }
  void OnExecute() override {
    Note("execute");
    running = true;
    if (failInExecute) throw std::runtime_error("tick failed");
    while (!Terminated()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ProcessRequests();
    }
  }
  void OnStop(bool& stopped) override {
    Note("stop");
    stopped = true;
  }
  void OnShutdown() override { Note("shutdown"); }
};

void WaitRunning(RecordingService& s) {
  for (int i = 0; i < 1000 && !s.running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(s.running);
}

TEST(ServiceApplicationTest, ControlCodesReachTheWorkerAndEndTheRun) {
  struct Case {
    ServiceControl code;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {ServiceControl::Stop, {"start", "execute", "stop"}},
      {ServiceControl::Shutdown, {"start", "execute", "shutdown"}},
  };
  for (const auto& c : cases) {
    RecordingService service;
    platform::ServiceApplication app(service);
    app.SetHandleSignals(false);
    std::thread controller([&] {
      WaitRunning(service);
      service.Control(ServiceControl::Interrogate);  // reports, does not stop
      service.Control(c.code);
    });
    EXPECT_EQ(app.Run(), 0);
    controller.join();
    EXPECT_EQ(service.Events(), c.expected);
    EXPECT_EQ(service.Status(), ServiceState::Stopped);
  }
}

TEST(ServiceApplicationTest, StopSentBeforeTheWorkerExistsIsNotLost) {
  RecordingService service;
  service.Control(ServiceControl::Stop);
  platform::ServiceApplication app(service);
  app.SetHandleSignals(false);
  EXPECT_EQ(app.Run(), 0);
  EXPECT_EQ(service.Events(), (std::vector<std::string>{"start", "execute", "stop"}));
}

TEST(ServiceApplicationTest, FailureEscapingExecuteGivesNonZeroStatusWithoutStop) {
  RecordingService service;
  service.failInExecute = true;
  platform::ServiceApplication app(service);
  app.SetHandleSignals(false);
  EXPECT_EQ(app.Run(), 1);
  EXPECT_TRUE(service.Failed());
  EXPECT_EQ(service.Events(), (std::vector<std::string>{"start", "execute"}));
}

TEST(ServiceApplicationTest, MainThreadMessagesGoToTheHook) {
  RecordingService service;
  platform::ServiceApplication app(service);
  app.SetHandleSignals(false);
  std::atomic<uint32_t> seen{0};
  app.SetMessageHook([&](const platform::ThreadMessage& m) { seen = m.message; });
  const platform::ThreadId mainId = platform::CurrentThreadId();
  platform::CurrentThreadQueue();
  std::thread poster([&] {
    WaitRunning(service);
    platform::PostThreadMessage(mainId, 3024, 0, 0);
    for (int i = 0; i < 1000 && seen == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    service.Control(ServiceControl::Stop);
  });
  EXPECT_EQ(app.Run(), 0);
  poster.join();
  EXPECT_EQ(seen.load(), 3024u);
}

// Real signals, taken by the control thread. Each case runs in its own process
// under ctest, and the signals are blocked before any thread exists.
struct SignalCase {
  const char* name;
  int signal;
  const char* event;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class ServiceSignalTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(ServiceSignalTest, SignalBecomesControlCode) {
  platform::BlockControlSignals();
  // The status reports (no NOTIFY_SOCKET: log lines): one at running, one more for
  // the interrogate.
  std::atomic<int> runningReports{0};
  platform::SetLogSink([&runningReports](platform::LogLevel, const std::string& text) {
    if (text == "Test Service: running") ++runningReports;
  });
  RecordingService service;
  platform::ServiceApplication app(service);
  std::thread sender([&] {
    WaitRunning(service);
    ::kill(::getpid(), SIGHUP);  // interrogate: the service reports and keeps running
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (runningReports < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(::getpid(), GetParam().signal);
  });
  EXPECT_EQ(app.Run(), 0);
  sender.join();
  platform::SetLogSink({});
  EXPECT_EQ(runningReports.load(), 2) << "SIGHUP did not re-report the status";
  EXPECT_EQ(service.Events(), (std::vector<std::string>{"start", "execute", GetParam().event}));
}

INSTANTIATE_TEST_SUITE_P(Signals, ServiceSignalTest,
                         ::testing::Values(SignalCase{"Term", SIGTERM, "stop"}, SignalCase{"Int", SIGINT, "stop"},
                                           SignalCase{"Pwr", SIGPWR, "shutdown"}),
                         [](const auto& param) { return std::string(param.param.name); });

// sd_notify to a datagram socket of the test's own.
TEST(ServiceStatusTest, NotifySocketReceivesReadyAndStopping) {
  char dir[] = "/tmp/apb-notify.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/notify";
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);

  RecordingService service;
  platform::ServiceApplication app(service);
  app.SetHandleSignals(false);
  std::thread controller([&] {
    WaitRunning(service);
    service.Control(ServiceControl::Stop);
  });
  EXPECT_EQ(app.Run(), 0);
  controller.join();
  ::unsetenv("NOTIFY_SOCKET");

  std::string all;
  char buf[512];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) all += std::string(buf, static_cast<size_t>(n)) + "|";
  ::close(fd);
  ::unlink(path.c_str());
  ::rmdir(dir);
  const auto ready = all.find("READY=1");
  const auto stopping = all.find("STOPPING=1");
  ASSERT_NE(ready, std::string::npos) << all;
  ASSERT_NE(stopping, std::string::npos) << all;
  EXPECT_LT(ready, stopping) << all;
  EXPECT_NE(all.find("STATUS=Test Service: running"), std::string::npos) << all;
}

}  // namespace
