// The real service module under the service control manager (Wine's here): the test
// harness installed as the service RUR_APB_Server, configured without a database
// (this computer, a free port) or held at the start-up gate. What the manager sees of
// a restart and of a stop while the gate waits.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ProtocolClient.h"
#include "platform/ControlSocket.h"
#include "platform/ProcessInfo.h"

namespace {

using namespace testing_support;
using Clock = std::chrono::steady_clock;

const wchar_t* const kServiceName = L"RUR_APB_Server";

std::wstring Wide(const std::string& s) {
  return std::wstring(s.begin(), s.end());
}  // ASCII paths of the build

class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ~ScHandle() {
    if (h_ != nullptr) ::CloseServiceHandle(h_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return h_; }
  void reset(SC_HANDLE h) {
    if (h_ != nullptr) ::CloseServiceHandle(h_);
    h_ = h;
  }

 private:
  SC_HANDLE h_;
};

bool Query(SC_HANDLE s, SERVICE_STATUS_PROCESS& st) {
  DWORD needed = 0;
  return ::QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st,
                                &needed) != FALSE;
}

// Polls the service's status until `done` holds for it or `limit` passes; `st` is the
// last status seen.
bool WaitUntil(SC_HANDLE s, const std::function<bool(const SERVICE_STATUS_PROCESS&)>& done,
               std::chrono::milliseconds limit, SERVICE_STATUS_PROCESS& st) {
  const auto deadline = Clock::now() + limit;
  do {
    if (!Query(s, st)) return false;
    if (done(st)) return true;
    ::Sleep(10);
  } while (Clock::now() < deadline);
  return false;
}

bool WaitForState(SC_HANDLE s, DWORD state, std::chrono::milliseconds limit, SERVICE_STATUS_PROCESS& st) {
  return WaitUntil(
      s, [state](const SERVICE_STATUS_PROCESS& x) { return x.dwCurrentState == state; }, limit, st);
}

