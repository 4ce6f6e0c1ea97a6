// The terminal through termios.
#include "platform/Terminal.h"

#include <termios.h>
#include <unistd.h>

#include <csignal>

namespace platform {

// Finds out whether input is a terminal and hides typing by clearing ECHO, restoring it on
// destruction.
bool StandardInputIsTerminal() { return ::isatty(STDIN_FILENO) != 0; }

void OnStopSignals(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking call returns EINTR
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

NoEcho::NoEcho(bool active) {
  termios mode{};
  if (!active || ::tcgetattr(STDIN_FILENO, &mode) != 0) return;
  saved_ = mode.c_lflag;
  mode.c_lflag &= static_cast<tcflag_t>(~ECHO);
  // Restoring is armed only if the change succeeded. TCSAFLUSH also discards input not yet read.
  restore_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &mode) == 0;
}

NoEcho::~NoEcho() {
  termios mode{};
  if (!restore_ || ::tcgetattr(STDIN_FILENO, &mode) != 0) return;
  mode.c_lflag = static_cast<tcflag_t>(saved_);
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &mode);
}

}  // namespace platform
