// The console through GetConsoleMode and SetConsoleMode.
#include "platform/Terminal.h"

#include <io.h>

#include <csignal>
#include <cstdio>

#include "WinApi.h"

namespace platform {

bool StandardInputIsTerminal() { return ::_isatty(::_fileno(stdin)) != 0; }

// The C runtime turns Ctrl-C into SIGINT on a thread of its own; nothing is interrupted,
// which is why the program looks at what the handler noted every so often.
void OnStopSignals(void (*handler)(int)) {
  std::signal(SIGINT, handler);
  std::signal(SIGTERM, handler);
}

NoEcho::NoEcho(bool active) {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  // GetConsoleMode fails when input comes from a file or pipe; the mode is then left alone.
  if (!active || in == INVALID_HANDLE_VALUE || !::GetConsoleMode(in, &mode)) return;
  saved_ = mode;
  // Only the echo bit is cleared, and the destructor restores the saved mode only if this call
  // succeeded.
  restore_ = ::SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
}

NoEcho::~NoEcho() {
  if (restore_) ::SetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), static_cast<DWORD>(saved_));
}

}  // namespace platform
