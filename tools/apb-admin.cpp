// apb-admin: offline helper for administrators of the anti-passback server.
#include <unistd.h>

#include <iostream>

#include "tools/AdminCommands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  tools::AdminIo io{std::cin, std::cout, std::cerr, isatty(STDIN_FILENO) != 0};
  return tools::RunAdmin(args, io);
}
