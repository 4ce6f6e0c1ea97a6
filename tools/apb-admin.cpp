// apb-admin: offline helper for administrators of the anti-passback server.
#include <iostream>

#include "platform/Environment.h"
#include "platform/Terminal.h"
#include "tools/AdminCommands.h"

int main(int argc, char** argv) {
  // UTF-8 on Windows too: a state file's path may name a folder outside ASCII.
  const std::vector<std::string> args = platform::CommandLineArguments(argc, argv);
  tools::AdminIo io{std::cin, std::cout, std::cerr, platform::StandardInputIsTerminal()};
  return tools::RunAdmin(args, io);
}
