// Facts about the running process: where its executable lives, and the open-file
// limit that bounds how many client connections it can hold.
#pragma once

#include <string>

namespace platform {

// Absolute path of the running executable (/proc/self/exe); empty when it cannot
// be read. Thread rule: any thread.
std::string ExecutablePath();

// Directory of the running executable with a trailing '/'; empty when unknown.
std::string ExecutableDirectory();

// Raises the soft RLIMIT_NOFILE as far as the hard limit allows and returns the
// soft limit now in force (0 when it cannot be read). Thread rule: any thread.
unsigned long RaiseOpenFileLimit();

}  // namespace platform
