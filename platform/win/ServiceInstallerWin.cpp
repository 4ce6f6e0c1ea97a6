// INSTALL and UNINSTALL on Windows: the service control manager's CreateService and
// DeleteService with the service's fixed settings, its description and recovery
// actions, the event-log source of the same name, and the outcome in a message box.
#include "platform/ServiceInstaller.h"

#include <cstdio>
#include <iterator>

#include "ServiceWin.h"
#include "WinApi.h"

namespace platform {
namespace {

// Ends in a backslash so that the service name can be appended directly; installing and
// uninstalling both build the key from it and so reach the same one.
constexpr const wchar_t* kEventSourceKey = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
constexpr size_t kMaxServiceName = 256;  // the service manager's limit for both names

// Recovery, as the Linux unit's Restart=on-failure: the manager restarts the service
// after each failure, waiting longer the second and third time (later failures repeat
// the last wait), and forgets the count after a day without one. A failure is a crash
// of the process or, with the flag, a stop reported with a non-zero exit code (a start
// that the settings stopped, a failure that ended the loop). A stop because another
// computer is designated is reported with exit code 0: not restarted.
constexpr DWORD kRestartDelaysMs[] = {5000, 10000, 30000};
constexpr DWORD kFailureResetSeconds = 24 * 60 * 60;

// Closes a service-manager handle on every way out.
struct ScHandle {
  // Null when the open call failed; the destructor then has nothing to close.
  SC_HANDLE h = nullptr;
  explicit ScHandle(SC_HANDLE handle) : h(handle) {}
  ~ScHandle() {
    if (h != nullptr) ::CloseServiceHandle(h);
  }
  // A copy would close the same handle a second time.
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
};

std::string Title(const UnitDescription& unit) {
  return "Service " + unit.name + " (" + unit.description + ")";
}

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
// count as below 0x20, while as unsigned it is 195 and passes. An empty string passes too.
bool Printable(const std::string& s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// The names and the path as the service manager takes them: a service name without
// slashes, names within its limit, an absolute path ("C:\..." or "\\server\...")
// that can be quoted (no '"').
bool CheckUnit(const UnitDescription& unit, std::string& error) {
  if (unit.name.empty() || unit.name.size() > kMaxServiceName || !Printable(unit.name) ||
      unit.name.find_first_of("/\\") != std::string::npos) {
    error = "not a service name: " + unit.name;
    return false;
  }
  if (unit.description.size() > kMaxServiceName || !Printable(unit.description)) {
    error = "not a display name: " + unit.description;
    return false;
  }
  const std::string& p = unit.execPath;
  const bool drive = p.size() > 2 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) &&
                     p[1] == ':' && (p[2] == '\\' || p[2] == '/');
  const bool unc = p.size() > 2 && p[0] == '\\' && p[1] == '\\';
  if (!drive && !unc) {
    error = "the executable path is not absolute: " + p;
    return false;
  }
  if (!Printable(p) || p.find('"') != std::string::npos) {
    error = "the executable path holds a quote or a control character";
    return false;
  }
  return true;
}

// The event-log source: Event Viewer finds the text of the service's events in the
// executable's message table. Empty on success, else the reason.
std::string RegisterEventSource(const UnitDescription& unit) {
  const std::wstring key = std::wstring(kEventSourceKey) + win::Widen(unit.name);
  HKEY h = nullptr;
  LSTATUS rc =
      ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr);
  if (rc != ERROR_SUCCESS) return win::WinErrorText(static_cast<DWORD>(rc));
  const std::wstring file = win::Widen(unit.execPath);
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  rc = ::RegSetValueExW(h, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                        static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
  if (rc == ERROR_SUCCESS) {
    rc = ::RegSetValueExW(h, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                          sizeof types);
  }
  ::RegCloseKey(h);
  return rc == ERROR_SUCCESS ? std::string() : win::WinErrorText(static_cast<DWORD>(rc));
}

// The description and the recovery actions of a service just created. Empty on
// success, else what could not be set and why.
std::string ConfigureRecovery(SC_HANDLE service, const UnitDescription& unit) {
  if (!unit.summary.empty()) {
    std::wstring text = win::Widen(unit.summary);
    SERVICE_DESCRIPTIONW description{text.data()};
    if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &description))
      return "the description: " + win::WinErrorText(::GetLastError());
  }
  SC_ACTION actions[std::size(kRestartDelaysMs)];
  for (size_t i = 0; i < std::size(kRestartDelaysMs); ++i)
    actions[i] = {SC_ACTION_RESTART, kRestartDelaysMs[i]};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = kFailureResetSeconds;
  failure.cActions = static_cast<DWORD>(std::size(actions));
  failure.lpsaActions = actions;
  if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure))
    return "the recovery actions: " + win::WinErrorText(::GetLastError());
  SERVICE_FAILURE_ACTIONS_FLAG onNonCrashFailures{TRUE};
  if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &onNonCrashFailures))
    return "the recovery on a failed stop: " + win::WinErrorText(::GetLastError());
  return {};
}

