// INSTALL and UNINSTALL on Windows: the service control manager's CreateService and
// DeleteService with the service's fixed settings, the event-log source of the same
// name, and the outcome in a message box.
#include "platform/ServiceInstaller.h"

#include <cstdio>

#include "ServiceWin.h"
#include "WinApi.h"

namespace platform {
namespace {

constexpr const wchar_t* kEventSourceKey = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
constexpr size_t kMaxServiceName = 256;  // the service manager's limit for both names

// Closes a service-manager handle on every way out.
struct ScHandle {
  SC_HANDLE h = nullptr;
  explicit ScHandle(SC_HANDLE handle) : h(handle) {}
  ~ScHandle() {
    if (h != nullptr) ::CloseServiceHandle(h);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
};

std::string Title(const UnitDescription& unit) {
  return "Service " + unit.name + " (" + unit.description + ")";
}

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

bool ConsoleAttached() {
  const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  return err != nullptr && err != INVALID_HANDLE_VALUE && ::GetFileType(err) != FILE_TYPE_UNKNOWN;
}

}  // namespace

InstallPlace DefaultInstallPlace() { return InstallPlace{}; }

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
  const ScHandle service(::CreateServiceW(manager.h, name.c_str(), display.c_str(), SERVICE_QUERY_CONFIG,
                                          SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                          binary.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (service.h == nullptr) {
    const DWORD error = ::GetLastError();
    r.message = error == ERROR_SERVICE_EXISTS
                    ? Title(unit) + " is already installed"
                    : "cannot install " + Title(unit) + ": " + win::WinErrorText(error);
    return r;
  }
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
