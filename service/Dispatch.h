// When the service dispatches socket events: once per pass of the supervision loop
// (the one-second rhythm), or as soon as they arrive. Chosen by APB_DISPATCH.
#pragma once

#include <string_view>

namespace service {

enum class DispatchMode {
  // Socket events wait in the kernel until the pass after the tick; a client gets a
  // write opportunity in the tick's client pass (and after its own messages).
  Tick,
  // Socket events run as soon as they arrive (the loop waits on them for the rest of
  // the period instead of sleeping), and every client whose queue received records
  // gets a write opportunity at the end of that loop turn. The tick keeps its period.
  Immediate,
};

const char* DispatchModeName(DispatchMode mode);

// "tick" or "immediate", in any letter case, surrounding blanks ignored. False for
// anything else (mode unchanged). Thread rule: any thread.
bool ParseDispatchMode(std::string_view text, DispatchMode& mode);

// The mode named by the environment variable APB_DISPATCH; Tick when it is unset or
// empty, and Tick with a logged warning when it names no mode. Thread rule: any
// thread, before other threads change the environment.
DispatchMode DispatchModeFromEnvironment();

}  // namespace service
