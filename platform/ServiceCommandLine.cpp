// The service program's command-line switches (the same on every platform).
#include <cctype>

#include "platform/ServiceApplication.h"

namespace platform {
namespace {

// Settles the command line in two passes: the first looks only for help, the second upper-cases
// each switch and collects flags, and the action is chosen once both are done.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  bool install = false;
  bool uninstall = false;
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h" || a == "/?" || a == "-?") {
      cl.action = CommandLine::Action::Help;
      return cl;
    }
  }
  for (const std::string& a : args) {
    const std::string name =
        a.size() > 1 && (a[0] == '-' || a[0] == '/') ? Upper(a.substr(1)) : std::string();
    if (name == "INSTALL") {
      install = true;
    } else if (name == "UNINSTALL") {
      uninstall = true;
    } else if (name == "SILENT") {
      cl.silent = true;
    } else {
      cl.action = CommandLine::Action::Invalid;
      cl.error = "unknown argument: " + a;
      return cl;
    }
  }
  if (install && uninstall) {
    cl.action = CommandLine::Action::Invalid;
    cl.error = "INSTALL and UNINSTALL exclude each other";
  } else if (install) {
    cl.action = CommandLine::Action::Install;
  } else if (uninstall) {
    cl.action = CommandLine::Action::Uninstall;
  }
  return cl;
}

}  // namespace platform
