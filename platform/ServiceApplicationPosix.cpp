// Threads of the service application on Linux: signals on a control thread.
#include "platform/ServiceApplication.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "platform/Log.h"
#include "platform/SystemError.h"

namespace platform {
namespace {

sigset_t ControlSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGPWR);
  sigaddset(&set, SIGHUP);
  return set;
}

// The control thread: takes the control signals with signalfd (nothing runs in
// signal context) and hands each to the service as a control code, until wakeFd
// becomes readable.
void ControlThread(Service& service, int wakeFd) {
  const sigset_t set = ControlSignals();
  const int sigFd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (sigFd < 0) {
    LogError(service.DisplayName() + ": cannot receive control signals: " + SystemErrorText(errno));
    return;
  }
  pollfd fds[2] = {{sigFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      LogError(service.DisplayName() + ": waiting for control signals failed: " + SystemErrorText(errno));
      break;
    }
    if (fds[1].revents != 0) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    signalfd_siginfo info{};
    if (::read(sigFd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    switch (info.ssi_signo) {
      case SIGTERM:
      case SIGINT:
        LogInfo(service.DisplayName() + ": stop requested");
        service.Control(ServiceControl::Stop);
        break;
      case SIGPWR:
        LogInfo(service.DisplayName() + ": system shutdown");
        service.Control(ServiceControl::Shutdown);
        break;
      case SIGHUP:
        service.Control(ServiceControl::Interrogate);
        break;
      default:
        break;
    }
  }
  ::close(sigFd);
}

}  // namespace

void BlockControlSignals() {
  const sigset_t set = ControlSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void PrepareProcessSignals() {
  BlockControlSignals();
  std::signal(SIGPIPE, SIG_IGN);
}

int ServiceApplication::Run() {
  if (handleSignals_) BlockControlSignals();
  MessageQueue& queue = CurrentThreadQueue();
  const ThreadId mainId = CurrentThreadId();

  const int wakeFd = handleSignals_ ? ::eventfd(0, EFD_CLOEXEC) : -1;
  std::thread control;
  if (handleSignals_) {
    if (wakeFd < 0) {
      LogError(service_.DisplayName() +
               ": cannot create the control thread's wake-up: " + SystemErrorText(errno));
      return 1;
    }
    control = std::thread([this, wakeFd] { ControlThread(service_, wakeFd); });
  }

  // The service main thread: starts the worker, waits for it, and ends the main loop.
  std::atomic<bool> stopped{false};
  std::thread serviceMain([this, mainId, &stopped] {
    std::thread worker([this] { service_.RunWorker(); });
    worker.join();
    stopped = true;
    PostThreadMessage(mainId, kQuitMessage, 0, 0);
  });

  // The main thread's message loop, until the service has reported stopped. The
  // flag, not the quit message alone, ends it: a full queue may refuse the message.
  while (!stopped) {
    ThreadMessage m;
    if (!queue.Get(m, 200)) continue;
    if (m.message == kQuitMessage) continue;
    if (hook_) hook_(m);
  }
  serviceMain.join();
  bool keepWakeFd = false;
  if (control.joinable()) {
    const uint64_t one = 1;
    if (::write(wakeFd, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) {
      control.join();
    } else {
      // It cannot be woken; it holds nothing that the process end must release.
      LogError(service_.DisplayName() + ": cannot end the control thread: " + SystemErrorText(errno));
      control.detach();
      keepWakeFd = true;
    }
  }
  if (wakeFd >= 0 && !keepWakeFd) ::close(wakeFd);
  return service_.Failed() ? 1 : 0;
}

}  // namespace platform
