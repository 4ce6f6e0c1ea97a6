// What an apb-admin command works on: its standard streams, and the signature every
// command's handler has (tools/AdminCommands.h lists them in one table).
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace tools {

struct AdminIo {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  bool inIsTerminal = false;  // prompt on err and hide the typed value
};

// Exit status: 0 done, 1 the command failed, 2 bad usage.
using AdminHandler = int (*)(const std::vector<std::string>& args, AdminIo& io);

}  // namespace tools
