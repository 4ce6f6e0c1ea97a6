// The Linux control path of the service application: real signals taken by the
// control thread.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "RecordingService.h"
#include "platform/Log.h"
#include "platform/ServiceApplication.h"

namespace {

using platform::test::RecordingService;
using platform::test::WaitRunning;

// The control signals are blocked before main(), so before any thread of the
// program exists, as the service programs block them first thing in main(): every
// thread inherits the mask, also the threads that other cases leave running (the
// shared timer thread lives until the process ends), and a signal sent to the
// process reaches only the control thread's signalfd. Blocked only in a case's own
// thread, a signal could go to such a thread instead and end the program.
[[maybe_unused]] const bool kControlSignalsBlocked = (platform::BlockControlSignals(), true);

// Real signals, taken by the control thread.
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
                         ::testing::Values(SignalCase{"Term", SIGTERM, "stop"},
                                           SignalCase{"Int", SIGINT, "stop"},
                                           SignalCase{"Pwr", SIGPWR, "shutdown"}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
