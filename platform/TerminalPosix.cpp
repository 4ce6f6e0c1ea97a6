// The terminal through termios.
#include <termios.h>
#include <unistd.h>

#include "platform/Terminal.h"

namespace platform {

// Finds out whether input is a terminal and hides typing by clearing ECHO, restoring it on
// destruction.
bool StandardInputIsTerminal() { return ::isatty(STDIN_FILENO) != 0; }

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
