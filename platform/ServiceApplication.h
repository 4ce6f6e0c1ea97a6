// The service application: reads the command-line switches and runs one service on
// its threads: the main thread's message loop, the service main thread and the
// worker, and what delivers the control codes. Linux: in the foreground, a control
// thread turns signals into control codes. Windows: the control dispatcher of the
// service control manager and its control handler; started from a console instead,
// in the foreground until Ctrl-C, Ctrl-Break or the console closes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/Service.h"
#include "platform/ThreadMessages.h"

namespace platform {

// What the command line asks for. Switches start with '-' or '/' and are matched
// without regard to case: "INSTALL", "UNINSTALL", "SILENT"; "--help", "-h", "/?".
struct CommandLine {
  enum class Action { Run, Install, Uninstall, Help, Invalid };
  Action action = Action::Run;
  bool silent = false;
  std::string error;  // for Invalid: what was wrong
};
CommandLine ParseCommandLine(const std::vector<std::string>& args);  // args without argv[0]

// Blocks the control signals (SIGTERM, SIGINT, SIGPWR, SIGHUP) in the calling
// thread. Call it first thing in main(), before any thread exists, so that every
// thread inherits the mask and the signals reach only the control thread. Windows
// has no signals: nothing to do there.
void BlockControlSignals();

// The process entry's first step: BlockControlSignals(), and on Linux SIGPIPE
// ignored, so that a client that vanishes cannot end the process. Call it before
// any thread exists.
void PrepareProcessSignals();

// Thread rule: construct and Run() on one thread (the process's main thread in the
// program; any thread in tests). The service must outlive the application.
class ServiceApplication {
 public:
  explicit ServiceApplication(Service& service) : service_(service) {}

  // Thread messages that reach the main thread's loop other than the quit message
  // go to this hook (e.g. database events). Set before Run().
  void SetMessageHook(std::function<void(const ThreadMessage&)> hook) { hook_ = std::move(hook); }

  // With false, no control thread is started and no signal is touched (Windows: no
  // control dispatcher, no console handler); controls come only through
  // Service::Control(). For tests that run in-process.
  void SetHandleSignals(bool handle) { handleSignals_ = handle; }

  // Runs the service until it has stopped and returns the process's exit status:
  // 0 after a normal stop, 1 when a failure escaped the service's execute event or
  // its start failed (Windows: also when the service control manager could not be
  // reached for another reason than a console start, or the control handler could
  // not be registered; the service reports that exit code to it as well).
  int Run();

 private:
  Service& service_;
  std::function<void(const ThreadMessage&)> hook_;
  bool handleSignals_ = true;
};

}  // namespace platform
