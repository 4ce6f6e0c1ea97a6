// The worker-thread side of the service framework (portable; the status reports
// are ServiceStatusPosix.cpp and win/ServiceStatusWin.cpp).
#include "platform/Service.h"

#include <chrono>
#include <exception>
#include <thread>

#include "platform/Log.h"

namespace platform {
namespace {

// Carries control codes from other threads to the service's worker thread and runs the service's
// life there. Control() posts a code to the worker's queue or parks it in undelivered_;
// ProcessRequests() drains both on the worker and passes the codes to Act(). RunWorker() publishes
// the worker's id, starts the service, runs OnExecute() and finally reports Stopped. controlMutex_
// guards worker_ and undelivered_.
constexpr size_t kMaxUndelivered = 16;  // stop, shutdown and interrogate: a few suffice

}  // namespace

const char* ServiceStateText(ServiceState state) {
  switch (state) {
    case ServiceState::Stopped:
      return "stopped";
    case ServiceState::StartPending:
      return "starting";
    case ServiceState::StopPending:
      return "stopping";
    case ServiceState::Running:
      return "running";
  }
  return "unknown";
}

Service::Service(std::string name, std::string displayName)
    : name_(std::move(name)), displayName_(std::move(displayName)) {}

Service::~Service() = default;

void Service::Control(ServiceControl code) {
  const bool stop = code == ServiceControl::Stop || code == ServiceControl::Shutdown;
  {
    std::lock_guard<std::mutex> guard(controlMutex_);
    if (stop) stopAsked_ = true;
    const bool posted =
        worker_ != 0 && PostThreadMessage(worker_, kServiceControlMessage, static_cast<uintptr_t>(code), 0);
    // No worker queue yet (still starting) or its queue is full: keep the code for
    // the worker's next pass over requests, so a stop is never lost.
    if (!posted && undelivered_.size() < kMaxUndelivered) undelivered_.push_back(code);
  }
  if (!stop) return;
  stopAskedChanged_.notify_all();
  // The worker may be busy for a while (the gate's database login has a connect
  // timeout of its own): the manager hears of the stop now, not when it is taken up.
  std::lock_guard<std::mutex> guard(stateMutex_);
  ServiceState running = ServiceState::Running;
  if (state_.compare_exchange_strong(running, ServiceState::StopPending)) {
    ReportServiceState(displayName_, ServiceState::StopPending);
  }
}

bool Service::PauseUnlessStopAsked(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(controlMutex_);
  return !stopAskedChanged_.wait_for(lock, duration, [this] { return stopAsked_.load(); });
}

void Service::ProcessRequests() {
  std::deque<ServiceControl> early;
  {
    std::lock_guard<std::mutex> guard(controlMutex_);
    // Swapped out under the lock and acted on without it, so a handler may call Control() without
    // deadlock. Parked codes run before queued messages, even those posted earlier.
    early.swap(undelivered_);
  }
  for (ServiceControl code : early) Act(code);
  auto& queue = CurrentThreadQueue();
  ThreadMessage m;
  while (queue.Peek(m)) {
    if (m.message == kServiceControlMessage) {
      Act(static_cast<ServiceControl>(m.wParam));
    } else {
      OnThreadMessage(m);
    }
  }
}

void Service::Act(ServiceControl code) {
  if (stoppedReported_) return;  // the service is over; nothing is accepted any more
  switch (code) {
    case ServiceControl::Stop: {
      SetState(ServiceState::StopPending);
      bool stopped = true;
      try {
        OnStop(stopped);
      } catch (const std::exception& e) {
        LogError(displayName_ + ": stop failed: " + e.what());
      }
      if (stopped) {
        terminated_ = true;
      } else {
        {
          std::lock_guard<std::mutex> guard(controlMutex_);
          stopAsked_ = false;
        }
        SetState(ServiceState::Running);
      }
      break;
    }
    case ServiceControl::Shutdown:
      SetState(ServiceState::StopPending);
      try {
        OnShutdown();
      } catch (const std::exception& e) {
        LogError(displayName_ + ": shutdown failed: " + e.what());
      }
      terminated_ = true;
      break;
    case ServiceControl::Interrogate:
      ReportServiceState(displayName_, state_.load());
      ReportStatusDetail();
      break;
  }
}

void Service::ReportStopped() {
  // Makes Act() ignore later codes and keeps RunWorker() from reporting Running afterwards.
  stoppedReported_ = true;
  terminated_ = true;
  SetState(ServiceState::Stopped);
}

void Service::SetState(ServiceState state) {
  std::lock_guard<std::mutex> guard(stateMutex_);
  if (state_.exchange(state) != state) ReportServiceState(displayName_, state);
}

void Service::SetStatusDetail(const std::string& detail) {
  if (detail == statusDetail_) return;
  statusDetail_ = detail;
  ReportStatusDetail();
}

// The detail belongs to the running state: the other states' reports stand alone. Under
// the state lock, so that it cannot follow the stop-pending report of the control handler.
void Service::ReportStatusDetail() {
  std::lock_guard<std::mutex> guard(stateMutex_);
  if (statusDetail_.empty() || state_.load() != ServiceState::Running) return;
  ReportServiceStatusText(displayName_ + ": " + ServiceStateText(ServiceState::Running) + ", " +
                          statusDetail_);
}

void Service::OnExecute() {
  while (!Terminated()) {
    ProcessRequests();
    // Requests wait about 50 ms at most between passes; the second test avoids a last sleep.
    if (!Terminated()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void Service::RunWorker() {
  {
    std::lock_guard<std::mutex> guard(controlMutex_);
    CurrentThreadQueue();
    worker_ = CurrentThreadId();
  }
  SetState(ServiceState::StartPending);
  bool started = false;
  try {
    OnStart(started);
  } catch (const std::exception& e) {
    LogError(displayName_ + ": start failed: " + e.what());
    started = false;
  }
  if (!started) {
    failed_ = true;
  } else {
    if (!stoppedReported_) SetState(ServiceState::Running);
    try {
      OnExecute();
    } catch (const std::exception& e) {
      LogError(displayName_ + ": " + e.what());
      failed_ = true;
    } catch (...) {
      LogError(displayName_ + ": unknown failure");
      failed_ = true;
    }
    ProcessRequests();
  }
  try {
    OnEnd();
  } catch (const std::exception& e) {
    LogError(displayName_ + ": end failed: " + e.what());
  }
  {
    std::lock_guard<std::mutex> guard(controlMutex_);
    worker_ = 0;
  }
  SetState(ServiceState::Stopped);
}

}  // namespace platform
