// Pieces of the Windows service framework shared by its files: Win32 error text, the
// link of the status reports to the service control manager, and the event log.
// Internal to platform/win/.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "platform/Log.h"

namespace platform::win {

// "<system text> (error N)" for a Win32 error code. Thread rule: any thread.
std::string WinErrorText(DWORD code);

// From now on the status reports (ReportServiceState) go to the service control
// manager through `handle`, with the wait hint in pending states; null: log lines
// again. Called by the service main thread. Thread rule: any thread.
void AttachServiceStatus(SERVICE_STATUS_HANDLE handle);

// While a stop is pending, the service main thread calls this about once a second:
// the pending report is sent again with the next check point, so the manager sees the
// stop progressing while the worker finishes a step that cannot be cut short (a
// database login's connect timeout). Only for the first kStopProgressLimitMs of the
// stop: a worker that never ends is left for the manager to notice. Does nothing in
// any other state. Thread rule: any thread.
constexpr DWORD kStopProgressIntervalMs = 1000;
constexpr ULONGLONG kStopProgressLimitMs = 60000;
void ReportStopProgress();

// The last report of a service: SERVICE_STOPPED, with a service-specific exit code
// of 1 when `failed`; then the reports are detached. A stopped state that the
// service reports itself before its worker has ended is held back for this one, so
// that the service manager hears of the stop only when nothing runs any more.
void ReportServiceStopped(bool failed);

// The event log under one source: each line becomes one event of its level (error,
// warning, information), event id kLogEventId. Thread rule: any thread.
class EventLog {
 public:
  static constexpr DWORD kLogEventId = 1;  // the message "%1" of the executable's message table
  explicit EventLog(const std::string& source);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  bool Open() const { return source_ != nullptr; }
  // False when the line could not be written (no source, or the call failed).
  bool Write(LogLevel level, const std::string& text) const;

 private:
  HANDLE source_ = nullptr;
};

}  // namespace platform::win
