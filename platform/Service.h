// The framework's service class: a service with start, execute, stop and shutdown
// events run on its own worker thread, control codes that reach that thread as
// thread messages, and status reports to the service manager (sd_notify) or the log.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "platform/ThreadMessages.h"

namespace platform {

// The control codes a service can receive (the numbers of the original platform).
enum class ServiceControl : uint32_t { Stop = 1, Interrogate = 4, Shutdown = 5 };

// The thread message that carries a control code to the worker thread (wParam = code).
constexpr uint32_t kServiceControlMessage = 0x0400 + 1;

enum class ServiceState { Stopped, StartPending, StopPending, Running };
const char* ServiceStateText(ServiceState state);

// Where status reports go: sd_notify when NOTIFY_SOCKET is set, plain log lines
// otherwise. Thread rule: any thread.
void ReportServiceState(const std::string& displayName, ServiceState state);
// The service manager's one-line status text (sd_notify STATUS=) without a change
// of state; nothing without NOTIFY_SOCKET (the log says what happens) and nothing on
// Windows, whose service manager shows no text. Thread rule: any thread.
void ReportServiceStatusText(const std::string& text);

// A service. Subclasses override the events; ServiceApplication runs them.
// Thread rule: the events and ProcessRequests() run on the worker thread;
// Control() and the status getters are for any thread.
class Service {
 public:
  Service(std::string name, std::string displayName);
  virtual ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& DisplayName() const { return displayName_; }

  // The control handler: hands the code to the worker thread as a thread message
  // (kept until the worker thread exists). Never runs any service code itself. A stop
  // or shutdown of a running service is reported as pending at once, so the service
  // manager shows it while the worker finishes what it is doing, and it ends a
  // PauseUnlessStopAsked() of the worker.
  void Control(ServiceControl code);

  ServiceState Status() const { return state_.load(); }
  // True once a stop or shutdown has been taken up (or the service reported itself
  // stopped): the execute event must return.
  bool Terminated() const { return terminated_.load(); }
  // True once a stop or shutdown has been asked for, before the worker takes it up.
  bool StopAsked() const { return stopAsked_.load(); }
  // Worker thread: waits `duration`, or less when a stop or shutdown is asked for
  // (at once when one has been already). False when cut short.
  bool PauseUnlessStopAsked(std::chrono::milliseconds duration);
  // True when a failure escaped the execute event.
  bool Failed() const { return failed_.load(); }

  // Worker thread: acts on every control code queued for this thread without
  // waiting (stop -> OnStop, shutdown -> OnShutdown, interrogate -> status report);
  // other thread messages go to OnThreadMessage.
  void ProcessRequests();

  // Worker thread: the service reports itself stopped; no further tick may run.
  void ReportStopped();

  // Worker thread: what the running service is doing, shown after its state in the
  // service manager's status ("running, serving 3 clients on port 1250"); reported
  // when it changes and again on an interrogate.
  void SetStatusDetail(const std::string& detail);

  // Runs the worker thread's whole life: start event, running, execute event, one
  // more pass over requests, the end event. Called by ServiceApplication on the
  // worker thread.
  void RunWorker();

 protected:
  // Events, all on the worker thread. Failures that escape OnExecute end the service.
  virtual void OnStart(bool& started) { started = true; }
  virtual void OnExecute();
  virtual void OnStop(bool& stopped) { stopped = true; }
  virtual void OnShutdown() {}
  virtual void OnThreadMessage(const ThreadMessage&) {}
  // The worker's last event, however the service ends (a stop, a failed start, a
  // failure, a stop the service reported itself), before the stop is reported to the
  // service manager. A restart starts the next instance as soon as the manager sees
  // the stop, before this process has ended: what that instance needs (locks, named
  // endpoints) is let go here, not at the process end.
  virtual void OnEnd() {}

 private:
  void SetState(ServiceState state);
  void Act(ServiceControl code);
  void ReportStatusDetail();

  const std::string name_;
  const std::string displayName_;
  std::atomic<ServiceState> state_{ServiceState::Stopped};
  std::atomic<bool> terminated_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> stoppedReported_{false};
  std::atomic<bool> stopAsked_{false};  // set under controlMutex_, so a pause cannot miss it

  // A change of state and its report go together, so that the reports of the control
  // handler and of the worker reach the manager in the order the state changed.
  std::mutex stateMutex_;
  std::string statusDetail_;  // worker thread only

  std::mutex controlMutex_;
  std::condition_variable stopAskedChanged_;  // with controlMutex_
  ThreadId worker_ = 0;                       // guarded by controlMutex_
  std::deque<ServiceControl> undelivered_;    // guarded by controlMutex_; posts that found no queue
};

}  // namespace platform
