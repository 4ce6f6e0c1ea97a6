// The few system queries that differ between Linux and Windows, used by the portable
// seams (Tick, Clock, ProfileFile). One implementation file per platform:
// SystemCallsPosix.cpp and win/SystemCallsWin.cpp. Internal to platform/.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "platform/LocalDateTime.h"

namespace platform::system {

// The system's millisecond tick counter, 32 bits, wrapping: CLOCK_MONOTONIC on Linux,
// GetTickCount on Windows. Thread rule: any thread.
uint32_t Ticks();

// The local date and time of the real-time clock. Thread rule: any thread.
LocalDateTime LocalTime();

// The local date and time of a moment of the real-time clock. Thread rule: any thread.
LocalDateTime LocalTimeAt(std::time_t secs);

// Where the system-wide settings files live when APB_SYSTEM_DIR does not say:
// "/etc" on Linux, the Windows directory on Windows. Thread rule: any thread.
std::string DefaultConfigDir();

}  // namespace platform::system
