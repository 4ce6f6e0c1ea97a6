// apb-admin: offline helper for administrators of the anti-passback server.
#include <iostream>

#include "platform/Terminal.h"
#include "tools/AdminCommands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  tools::AdminIo io{std::cin, std::cout, std::cerr, platform::StandardInputIsTerminal()};
  return tools::RunAdmin(args, io);
}
