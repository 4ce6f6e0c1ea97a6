// The console of a command-line program: whether standard input is one, typing
// without echo (a value that must not show on the screen), and the signals that ask
// the program to stop.
#pragma once

#include <csignal>
#include <string>

namespace platform {

// True when standard input is a terminal (a console window on Windows).
bool StandardInputIsTerminal();

// Has SIGINT and SIGTERM (Ctrl-C, and a stop sent by another program) call `handler`
// with the signal's number instead of ending the program. On Linux the handler is
// installed without SA_RESTART, so a blocking call it interrupts returns (EINTR)
// instead of resuming; the program must still look at what the handler noted at least
// every so often, as Windows runs the handler on a thread of its own. The handler may
// only do what a signal handler may. Thread rule: the main thread, before others start.
void OnStopSignals(void (*handler)(int));

// "SIGINT", "SIGTERM", else "signal N".
inline std::string StopSignalName(int signal) {
  if (signal == SIGINT) return "SIGINT";
  if (signal == SIGTERM) return "SIGTERM";
  return "signal " + std::to_string(signal);
}

// Turns echo of standard input off for the object's lifetime when `active` and
// standard input is a terminal (termios here, the console mode on Windows), and
// restores it. Thread rule: the program's main thread.
class NoEcho {
 public:
  explicit NoEcho(bool active);
  ~NoEcho();
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  unsigned long saved_ = 0;  // the terminal's mode flags before
  bool restore_ = false;
};

}  // namespace platform
