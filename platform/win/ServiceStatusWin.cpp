// Status reports of a service on Windows: SetServiceStatus while the service control
// manager runs the service, plain log lines otherwise (a console start); and the
// event log.
#include <mutex>

#include "ServiceWin.h"
#include "WinApi.h"
#include "platform/Service.h"

namespace platform {
namespace {

constexpr DWORD kWaitHintMs = 5000;
constexpr size_t kMaxEventText = 31000;  // ReportEvent takes at most 31,839 characters a string

std::mutex g_statusMutex;
SERVICE_STATUS_HANDLE g_handle = nullptr;  // guarded by g_statusMutex
DWORD g_checkPoint = 0;                    // guarded by g_statusMutex
DWORD g_lastState = 0;                     // guarded by g_statusMutex; the last state sent
ULONGLONG g_stopPendingSince = 0;          // guarded by g_statusMutex

DWORD StateCode(ServiceState state) {
  switch (state) {
    case ServiceState::StartPending:
      return SERVICE_START_PENDING;
    case ServiceState::Running:
      return SERVICE_RUNNING;
    case ServiceState::StopPending:
      return SERVICE_STOP_PENDING;
    case ServiceState::Stopped:
      break;
  }
  return SERVICE_STOPPED;
}

// Caller holds g_statusMutex and g_handle is set. False with the error code.
bool Send(DWORD state, DWORD exitCode, DWORD specificCode, DWORD& error) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  // Pause and continue are never offered; nothing is accepted while starting.
  st.dwControlsAccepted = state == SERVICE_RUNNING || state == SERVICE_STOP_PENDING
                              ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN
                              : 0;
  st.dwWin32ExitCode = exitCode;
  st.dwServiceSpecificExitCode = specificCode;
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  st.dwCheckPoint = pending ? ++g_checkPoint : 0;
  st.dwWaitHint = pending ? kWaitHintMs : 0;
  if (state == SERVICE_STOP_PENDING && g_lastState != SERVICE_STOP_PENDING)
    g_stopPendingSince = ::GetTickCount64();
  g_lastState = state;
  if (::SetServiceStatus(g_handle, &st)) return true;
  error = ::GetLastError();
  return false;
}

}  // namespace

void ReportServiceState(const std::string& displayName, ServiceState state) {
  DWORD error = 0;
  {
    std::lock_guard<std::mutex> guard(g_statusMutex);
    if (g_handle != nullptr) {
      if (state == ServiceState::Stopped) return;  // win::ReportServiceStopped reports it last
      if (Send(StateCode(state), NO_ERROR, 0, error)) return;
    }
  }
  if (error != 0) {
    LogWarning(displayName +
               ": status report to the service control manager failed: " + win::WinErrorText(error));
  } else {
    LogInfo(displayName + ": " + ServiceStateText(state));
  }
}

namespace win {

std::string WinErrorText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text =
      n > 0 && buffer != nullptr ? Narrow(std::wstring(buffer, n)) : std::string("unknown error");
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text + " (error " + std::to_string(code) + ")";
}

void AttachServiceStatus(SERVICE_STATUS_HANDLE handle) {
  std::lock_guard<std::mutex> guard(g_statusMutex);
  g_handle = handle;
  g_checkPoint = 0;
  g_lastState = 0;
}

void ReportStopProgress() {
  std::lock_guard<std::mutex> guard(g_statusMutex);
  if (g_handle == nullptr || g_lastState != SERVICE_STOP_PENDING) return;
  if (::GetTickCount64() - g_stopPendingSince >= kStopProgressLimitMs) return;
  DWORD error = 0;
  Send(SERVICE_STOP_PENDING, NO_ERROR, 0, error);  // a failure shows in the next report, or not at all
}

void ReportServiceStopped(bool failed) {
  std::lock_guard<std::mutex> guard(g_statusMutex);
  if (g_handle == nullptr) return;
  DWORD error = 0;
  // Nothing is logged on failure: the process is about to end, the manager sees it.
  Send(SERVICE_STOPPED, failed ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR, failed ? 1 : 0, error);
  g_handle = nullptr;  // the handle needs no closing
}

EventLog::EventLog(const std::string& source)
    : source_(::RegisterEventSourceW(nullptr, Widen(source).c_str())) {}

EventLog::~EventLog() {
  if (source_ != nullptr) ::DeregisterEventSource(source_);
}

bool EventLog::Write(LogLevel level, const std::string& text) const {
  if (source_ == nullptr) return false;
  std::wstring wide = Widen(text.size() > kMaxEventText ? text.substr(0, kMaxEventText) : text);
  const WORD type = level == LogLevel::Error     ? EVENTLOG_ERROR_TYPE
                    : level == LogLevel::Warning ? EVENTLOG_WARNING_TYPE
                                                 : EVENTLOG_INFORMATION_TYPE;
  const wchar_t* strings[] = {wide.c_str()};
  return ::ReportEventW(source_, type, 0, kLogEventId, nullptr, 1, 0, strings, nullptr) != FALSE;
}

}  // namespace win
// The service control manager shows no status text.
void ReportServiceStatusText(const std::string&) {}

}  // namespace platform
