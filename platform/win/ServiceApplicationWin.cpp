// The service application on Windows. Started by the service control manager, the
// control dispatcher runs on a thread of its own; the service main thread registers
// the control handler, runs the worker and reports the stop; log lines go to the
// event log. Started from a console (the dispatcher cannot reach the manager), the
// service runs in the foreground and Ctrl-C, Ctrl-Break and closing the console stop
// it. Either way the main thread runs its message loop until the worker has ended.
// What the worker holds that a restarted service needs is let go by the service's end
// event, before the stop is reported (Service::OnEnd).
#include "platform/ServiceApplication.h"

#include <atomic>
#include <memory>
#include <thread>

#include "ServiceWin.h"
#include "WinApi.h"
#include "platform/Log.h"

namespace platform {
namespace {

// One run of the application. Shared with the dispatcher thread, which may outlive
// Run() when the service never reported its stop (the control handler could not be
// registered).
struct RunState {
  Service* service = nullptr;
  ThreadId mainThread = 0;
  std::atomic<bool> stopped{false};          // the worker has ended (or never will run)
  std::atomic<bool> frameworkFailed{false};  // the dispatcher or the control handler failed
  std::atomic<bool> serviceMainEntered{false};
  std::atomic<bool> dispatcherDone{false};
  std::atomic<DWORD> dispatcherError{0};
};

// The callbacks the system calls (service main, console handler) find the run here;
// one application runs at a time in a process.
std::atomic<RunState*> g_run{nullptr};

// Set when the worker of the current run has ended; the console handler waits for it
// when the system ends the process right after the handler returns. Created once and
// kept for the process's life, so a late handler never waits on a closed handle.
HANDLE StoppedEvent() {
  static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

void Finish(RunState& run) {
  run.stopped = true;
  ::SetEvent(StoppedEvent());
  PostThreadMessage(run.mainThread, kQuitMessage, 0, 0);
}

// The service main thread's work: the worker thread, from start to end. Meanwhile a
// pending stop is shown to progress (win::ReportStopProgress).
void RunWorkerThread(RunState& run) {
  const HANDLE ended = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread worker([&run, ended] {
    run.service->RunWorker();
    if (ended != nullptr) ::SetEvent(ended);
  });
  if (ended != nullptr) {
    while (::WaitForSingleObject(ended, win::kStopProgressIntervalMs) == WAIT_TIMEOUT)
      win::ReportStopProgress();
  }
  worker.join();
  if (ended != nullptr) ::CloseHandle(ended);
}

// The control handler: only hands the code to the worker thread.
DWORD WINAPI ControlHandler(DWORD control, DWORD /*eventType*/, LPVOID /*eventData*/, LPVOID context) {
  Service& service = *static_cast<RunState*>(context)->service;
  switch (control) {
    case SERVICE_CONTROL_STOP:
      LogInfo(service.DisplayName() + ": stop requested");
      service.Control(ServiceControl::Stop);
      return NO_ERROR;
    case SERVICE_CONTROL_SHUTDOWN:
      LogInfo(service.DisplayName() + ": system shutdown");
      service.Control(ServiceControl::Shutdown);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      service.Control(ServiceControl::Interrogate);
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// The service main thread, created by the service control manager.
void WINAPI ServiceMainEntry(DWORD /*argc*/, LPWSTR* /*argv*/) {
  RunState* run = g_run.load();
  if (run == nullptr) return;
  run->serviceMainEntered = true;
  Service& service = *run->service;
  // A service has no console: its lines go to the event log under its own name.
  auto eventLog = std::make_shared<win::EventLog>(service.Name());
  if (eventLog->Open()) {
    SetSystemLogTarget([eventLog](LogLevel level, const std::string& text) { eventLog->Write(level, text); });
  }
  const std::wstring name = win::Widen(service.Name());
  const SERVICE_STATUS_HANDLE handle = ::RegisterServiceCtrlHandlerExW(name.c_str(), ControlHandler, run);
  if (handle == nullptr) {
    LogError(service.DisplayName() +
             ": cannot register the control handler: " + win::WinErrorText(::GetLastError()));
    run->frameworkFailed = true;
  } else {
    win::AttachServiceStatus(handle);
    RunWorkerThread(*run);
    win::ReportServiceStopped(service.Failed());
  }
  SetSystemLogTarget({});
  Finish(*run);
}

BOOL WINAPI ConsoleHandler(DWORD type) {
  RunState* run = g_run.load();
  if (run == nullptr) return FALSE;
  Service& service = *run->service;
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      LogInfo(service.DisplayName() + ": stop requested");
      service.Control(ServiceControl::Stop);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The system ends the process when this returns: wait for the stop (and its
      // save) within the time the system allows.
      LogInfo(service.DisplayName() +
              (type == CTRL_SHUTDOWN_EVENT ? ": system shutdown" : ": console closed"));
      service.Control(type == CTRL_SHUTDOWN_EVENT ? ServiceControl::Shutdown : ServiceControl::Stop);
      ::WaitForSingleObject(StoppedEvent(), INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void BlockControlSignals() {}

void PrepareProcessSignals() {}

int ServiceApplication::Run() {
  MessageQueue& queue = CurrentThreadQueue();
  auto run = std::make_shared<RunState>();
  run->service = &service_;
  run->mainThread = CurrentThreadId();
  ::ResetEvent(StoppedEvent());
  g_run = run.get();

  std::thread dispatcher;
  std::thread serviceMain;
  const auto startInForeground = [&serviceMain, run] {
    serviceMain = std::thread([run] {
      RunWorkerThread(*run);
      Finish(*run);
    });
  };
  if (handleSignals_) {
    dispatcher = std::thread([run] {
      std::wstring name = win::Widen(run->service->Name());
      SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMainEntry}, {nullptr, nullptr}};
      // Returns once the service has reported itself stopped, or at once when the
      // process was not started by the service control manager.
      if (!::StartServiceCtrlDispatcherW(table)) run->dispatcherError = ::GetLastError();
      run->dispatcherDone = true;
      PostThreadMessage(run->mainThread, kQuitMessage, 0, 0);
    });
  } else {
    startInForeground();
  }

  // The main thread's message loop, until the worker has ended. The flag, not the
  // quit message alone, ends it: a full queue may refuse the message.
  bool console = false;
  while (!run->stopped) {
    ThreadMessage m;
    if (queue.Get(m, 200) && m.message != kQuitMessage && hook_) hook_(m);
    if (!handleSignals_ || console || !run->dispatcherDone || run->stopped) continue;
    const DWORD error = run->dispatcherError;
    if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      // Started from a console, not by the service manager: run in the foreground.
      console = true;
      if (!::SetConsoleCtrlHandler(ConsoleHandler, TRUE)) {
        LogWarning(service_.DisplayName() + ": cannot take Ctrl-C: " + win::WinErrorText(::GetLastError()));
      }
      LogInfo(service_.DisplayName() + ": started from a console; Ctrl-C or Ctrl-Break stops it");
      startInForeground();
    } else if (error != 0) {
      LogError(service_.DisplayName() +
               ": cannot connect to the service control manager: " + win::WinErrorText(error));
      run->frameworkFailed = true;
      break;
    } else if (!run->serviceMainEntered) {
      LogError(service_.DisplayName() + ": the service control manager never started the service");
      run->frameworkFailed = true;
      break;
    }
  }
  if (serviceMain.joinable()) serviceMain.join();
  if (console) ::SetConsoleCtrlHandler(ConsoleHandler, FALSE);
  if (dispatcher.joinable()) {
    // The dispatcher returns once the stop has been reported; without a registered
    // control handler it never does, and the process ends without it.
    for (int i = 0; i < 100 && !run->dispatcherDone; ++i) ::Sleep(50);
    if (run->dispatcherDone) {
      dispatcher.join();
    } else {
      dispatcher.detach();
    }
  }
  g_run = nullptr;
  return run->frameworkFailed || service_.Failed() ? 1 : 0;
}

}  // namespace platform
