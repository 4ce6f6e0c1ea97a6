// apb-admin status and save: one request on the server's control socket each.
#include "tools/ControlCommands.h"

#include <cstdlib>
#include <optional>
#include <ostream>

#include "platform/ControlSocket.h"
#include "platform/Environment.h"
#include "platform/ProcessInfo.h"

namespace tools {
namespace {

constexpr int kReplyTimeoutMs = 10000;

// An empty socket means none was given, and FindControlSocket then searches for one.
struct Options {
  bool json = false;
  std::string socket;
};

// False (usage printed) on anything but the switches the command takes.
bool ParseOptions(const char* command, const std::vector<std::string>& args, bool takesJson, Options& options,
                  AdminIo& io) {
  // A --socket without a path after it fails the i + 1 test and ends in the error branch like an
  // unknown word. If the switch is repeated, the last path wins.
  for (size_t i = 0; i < args.size(); ++i) {
    if (takesJson && args[i] == "--json") {
      options.json = true;
    } else if (args[i] == "--socket" && i + 1 < args.size()) {
      options.socket = args[++i];
    } else {
      io.err << "apb-admin " << command << ": unexpected argument \"" << args[i] << "\"; usage: apb-admin "
             << command << (takesJson ? " [--json]" : "") << " [--socket PATH]\n";
      return false;
    }
  }
  return true;
}

// The reply to `request`, or a message on io.err and false. A reply that starts with
// "error:" (the request failed in the server) is such a message too: it goes to
// io.err, never to where the report is expected.
bool Ask(const char* command, const Options& options, const std::string& request, std::string& reply,
         AdminIo& io) {
  std::string path, error;
  if (!FindControlSocket(options.socket, path, error) ||
      !platform::ControlRequest(path, request, kReplyTimeoutMs, reply, error)) {
    io.err << "apb-admin " << command << ": " << error << "\n";
    return false;
  }
  if (reply.rfind("error:", 0) == 0) {
    io.err << "apb-admin " << command << ": " << reply << (reply.back() == '\n' ? "" : "\n");
    return false;
  }
  return true;
}

}  // namespace

bool FindControlSocket(const std::string& given, std::string& path, std::string& error) {
  if (!given.empty()) {
    path = given;
    return platform::ValidControlSocketPath(path, error);
  }
  const bool chosenByEnvironment = std::getenv(platform::kControlSocketVariable) != nullptr ||
                                   std::getenv(platform::kRuntimeDirectoryVariable) != nullptr;
  if (!chosenByEnvironment && platform::InstalledControlSocket(path)) return true;
  // Read as the server reads it (platform::EnvironmentValue), so both name the same pipe.
  const std::optional<std::string> stateDir = platform::EnvironmentValue("APB_STATE_DIR");
  const std::string stateFolder =
      stateDir && !stateDir->empty() ? *stateDir : platform::ExecutableDirectory();
  std::string origin;
  return platform::ControlSocketPath(stateFolder, path, origin, error);
}

int Status(const std::vector<std::string>& args, AdminIo& io) {
  Options options;
  if (!ParseOptions("status", args, true, options, io)) return 2;
  std::string reply;
  if (!Ask("status", options, options.json ? "status json" : "status", reply, io)) return 1;
  io.out << reply;
  return io.out.good() ? 0 : 1;
}

int Save(const std::vector<std::string>& args, AdminIo& io) {
  Options options;
  if (!ParseOptions("save", args, false, options, io)) return 2;
  std::string reply;
  if (!Ask("save", options, "save", reply, io)) return 1;
  io.out << reply;
  // Success needs a reply that starts with "saved:"; any other text is printed and gives 1, as
  // does a failed output stream.
  return reply.rfind("saved:", 0) == 0 && io.out.good() ? 0 : 1;
}

}  // namespace tools
