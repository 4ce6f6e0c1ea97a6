// The process's environment variables and command line as the programs' own text:
// the bytes as they are on Linux; on Windows the system's wide (UTF-16) text as UTF-8,
// since the C runtime's getenv and argv are in the ANSI code page, which cannot hold
// most names (a folder "Доступ" would arrive as "??????").
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

// The value of the variable `name` (ASCII); nullopt when it is not set, or on Windows
// when its value is not valid UTF-16 (it cannot be told apart from another).
// Thread rule: any thread, while no thread changes the environment.
std::optional<std::string> EnvironmentValue(const char* name);

// The program's arguments after its name. On Linux `argv` as given; on Windows the
// wide command line split by the system's rules (CommandLineToArgvW, which splits as
// the C runtime does for `argv`), each argument as UTF-8; `argv` itself when that
// fails. Thread rule: any thread.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

}  // namespace platform