std::string Describe(const SERVICE_STATUS_PROCESS& st) {
  return "state " + std::to_string(st.dwCurrentState) + ", exit code " + std::to_string(st.dwWin32ExitCode) +
         ", service exit code " + std::to_string(st.dwServiceSpecificExitCode) + ", check point " +
         std::to_string(st.dwCheckPoint) + ", wait hint " + std::to_string(st.dwWaitHint);
}

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_.reset(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ASSERT_NE(manager_.get(), nullptr) << ::GetLastError();
    RemoveService();
    ASSERT_FALSE(dir_.Path().empty());
  }
  void TearDown() override {
    RemoveService();
    if (HasFailure())
      std::cerr << "service log:\n" << ReadWholeFile(dir_.File("service.log")).substr(0, 20000);
  }
  // A service left by this test or an interrupted run is stopped and removed.
  void RemoveService() {
    service_.reset(nullptr);
    ScHandle s(::OpenServiceW(manager_.get(), kServiceName, SERVICE_ALL_ACCESS));
    if (s.get() == nullptr) return;
    SERVICE_STATUS_PROCESS st{};
    const HANDLE process = Query(s.get(), st) && st.dwProcessId != 0
                               ? ::OpenProcess(SYNCHRONIZE, FALSE, st.dwProcessId)
                               : nullptr;
    SERVICE_STATUS plain{};
    ::ControlService(s.get(), SERVICE_CONTROL_STOP, &plain);
    WaitForState(s.get(), SERVICE_STOPPED, std::chrono::seconds(30), st);
    ::DeleteService(s.get());
    // Its files (the log, the lock) stay open until the process has ended.
    if (process != nullptr) {
      ::WaitForSingleObject(process, 10000);
      ::CloseHandle(process);
    }
  }
  // Installs the harness as the service, started on demand, with `args`.
  void Install(const std::string& args) {
    const std::string program = platform::ExecutableDirectory() + "apb-service-harness.exe";
    ASSERT_TRUE(std::filesystem::exists(program)) << program;
    const std::wstring command = L"\"" + Wide(program) + L"\" --state-dir \"" + Wide(dir_.Path()) +
                                 L"\" --log-file \"" + Wide(dir_.File("service.log")) + L"\" " + Wide(args);
    // A service removed a moment ago stays marked for deletion until its process has ended.
    DWORD error = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    do {
      service_.reset(::CreateServiceW(manager_.get(), kServiceName, L"Kelvor APB Service", SERVICE_ALL_ACCESS,
                                      SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                      command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
      error = service_.get() == nullptr ? ::GetLastError() : 0;
      if (error == ERROR_SERVICE_MARKED_FOR_DELETE) ::Sleep(50);
    } while (error == ERROR_SERVICE_MARKED_FOR_DELETE && Clock::now() < deadline);
    ASSERT_NE(service_.get(), nullptr) << error;
  }
  // Starts the service and waits for it to leave the start: true when it runs.
  bool Start(SERVICE_STATUS_PROCESS& st) {
    if (!::StartServiceW(service_.get(), 0, nullptr)) {
      ADD_FAILURE() << "StartService: " << ::GetLastError();
      return false;
    }
    WaitUntil(
        service_.get(),
        [](const SERVICE_STATUS_PROCESS& x) { return x.dwCurrentState != SERVICE_START_PENDING; },
        std::chrono::seconds(30), st);
    return st.dwCurrentState == SERVICE_RUNNING;
  }
  // The control pipe's "status" reply once it names `wanted`, or the last reply (or
  // error) when it does not within 20 s.
  // With `unless`, a reply that also names that does not count.
  std::string StatusOnceItSays(const std::string& wanted, const std::string& unless = {}) {
    std::string path, origin, error;
    if (!platform::ControlSocketPath(dir_.Path(), path, origin, error)) return error;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    std::string reply;
    do {
      reply.clear();
      if (!platform::ControlRequest(path, "status", 5000, reply, error)) reply = "no reply: " + error;
      if (reply.find(wanted) != std::string::npos &&
          (unless.empty() || reply.find(unless) == std::string::npos)) {
        break;
      }
      ::Sleep(50);
    } while (Clock::now() < deadline);
    return reply;
  }

  TempDir dir_;
  ScHandle manager_;
  ScHandle service_;
};

// Restart-Service and the console's Restart: a stop and, as soon as the manager shows
// it stopped, a start. The new process must find the state folder and the control
// pipe free, and the state file that the stop saved. Each round reports one more
// record, so each stop has something new to save.
TEST_F(ServiceManagerTest, StopFollowedAtOnceByStartComesUpEachTime) {
  // A number known before the install: the service's command line is fixed there, and
  // every restart must come up on the port the clients were told.
  const uint16_t port = FreePort();
  ASSERT_NO_FATAL_FAILURE(Install("--port " + std::to_string(port) + " --period-ms 50"));
  SERVICE_STATUS_PROCESS st{};
  ASSERT_TRUE(Start(st)) << Describe(st);
  constexpr int kRounds = 10;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Windows closes the old process's listener only when that process has gone: the
    // new one retries its bind every tick until then, so the clients wait for it.
    const std::string status = StatusOnceItSays("configured: designated computer", "(not listening yet)");
    ASSERT_NE(status.find("configured: designated computer"), std::string::npos) << status;
    ASSERT_EQ(status.find("(not listening yet)"), std::string::npos) << status;
    EXPECT_NE(status.find("register " + std::to_string(round - 1) + " records"), std::string::npos) << status;
    {
      ProtocolClient client;
      ASSERT_TRUE(client.Join(port, 10000));
      const uint32_t id = static_cast<uint32_t>(round);
      ASSERT_TRUE(client.Send(BatchMessage(id, {{100 + round, 700000 + round, 1}})));
      apb::LineList answer;
      ASSERT_TRUE(client.Read(answer, 10000));
      ASSERT_EQ(answer.front(), "ANSWER");
    }
    SERVICE_STATUS plain{};
    ASSERT_TRUE(::ControlService(service_.get(), SERVICE_CONTROL_STOP, &plain)) << ::GetLastError();
    ASSERT_TRUE(WaitForState(service_.get(), SERVICE_STOPPED, std::chrono::seconds(30), st)) << Describe(st);
    EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR)) << Describe(st);
    ASSERT_TRUE(Start(st)) << "the start right after the stop did not come up: " << Describe(st);
  }
  const std::string status = StatusOnceItSays("configured: designated computer");
  EXPECT_NE(status.find("register " + std::to_string(kRounds) + " records"), std::string::npos) << status;
}

// A stop while the gate waits after a refused login (its 4000 ms pause): the manager
// shows the stop pending at once, with the wait hint, and the service stops well
// before the pause would have ended.
TEST_F(ServiceManagerTest, StopDuringTheGatePauseIsPendingAtOnceAndEndsThePause) {
  ASSERT_NO_FATAL_FAILURE(Install("--port 0 --period-ms 50 --login-refused"));
  SERVICE_STATUS_PROCESS st{};
  ASSERT_TRUE(Start(st)) << Describe(st);
  // The first pass of the gate comes one period after the start and then pauses 4 s.
  ::Sleep(1000);
  SERVICE_STATUS plain{};
  const auto asked = Clock::now();
  ASSERT_TRUE(::ControlService(service_.get(), SERVICE_CONTROL_STOP, &plain)) << ::GetLastError();
  // What the control handler reported before it returned: a query after it may already
  // find the service stopped, as the pause ends at once.
  EXPECT_EQ(plain.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING)) << plain.dwCurrentState;
  EXPECT_EQ(plain.dwWaitHint, 5000u);
  ASSERT_TRUE(WaitForState(service_.get(), SERVICE_STOPPED, std::chrono::seconds(30), st)) << Describe(st);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
  EXPECT_LT(took.count(), 2000) << "the pause ran on";
  EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR)) << Describe(st);
}

