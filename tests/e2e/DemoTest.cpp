// The newcomer's road: scripts/demo run from a fresh copy of the committed tree builds
// everything, prepares the demo installation and serves a report on port 1250. Run
// twice, the second time under another computer name, which must reuse the database.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "ChildProcess.h"
#include "Installation.h"

namespace e2e {
namespace {

using testing_support::ChildProcess;
using testing_support::ReadWholeFile;
using testing_support::TempDir;

constexpr uint16_t kDemoPort = 1250;
constexpr int kFirstRunMs = 60 * 60 * 1000;  // installs and builds: generous
constexpr int kSecondRunMs = 15 * 60 * 1000;

// True when nobody listens on the demo's port (both address families).
bool DemoPortFree(std::string& why) {
  for (int family : {AF_INET6, AF_INET}) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;  // no IPv6 on this machine
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc;
    if (family == AF_INET6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(kDemoPort);
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(kDemoPort);
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ::close(fd);
    if (rc != 0) {
      why = std::string("port 1250 is taken on this machine (") + (family == AF_INET6 ? "IPv6" : "IPv4") +
            "); the demo serves on it: stop whatever listens there and run the test again";
      return false;
    }
  }
  return true;
}

// One run of scripts/demo in its own process group (so that nothing it started
// outlives a failed test), with its output in files.
class DemoRun {
 public:
  DemoRun(const std::string& repo, const std::string& computer, const std::string& logBase)
      : out_(logBase + ".out"), err_(logBase + ".err") {
    started_ = process_.Start("/usr/bin/setsid", {repo + "/scripts/demo"}, {"APB_COMPUTER_NAME=" + computer},
                              out_, err_);
  }
  ~DemoRun() {
    if (process_.Pid() > 0) ::kill(-process_.Pid(), SIGKILL);
  }
  bool Started() const { return started_; }
  std::string Output() const { return ReadWholeFile(out_) + ReadWholeFile(err_); }
  // Waits for the server's "listening" line; false when the run ended or timed out.
  bool WaitListening(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Output().find("listening on port 1250") != std::string::npos) return true;
      int status = 0;
      if (process_.Wait(0, status)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }
  // Ctrl-C: the server saves its register and ends; its exit status or -1.
  int Interrupt() {
    process_.Signal(SIGINT);
    int status = -1;
    return process_.Wait(60000, status) ? status : -1;
  }

 private:
  std::string out_;
  std::string err_;
  ChildProcess process_;
  bool started_ = false;
};

TEST(Demo, FreshCopyServesAReportOnPort1250AndASecondRunReusesTheDatabase) {
  if (::geteuid() != 0) {
    if (std::getenv("CI") != nullptr) FAIL() << "the demo installs packages and starts Firebird: run as root";
    GTEST_SKIP() << "the demo installs packages and starts Firebird: run as root";
  }
  std::string why;
  ASSERT_TRUE(DemoPortFree(why)) << why;

  TempDir dir;
  const std::string repo = dir.File("repo");
  const ToolResult copy = RunProgram(
      "/bin/sh",
      {"-c", "mkdir -p \"$1\" && git -C \"$2\" archive HEAD | tar -x -C \"$1\"", "sh", repo, APB_SOURCE_DIR},
      dir.Path(), "", 120000);
  ASSERT_EQ(copy.status, 0) << "cannot copy the committed tree of " << APB_SOURCE_DIR << ": " << copy.err;

  struct Run {
    const char* computer;
    int timeoutMs;
    const char* databaseLine;  // "" when either is fine (the database may be left from before)
    std::string record;
  };
  const Run runs[] = {
      {"demo-e2e", kFirstRunMs, "", "1,2,3"},
      {"demo-e2e-2", kSecondRunMs, "reusing the demo installation database", "1,5,4"},
  };
  int n = 0;
  for (const Run& run : runs) {
    SCOPED_TRACE(run.computer);
    DemoRun demo(repo, run.computer, dir.File("demo-" + std::to_string(n++)));
    ASSERT_TRUE(demo.Started());
    ASSERT_TRUE(demo.WaitListening(run.timeoutMs)) << demo.Output();
    EXPECT_NE(demo.Output().find(run.databaseLine), std::string::npos) << demo.Output();
    const std::string upper = run.computer == std::string("demo-e2e") ? "DEMO-E2E" : "DEMO-E2E-2";
    EXPECT_NE(demo.Output().find("configured: designated computer " + upper + ", port 1250"),
              std::string::npos)
        << demo.Output();

    const ToolResult sent =
        RunProgram(repo + "/build-demo/bin/apb-client", {"send", "127.0.0.1:1250", run.record}, dir.Path());
    EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
    EXPECT_EQ(sent.out, "ANSWER 1 0\n");

    EXPECT_EQ(demo.Interrupt(), 0) << demo.Output();
    const ToolResult dump = RunProgram(repo + "/build-demo/bin/apb-admin",
                                       {"state-dump", repo + "/work/demo/bin/Torvane.dat"}, dir.Path());
    EXPECT_EQ(dump.out, run.record + "\n") << dump.err;

    const std::string password = ReadWholeFile(repo + "/work/demo/credentials/apb-admin-password");
    ASSERT_FALSE(password.empty());
    EXPECT_EQ(demo.Output().find(password), std::string::npos) << "the administrator password was printed";
  }
}

}  // namespace
}  // namespace e2e
