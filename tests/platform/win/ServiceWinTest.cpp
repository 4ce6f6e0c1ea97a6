// The Windows service framework against Wine's (or Windows') real service control
// manager, through the test service program apb_test_service.exe: INSTALL and
// UNINSTALL with the service's settings, a run started and stopped by the manager
// with the status reports it sees, and a console start stopped by Ctrl-Break.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/ProcessInfo.h"

namespace {

const wchar_t* const kServiceName = L"ApbTestService";

std::wstring Wide(const std::string& s) {
  return std::wstring(s.begin(), s.end());
}  // ASCII paths of the build

std::string ProgramPath() { return platform::ExecutableDirectory() + "apb_test_service.exe"; }
std::string Beside(const std::string& suffix) {
  return platform::ExecutableDirectory() + "ApbTestService" + suffix;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Outcome {
  DWORD exitCode = 0xFFFFFFFF;
  std::string output;  // standard output and standard error together
};

std::wstring CommandLineFor(const std::string& args) {
  return L"\"" + Wide(ProgramPath()) + L"\" " + Wide(args);
}

// Runs the test service program with `args` and waits up to 60 s for it. Its output
// goes to a file, not a pipe: a process it starts (Wine's desktop process, on the
// first message box) inherits the handle and would keep a pipe open for ever.
Outcome RunProgram(const std::string& args) {
  Outcome out;
  const std::string outputPath = Beside(".output");
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const HANDLE file =
      ::CreateFileA(outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return out;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = file;
  si.hStdError = file;
  std::wstring commandLine = CommandLineFor(args);
  PROCESS_INFORMATION pi{};
  const BOOL created =
      ::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  ::CloseHandle(file);
  if (created) {
    if (::WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) {
      ::TerminateProcess(pi.hProcess, 0xDEAD);
      ::WaitForSingleObject(pi.hProcess, 10000);
    }
    ::GetExitCodeProcess(pi.hProcess, &out.exitCode);
    ::CloseHandle(pi.hProcess);
    ::CloseHandle(pi.hThread);
  }
  out.output = ReadText(outputPath);
  return out;
}

// Starts the test service program without arguments and returns at once.
PROCESS_INFORMATION StartProgram(DWORD creationFlags) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  std::wstring commandLine = CommandLineFor("");
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, creationFlags, nullptr, nullptr,
                        &si, &pi)) {
    pi = PROCESS_INFORMATION{};
  }
  return pi;
}

class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ~ScHandle() {
    if (h_ != nullptr) ::CloseServiceHandle(h_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

// The service's setting of `level` (QueryServiceConfig2), error 0; or the error.
std::vector<BYTE> QueryConfig2(SC_HANDLE s, DWORD level, DWORD& error) {
  DWORD needed = 0;
  ::QueryServiceConfig2W(s, level, nullptr, 0, &needed);
  std::vector<BYTE> buffer(std::max<DWORD>(needed, 64));
  error = ::QueryServiceConfig2W(s, level, buffer.data(), static_cast<DWORD>(buffer.size()), &needed)
              ? 0
              : ::GetLastError();
  return buffer;
}

class WindowsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr) << ::GetLastError();
    RemoveLeftovers();
  }
  void TearDown() override {
    RemoveLeftovers();
    if (manager_ != nullptr) ::CloseServiceHandle(manager_);
  }
  // A service left by an earlier, interrupted run is stopped and removed.
  void RemoveLeftovers() {
    ScHandle s(::OpenServiceW(manager_, kServiceName, SERVICE_ALL_ACCESS));
    if (s.get() != nullptr) {
      SERVICE_STATUS st{};
      ::ControlService(s.get(), SERVICE_CONTROL_STOP, &st);
      WaitForState(s.get(), SERVICE_STOPPED, std::chrono::seconds(10));
      ::DeleteService(s.get());
    }
    ::DeleteFileA(Beside(".events").c_str());
    ::DeleteFileA(Beside(".mode").c_str());
    ::DeleteFileA(Beside(".output").c_str());
  }
  static bool WaitForState(SC_HANDLE s, DWORD state, std::chrono::seconds limit,
                           SERVICE_STATUS_PROCESS* last = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    SERVICE_STATUS_PROCESS st{};
    do {
      DWORD needed = 0;
      if (!::QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st,
                                  &needed))
        break;
      if (last != nullptr) *last = st;
      if (st.dwCurrentState == state) return true;
      ::Sleep(20);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }
  static bool WaitForEvents(const std::string& expected, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (ReadText(Beside(".events")) != expected) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      ::Sleep(20);
    }
    return true;
  }
  void Install() {
    const Outcome installed = RunProgram("-INSTALL -SILENT");
    ASSERT_EQ(installed.exitCode, 0u) << installed.output;
    EXPECT_EQ(installed.output, "") << "SILENT: nothing reports a success";
  }

  SC_HANDLE manager_ = nullptr;
};

