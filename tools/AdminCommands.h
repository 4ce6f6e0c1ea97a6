// The commands of apb-admin, the offline helper for administrators. Each command is
// a row of one table (name, summary, handler), so adding a command is adding a row.
#pragma once

#include <string>
#include <vector>

#include "tools/AdminIo.h"

namespace tools {

struct AdminCommand {
  const char* name;
  const char* usage;    // arguments, after the name
  const char* summary;  // one line for --help
  AdminHandler run;
};

// The command table.
const std::vector<AdminCommand>& AdminCommands();

// Runs apb-admin with its arguments (without the program name). Exit status: 0 done,
// 1 the command failed, 2 bad usage. Thread rule: any (no shared state).
int RunAdmin(const std::vector<std::string>& args, AdminIo& io);

}  // namespace tools
