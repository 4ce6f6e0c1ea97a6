// The console of a command-line program: whether standard input is one, and typing
// without echo (a value that must not show on the screen).
#pragma once

namespace platform {

// True when standard input is a terminal (a console window on Windows).
bool StandardInputIsTerminal();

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
