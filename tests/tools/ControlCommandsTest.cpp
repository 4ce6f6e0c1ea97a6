// apb-admin status and save, in-process, against a control socket served by a thread
// of the test: where the tool looks, what it prints, and its exit status.
#include "tools/ControlCommands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "ChildProcess.h"
#include "ScopedEnv.h"
#include "platform/ControlSocket.h"
#include "platform/ProcessInfo.h"
#include "tools/AdminCommands.h"

namespace tools {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

// FakeServer opens a real control socket in a temporary folder and answers on its own thread,
// while the test thread runs the commands through RunAdmin. A test sets the replies first, runs a
// command, then compares its status and streams and, where it matters, the request the server
// received. The replies and the last request are shared by both threads and guarded by one mutex.
// The lookup rule is tested apart from this, by calling FindControlSocket under changed
// environment variables.
struct Result {
  int status;
  std::string out;
  std::string err;
};

Result RunCommand(const std::vector<std::string>& args) {
  std::istringstream in;
  std::ostringstream out, err;
  AdminIo io{in, out, err, false};
  const int status = RunAdmin(args, io);
  return {status, out.str(), err.str()};
}

// A control socket answering from a thread of its own with fixed replies.
class FakeServer {
 public:
  // The socket is opened before the thread starts, so a command can be run as soon as the
  // constructor returns. A failed open is only recorded as a test failure; the thread starts all
  // the same.
  explicit FakeServer(const std::string& path) {
    std::string error;
    EXPECT_TRUE(socket_.Open(path, error)) << error;
    thread_ = std::thread([this] {
      while (!stop_) {
        socket_.Serve([this](const std::string& request) {
          // Held for the whole handler, so recording the request and choosing its reply are one
          // step for the setters and Last().
          std::lock_guard<std::mutex> guard(mutex_);
          last_ = request;
          // Tested before the usual replies, and by prefix, so that one setting overrides both
          // "status" and "status json".
          if (!statusReply_.empty() && request.rfind("status", 0) == 0) return statusReply_;
          // The std::string is spelled out because all returns of a lambda without a declared
          // return type must have the same type.
          if (request == "status") return std::string("text status\n");
          if (request == "status json") return std::string("{\"clients\":[]}\n");
          if (request == "save") return saveReply_;
          return std::string();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  // The thread uses the members, so it must end before they are destroyed; destroying a
  // std::thread still joinable would also terminate the program. The flag is read once per turn,
  // so the join waits for the current Serve call and the pause after it.
  ~FakeServer() {
    stop_ = true;
    thread_.join();
  }
  void SetSaveReply(std::string reply) {
    std::lock_guard<std::mutex> guard(mutex_);
    saveReply_ = std::move(reply);
  }
  // The reply to either status request; "" for the usual ones.
  void SetStatusReply(std::string reply) {
    std::lock_guard<std::mutex> guard(mutex_);
    statusReply_ = std::move(reply);
  }
  std::string Last() {
    std::lock_guard<std::mutex> guard(mutex_);
    return last_;
  }

 private:
  platform::ControlSocket socket_;
  std::mutex mutex_;
  std::string saveReply_ = "saved: 3 records\n";
  std::string statusReply_;
  std::string last_;
  // Atomic because the thread reads it without taking the mutex.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(ControlCommands, PrintTheRepliesAndTellSuccessFromFailure) {
  // Declared before the server, so the folder outlives the socket in it.
  TempDir dir;
  const std::string path = dir.File("apb-server.sock");
  FakeServer server(path);
  // The exit status of save depends on the reply's text: "saved: 3 records" gives 0, while "saved,
  // not known to be on the disk: 3" gives 1 although it also starts with "saved". The reply is
  // printed on standard output in both cases.
  struct Case {
    std::vector<std::string> args;
    std::string saveReply;
    int status;
    std::string out;
    std::string request;
  } cases[] = {
      {{"status", "--socket", path}, "", 0, "text status\n", "status"},
      {{"status", "--json", "--socket", path}, "", 0, "{\"clients\":[]}\n", "status json"},
      {{"status", "--socket", path, "--json"}, "", 0, "{\"clients\":[]}\n", "status json"},
      {{"save", "--socket", path}, "saved: 3 records\n", 0, "saved: 3 records\n", "save"},
      {{"save", "--socket", path}, "not saved: disk full\n", 1, "not saved: disk full\n", "save"},
      {{"save", "--socket", path},
       "saved, not known to be on the disk: 3\n",
       1,
       "saved, not known to be on the disk: 3\n",
       "save"},
  };
  for (const Case& c : cases) {
    server.SetSaveReply(c.saveReply);
    const Result r = RunCommand(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << r.err;
    EXPECT_EQ(r.out, c.out);
    // The handler stores the request before it returns a reply, so once the command has printed
    // that reply, Last() holds this command's request.
    EXPECT_EQ(server.Last(), c.request);
  }
}

// The server's "error:" reply (a request that failed in the server) is a failure of
// the command: exit 1, the reply on standard error, nothing on standard output (where
// a script expects the report).
TEST(ControlCommands, AnErrorReplyFailsTheCommand) {
  TempDir dir;
  const std::string path = dir.File("apb-server.sock");
  FakeServer server(path);
  const std::string reply = "error: [json.exception.type_error.316] invalid UTF-8 byte at index 3: 0xFC\n";
  server.SetStatusReply(reply);
  server.SetSaveReply(reply);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"status", "--socket", path},
                                             {"status", "--json", "--socket", path},
                                             {"save", "--socket", path}}) {
    const Result r = RunCommand(args);
    EXPECT_EQ(r.status, 1) << args[0] << " " << args[1];
    EXPECT_EQ(r.out, "") << args[0] << " " << args[1];
    // The reply brings its own newline, so the expected text is just the prefix and the reply, as
    // in "apb-admin save: error: ...".
    EXPECT_EQ(r.err, "apb-admin " + args[0] + ": " + reply) << args[0] << " " << args[1];
  }
}

TEST(ControlCommands, NoServerOrBadUsage) {
  TempDir dir;
  // Status 1 is for a well-formed command that finds no usable socket, 2 for wrong arguments. A
  // --socket without a value counts as an unexpected argument, and --json is refused for save.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errFragment;
  } cases[] = {
      {{"status", "--socket", dir.File("none.sock")}, 1, "no control socket at " + dir.File("none.sock")},
      {{"save", "--socket", dir.File("none.sock")}, 1, "is the server running?"},
      {{"status", "--socket", "relative.sock"}, 1, "not an absolute path"},
      {{"status", "--verbose"}, 2, "unexpected argument \"--verbose\""},
      {{"save", "--json"}, 2, "usage: apb-admin save [--socket PATH]"},
      {{"status", "--socket"}, 2, "unexpected argument \"--socket\""},
  };
  for (const Case& c : cases) {
    const Result r = RunCommand(c.args);
    EXPECT_EQ(r.status, c.status) << c.errFragment;
    EXPECT_NE(r.err.find(c.errFragment), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  const Result help = RunCommand({"--help"});
  EXPECT_NE(help.out.find("status [--json] [--socket PATH]"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("save [--socket PATH]"), std::string::npos) << help.out;
}

// The server's rule (APB_CONTROL_SOCKET, RUNTIME_DIRECTORY, the state folder), with
// --socket before all of it.
TEST(ControlCommands, FindsTheSocketByTheServersRule) {
  // Each row drops the strongest source of the row before, so the next one must decide. --socket
  // and APB_CONTROL_SOCKET give the whole path, while the two folders get "/apb-server.sock"
  // added: "/run/rt" becomes "/run/rt/apb-server.sock". The last row falls back to the program's
  // own folder, whose name already ends in a separator.
  struct Case {
    const char* given;
    const char* variable;
    const char* runtime;
    const char* stateDir;
    std::string path;
  } cases[] = {
      {"/given.sock", "/var/ctl.sock", "/run/rt", "/var/lib/s", "/given.sock"},
      {"", "/var/ctl.sock", "/run/rt", "/var/lib/s", "/var/ctl.sock"},
      {"", nullptr, "/run/rt", "/var/lib/s", "/run/rt/apb-server.sock"},
      {"", nullptr, nullptr, "/var/lib/s", "/var/lib/s/apb-server.sock"},
      {"", nullptr, nullptr, nullptr, platform::ExecutableDirectory() + "apb-server.sock"},
  };
  for (const Case& c : cases) {
    // All three variables are set for every row, so values from the environment the tests run in
    // cannot decide the result.
    ScopedEnv variable(platform::kControlSocketVariable, c.variable);
    ScopedEnv runtime(platform::kRuntimeDirectoryVariable, c.runtime);
    ScopedEnv state("APB_STATE_DIR", c.stateDir);
    std::string path, error;
    // No server is started here: finding the path must succeed without one.
    EXPECT_TRUE(FindControlSocket(c.given, path, error)) << error;
    EXPECT_EQ(path, c.path);
  }
}

}  // namespace
}  // namespace tools