// Judged by standard error alone; a redirection to a file or a pipe counts as attached too.
bool ConsoleAttached() {
  const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  return err != nullptr && err != INVALID_HANDLE_VALUE && ::GetFileType(err) != FILE_TYPE_UNKNOWN;
}

}  // namespace

InstallPlace DefaultInstallPlace() { return InstallPlace{}; }

// Always fails and leaves the text argument untouched.
bool BuildUnitText(const UnitDescription&, std::string&, std::string& error) {
  error = "there are no systemd units on Windows: -INSTALL registers the service";
  return false;
}

InstallResult InstallService(const UnitDescription& unit, const InstallPlace& /*place*/) {
  InstallResult r;
  if (!CheckUnit(unit, r.message)) return r;
  const ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (manager.h == nullptr) {
    r.message = "cannot open the service control manager (run as administrator): " +
                win::WinErrorText(::GetLastError());
    return r;
  }
  const std::wstring name = win::Widen(unit.name);
  const std::wstring display = win::Widen(unit.description);
  const std::wstring binary = L"\"" + win::Widen(unit.execPath) + L"\"";
  // No load-order group, no dependencies, no account (the local system account).
  // Restart actions need the right to start the service on the handle that sets them.
  const ScHandle service(::CreateServiceW(manager.h, name.c_str(), display.c_str(),
                                          SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG | SERVICE_START,
                                          SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                          binary.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (service.h == nullptr) {
    const DWORD error = ::GetLastError();
    r.message = error == ERROR_SERVICE_EXISTS
                    ? Title(unit) + " is already installed"
                    : "cannot install " + Title(unit) + ": " + win::WinErrorText(error);
    return r;
  }
  const std::string recovery = ConfigureRecovery(service.h, unit);
  if (!recovery.empty()) r.notes.push_back("installed without " + recovery);
  const std::string eventSource = RegisterEventSource(unit);
  if (!eventSource.empty()) r.notes.push_back("the event-log source could not be registered: " + eventSource);
  r.ok = true;
  r.message = Title(unit) + " installed: " + unit.execPath;
  return r;
}

InstallResult UninstallService(const UnitDescription& unit, const InstallPlace& /*place*/) {
  InstallResult r;
  if (!CheckUnit(unit, r.message)) return r;
  const ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.h == nullptr) {
    r.message = "cannot open the service control manager (run as administrator): " +
                win::WinErrorText(::GetLastError());
    return r;
  }
  const std::wstring name = win::Widen(unit.name);
  const ScHandle service(::OpenServiceW(manager.h, name.c_str(), DELETE | SERVICE_QUERY_STATUS));
  if (service.h == nullptr) {
    const DWORD error = ::GetLastError();
    r.message = error == ERROR_SERVICE_DOES_NOT_EXIST
                    ? Title(unit) + " is not installed"
                    : "cannot open " + Title(unit) + ": " + win::WinErrorText(error);
    return r;
  }
  SERVICE_STATUS status{};
  const bool running = ::QueryServiceStatus(service.h, &status) && status.dwCurrentState != SERVICE_STOPPED;
  if (!::DeleteService(service.h)) {
    const DWORD error = ::GetLastError();
    r.message = error == ERROR_SERVICE_MARKED_FOR_DELETE
                    ? Title(unit) + " is already being removed"
                    : "cannot uninstall " + Title(unit) + ": " + win::WinErrorText(error);
    return r;
  }
  if (running) r.notes.push_back("the service is still running: it is removed when it stops");
  const std::wstring key = std::wstring(kEventSourceKey) + name;
  const LSTATUS rc = ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
    r.notes.push_back("the event-log source could not be removed: " +
                      win::WinErrorText(static_cast<DWORD>(rc)));
  }
  r.ok = true;
  r.message = Title(unit) + " uninstalled";
  return r;
}

// The silent flag holds back only success; a failure is always shown. The return value is 0 or 1,
// following the result.
int ShowInstallResult(const InstallResult& result, bool silent, const std::string& program) {
  std::string text;
  for (const auto& note : result.notes) text += note + "\n";
  text += result.message;
  if (ConsoleAttached()) {
    if (!result.ok) {
      std::fprintf(stderr, "%s: %s\n", program.c_str(), result.message.c_str());
    } else if (!silent) {
      std::printf("%s\n", text.c_str());
    }
    // The message box below blocks until it is dismissed; flushing first makes the printed text
    // appear before that.
    std::fflush(nullptr);
  }
  if (!result.ok || !silent) {
    const std::wstring caption = win::Widen(program);
    const std::wstring body = win::Widen(text);
    ::MessageBoxW(nullptr, body.c_str(), caption.c_str(),
                  MB_OK | MB_SETFOREGROUND | (result.ok ? MB_ICONINFORMATION : MB_ICONERROR));
  }
  return result.ok ? 0 : 1;
}

}  // namespace platform