// A stop while the worker is held inside a gate pass (as by the database client's
// connect timeout, which nothing can cut short): the stop shows pending at once, the
// check point moves on while it lasts, and the service stops once the pass ends.
TEST_F(ServiceManagerTest, StopWhileTheGateIsHeldShowsPendingWithProgress) {
  const std::string stall = dir_.File("stall");
  std::ofstream(stall) << "held\n";
  ASSERT_NO_FATAL_FAILURE(Install("--port 0 --period-ms 50 --unconfigured --stall-file \"" + stall + "\""));
  SERVICE_STATUS_PROCESS st{};
  ASSERT_TRUE(Start(st)) << Describe(st);
  ::Sleep(500);  // the first gate pass has begun and waits for the file to go
  SERVICE_STATUS plain{};
  ASSERT_TRUE(::ControlService(service_.get(), SERVICE_CONTROL_STOP, &plain)) << ::GetLastError();
  ASSERT_TRUE(Query(service_.get(), st));
  EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING)) << Describe(st);
  EXPECT_EQ(st.dwWaitHint, 5000u) << Describe(st);
  const DWORD first = st.dwCheckPoint;
  EXPECT_TRUE(WaitUntil(
      service_.get(),
      [first](const SERVICE_STATUS_PROCESS& x) {
        return x.dwCurrentState == SERVICE_STOP_PENDING && x.dwCheckPoint > first;
      },
      std::chrono::seconds(6), st))
      << "no progress shown while the stop waits: " << Describe(st);
  std::filesystem::remove(stall);
  ASSERT_TRUE(WaitForState(service_.get(), SERVICE_STOPPED, std::chrono::seconds(30), st)) << Describe(st);
  EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR)) << Describe(st);
}

// How each way the service ends looks to the manager, whose recovery actions restart
// it only after a failure (a stop with a non-zero exit code): another designated
// computer is a normal stop, exit code 0, not restarted; a start that fails (its state
// folder does not exist) is a failure.
TEST_F(ServiceManagerTest, OnlyAFailureEndsWithAnExitCodeThatRecoveryRestarts) {
  struct Case {
    const char* name;
    const char* args;
    DWORD exitCode;
    DWORD serviceExitCode;
  };
  const Case cases[] = {
      {"another computer designated", "--port 0 --period-ms 50 --other-computer", NO_ERROR, 0},
      {"the start fails", "--port 0 --period-ms 50 --state-dir C:\\no\\such\\folder",
       ERROR_SERVICE_SPECIFIC_ERROR, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Install(c.args));
    ASSERT_TRUE(::StartServiceW(service_.get(), 0, nullptr)) << ::GetLastError();
    SERVICE_STATUS_PROCESS st{};
    ASSERT_TRUE(WaitForState(service_.get(), SERVICE_STOPPED, std::chrono::seconds(30), st)) << Describe(st);
    EXPECT_EQ(st.dwWin32ExitCode, c.exitCode) << Describe(st);
    EXPECT_EQ(st.dwServiceSpecificExitCode, c.serviceExitCode) << Describe(st);
    RemoveService();
  }
}

// The settings reach the service through the Environment value of its key: a journal
// policy that is none stops the start. Wine 8's manager starts services without that
// value: skipped there.
TEST_F(ServiceManagerTest, TheEnvironmentValueReachesTheService) {
  ASSERT_NO_FATAL_FAILURE(Install("--port 0 --period-ms 50"));
  const wchar_t environment[] = L"APB_DISPATCH=tick\0APB_JOURNAL=bogus\0";  // and the literal's own zero
  ASSERT_EQ(::RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\RUR_APB_Server",
                              L"Environment", REG_MULTI_SZ, environment, sizeof environment),
            static_cast<LONG>(ERROR_SUCCESS));
  ASSERT_TRUE(::StartServiceW(service_.get(), 0, nullptr)) << ::GetLastError();
  SERVICE_STATUS_PROCESS st{};
  if (!WaitForState(service_.get(), SERVICE_STOPPED, std::chrono::seconds(10), st)) {
    ASSERT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING)) << Describe(st);
    GTEST_SKIP() << "this service manager does not pass the Environment value to the service";
  }
  EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR)) << Describe(st);
  EXPECT_NE(ReadWholeFile(dir_.File("service.log")).find("APB_JOURNAL=\"bogus\""), std::string::npos);
}

}  // namespace