TEST_F(WindowsServiceTest, InstallRegistersTheServiceSettingsAndUninstallRemovesThem) {
  ASSERT_NO_FATAL_FAILURE(Install());
  {
    ScHandle s(::OpenServiceW(manager_, kServiceName, SERVICE_QUERY_CONFIG));
    ASSERT_NE(s.get(), nullptr) << ::GetLastError();
    DWORD needed = 0;
    ::QueryServiceConfigW(s.get(), nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    ASSERT_TRUE(::QueryServiceConfigW(s.get(), config, needed, &needed)) << ::GetLastError();
    EXPECT_EQ(config->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(config->dwErrorControl, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
    EXPECT_EQ(std::wstring(config->lpBinaryPathName), L"\"" + Wide(ProgramPath()) + L"\"");
    EXPECT_EQ(std::wstring(config->lpDisplayName), L"APB Test Service");
    EXPECT_EQ(std::wstring(config->lpServiceStartName), L"LocalSystem");
    EXPECT_EQ(std::wstring(config->lpLoadOrderGroup ? config->lpLoadOrderGroup : L""), L"");
    EXPECT_EQ(std::wstring(config->lpDependencies ? config->lpDependencies : L""), L"");
  }
  {
    // The description, as the Services console shows it.
    ScHandle s(::OpenServiceW(manager_, kServiceName, SERVICE_QUERY_CONFIG));
    ASSERT_NE(s.get(), nullptr) << ::GetLastError();
    DWORD error = 0;
    const std::vector<BYTE> buffer = QueryConfig2(s.get(), SERVICE_CONFIG_DESCRIPTION, error);
    ASSERT_EQ(error, 0u);
    const auto* description = reinterpret_cast<const SERVICE_DESCRIPTIONW*>(buffer.data());
    EXPECT_EQ(std::wstring(description->lpDescription ? description->lpDescription : L""),
              L"Test service of the service framework's tests.");
  }
  // The event-log source names the program, whose message table holds the texts.
  wchar_t file[MAX_PATH] = {};
  DWORD size = sizeof file;
  EXPECT_EQ(::RegGetValueW(HKEY_LOCAL_MACHINE,
                           L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\ApbTestService",
                           L"EventMessageFile", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, file, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(file), Wide(ProgramPath()));
  // Event Viewer renders an event of the service with the file's message: the line itself.
  const HMODULE messages = ::LoadLibraryExW(file, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(messages, nullptr) << ::GetLastError();
  wchar_t text[] = L"a log line";
  DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(text)};
  wchar_t rendered[128] = {};
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, messages, 1,
                                   0, rendered, 128, reinterpret_cast<va_list*>(args));
  ::FreeLibrary(messages);
  EXPECT_EQ(std::wstring(rendered, n), L"a log line\r\n");

  const Outcome again = RunProgram("-INSTALL -SILENT");
  EXPECT_EQ(again.exitCode, 1u) << again.output;
  EXPECT_NE(again.output.find("already installed"), std::string::npos) << again.output;

  const Outcome removed = RunProgram("/uninstall");
  EXPECT_EQ(removed.exitCode, 0u) << removed.output;
  EXPECT_NE(removed.output.find("uninstalled"), std::string::npos) << "without SILENT the success is shown";
  ScHandle gone(::OpenServiceW(manager_, kServiceName, SERVICE_QUERY_CONFIG));
  EXPECT_EQ(gone.get(), nullptr);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  HKEY key = nullptr;
  EXPECT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                            L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\ApbTestService", 0,
                            KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);

  const Outcome twice = RunProgram("-UNINSTALL -SILENT");
  EXPECT_EQ(twice.exitCode, 1u) << twice.output;
  EXPECT_NE(twice.output.find("not installed"), std::string::npos) << twice.output;
}

// Recovery as the Linux unit's Restart=on-failure: restarts after 5, 10 and 30 s, the
// count reset after a day, and a stop reported with a non-zero exit code counted as a
// failure (the exit codes themselves: ServiceControlManagerRunsAndStopsTheService).
// Wine 8's manager keeps neither setting (ChangeServiceConfig2 takes the actions and
// drops them, refuses the flag; QueryServiceConfig2 knows neither level): skipped there.
TEST_F(WindowsServiceTest, InstallSetsRestartsAfterAFailure) {
  ASSERT_NO_FATAL_FAILURE(Install());
  ScHandle s(::OpenServiceW(manager_, kServiceName, SERVICE_QUERY_CONFIG));
  ASSERT_NE(s.get(), nullptr) << ::GetLastError();
  DWORD error = 0;
  std::vector<BYTE> buffer = QueryConfig2(s.get(), SERVICE_CONFIG_FAILURE_ACTIONS, error);
  if (error == ERROR_INVALID_LEVEL) GTEST_SKIP() << "this service manager keeps no recovery actions";
  ASSERT_EQ(error, 0u);
  const auto* failure = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buffer.data());
  EXPECT_EQ(failure->dwResetPeriod, 86400u);
  std::vector<std::pair<int, DWORD>> actions;
  for (DWORD i = 0; i < failure->cActions; ++i)
    actions.emplace_back(failure->lpsaActions[i].Type, failure->lpsaActions[i].Delay);
  const std::vector<std::pair<int, DWORD>> restarts = {
      {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 10000}, {SC_ACTION_RESTART, 30000}};
  EXPECT_EQ(actions, restarts);
  buffer = QueryConfig2(s.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, error);
  ASSERT_EQ(error, 0u);
  EXPECT_TRUE(reinterpret_cast<const SERVICE_FAILURE_ACTIONS_FLAG*>(buffer.data())
                  ->fFailureActionsOnNonCrashFailures);
}

// Started and stopped by the service control manager: the dispatcher connects, the
// control handler hands the stop to the worker, and the status reports carry the
// controls accepted, the wait hint while pending and the exit code at the end.
TEST_F(WindowsServiceTest, ServiceControlManagerRunsAndStopsTheService) {
  struct Case {
    const char* mode;
    bool stopByControl;
    const char* events;
    DWORD exitCode;
    DWORD specificExitCode;
  };
  const std::vector<Case> cases = {
      {"", true, "start\nexecute\nstop\n", NO_ERROR, 0},
      {"slow", true, "start\nexecute\nstop\n", NO_ERROR, 0},
      {"fail", false, "start\nexecute\n", ERROR_SERVICE_SPECIFIC_ERROR, 1},
  };
  ASSERT_NO_FATAL_FAILURE(Install());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("mode ") + c.mode);
    ::DeleteFileA(Beside(".events").c_str());
    std::ofstream(Beside(".mode")) << c.mode << "\n";
    ScHandle s(::OpenServiceW(manager_, kServiceName, SERVICE_ALL_ACCESS));
    ASSERT_NE(s.get(), nullptr);
    ASSERT_TRUE(::StartServiceW(s.get(), 0, nullptr)) << ::GetLastError();
    SERVICE_STATUS_PROCESS st{};
    if (std::string(c.mode) == "slow") {
      // While the start event runs: start pending, nothing accepted, the wait hint.
      ASSERT_TRUE(WaitForState(s.get(), SERVICE_START_PENDING, std::chrono::seconds(10), &st))
          << st.dwCurrentState;
      EXPECT_EQ(st.dwWaitHint, 5000u);
      EXPECT_EQ(st.dwControlsAccepted, 0u);
    }
    if (c.stopByControl) {
      ASSERT_TRUE(WaitForState(s.get(), SERVICE_RUNNING, std::chrono::seconds(30), &st)) << st.dwCurrentState;
      EXPECT_EQ(st.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
      EXPECT_EQ(st.dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
      ASSERT_TRUE(WaitForEvents("start\nexecute\n", std::chrono::seconds(10)));
      SERVICE_STATUS plain{};
      EXPECT_TRUE(::ControlService(s.get(), SERVICE_CONTROL_INTERROGATE, &plain)) << ::GetLastError();
      EXPECT_FALSE(::ControlService(s.get(), SERVICE_CONTROL_PAUSE, &plain)) << "pause is never offered";
      ASSERT_TRUE(::ControlService(s.get(), SERVICE_CONTROL_STOP, &plain)) << ::GetLastError();
    }
    ASSERT_TRUE(WaitForState(s.get(), SERVICE_STOPPED, std::chrono::seconds(30), &st)) << st.dwCurrentState;
    EXPECT_EQ(st.dwWin32ExitCode, c.exitCode);
    EXPECT_EQ(st.dwServiceSpecificExitCode, c.specificExitCode);
    EXPECT_TRUE(WaitForEvents(c.events, std::chrono::seconds(10))) << ReadText(Beside(".events"));
  }
}

// Started from a console the dispatcher cannot reach the manager: the service runs in
// the foreground and Ctrl-Break stops it normally. Wine's consoles without a terminal
// do not pass such events between processes; scripts/test-windows checks the same
// with the Ctrl-C that Wine makes of SIGINT.
TEST_F(WindowsServiceTest, ConsoleStartRunsInTheForegroundUntilCtrlBreak) {
  // Console events travel within a console: the program gets a console of its own,
  // and the test joins it to press Ctrl-Break there.
  const PROCESS_INFORMATION pi = StartProgram(CREATE_NEW_CONSOLE);
  ASSERT_NE(pi.hProcess, nullptr) << ::GetLastError();
  ASSERT_TRUE(WaitForEvents("start\nexecute\n", std::chrono::seconds(30))) << ReadText(Beside(".events"));
  ::FreeConsole();
  EXPECT_TRUE(::AttachConsole(pi.dwProcessId)) << ::GetLastError();
  ::SetConsoleCtrlHandler(nullptr, TRUE);  // the test itself ignores the event
  EXPECT_TRUE(::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) << ::GetLastError();
  EXPECT_EQ(::WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
  DWORD exitCode = 0xFFFFFFFF;
  ::GetExitCodeProcess(pi.hProcess, &exitCode);
  if (exitCode == STILL_ACTIVE) ::TerminateProcess(pi.hProcess, 99);
  ::FreeConsole();
  ::AttachConsole(ATTACH_PARENT_PROCESS);
  ::CloseHandle(pi.hProcess);
  ::CloseHandle(pi.hThread);
  EXPECT_EQ(exitCode, 0u);
  EXPECT_EQ(ReadText(Beside(".events")), "start\nexecute\nstop\n");
}

}  // namespace
