/*
 * Drives the command-line parser and the service application against a recording service that logs
 * what is called on it. Run blocks the test's own thread, so where a code must arrive during the
 * run a second thread waits for the worker and then sends it. Events are compared once Run has
 * returned. Signal handling is off in each application test, so a run ends through a control code
 * or through a failure in execute.
 */
#include "platform/ServiceApplication.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "RecordingService.h"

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
  // Help wins over an action given before it ("-install", "-h"), while two different actions
  // together are refused.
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
    // A refused line must explain itself; its silent flag is not compared, so the false in those
    // rows carries no meaning.
    if (cl.action == Action::Invalid) {
      EXPECT_FALSE(cl.error.empty()) << joined;
    } else {
      EXPECT_EQ(cl.silent, c.silent) << joined;
    }
  }
}

using platform::test::RecordingService;
using platform::test::WaitRunning;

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
      // Waiting makes the codes meet a running worker; a stop sent earlier has its own test below.
      WaitRunning(service);
      service.Control(ServiceControl::Interrogate);  // reports, does not stop
      service.Control(c.code);
    });
    EXPECT_EQ(app.Run(), 0);
    // The thread uses service and c by reference, so it must end before they go out of scope.
    controller.join();
    EXPECT_EQ(service.Events(), c.expected);
    EXPECT_EQ(service.Status(), ServiceState::Stopped);
  }
}

TEST(ServiceApplicationTest, StopSentBeforeTheWorkerExistsIsNotLost) {
  RecordingService service;
  // Sent before the application object exists, so the request has to be kept until the run; start
  // and execute are still expected ahead of stop.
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
  // Atomic because the hook writes it while the poster thread polls it.
  std::atomic<uint32_t> seen{0};
  app.SetMessageHook([&](const platform::ThreadMessage& m) { seen = m.message; });
  const platform::ThreadId mainId = platform::CurrentThreadId();
  platform::CurrentThreadQueue();
  std::thread poster([&] {
    WaitRunning(service);
    platform::PostThreadMessage(mainId, 3024, 0, 0);
    // Waits at most about 5 s (1000 times 5 ms), then stops the service anyway, so a lost message
    // fails the check on seen instead of leaving Run blocked.
    for (int i = 0; i < 1000 && seen == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    service.Control(ServiceControl::Stop);
  });
  EXPECT_EQ(app.Run(), 0);
  poster.join();
  EXPECT_EQ(seen.load(), 3024u);
}

}  // namespace
