// apb-client's exit statuses, run as a process against the real service (the harness)
// over loopback TCP: 0 accepted, 1 acknowledged with another status, 2 usage error,
// 3 connection failed, lost or no acknowledgement in time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "LoopbackClient.h"
#include "ProtocolClient.h"
#include "TcpForwarder.h"

namespace {

using namespace testing_support;

// A listening socket on 127.0.0.1 that accepts nothing: a connect succeeds (the
// kernel's backlog) and no byte ever comes back.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A listening socket on 127.0.0.1 whose backlog is full of connections it never
// accepts: the kernel drops the handshake of any further one, so a connect there gets
// no answer at all (the system alone would retry it for about two minutes).
class FullBacklogListener {
 public:
  FullBacklogListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 0) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      return;
    }
    // Connections until one is left without an answer: the backlog is full then.
    for (int i = 0; i < 16; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (c < 0) return;
      fillers_.push_back(c);
      if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) continue;
      pollfd p{c, POLLOUT, 0};
      if (errno == EINPROGRESS && ::poll(&p, 1, 500) == 0) {
        port_ = ntohs(addr.sin_port);
        return;
      }
    }
  }
  ~FullBacklogListener() {
    for (int c : fillers_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  uint16_t Port() const { return port_; }  // 0 when the backlog could not be filled

 private:
  int fd_ = -1;
  std::vector<int> fillers_;
  uint16_t port_ = 0;
};

// Line noise between the client and the server: one connection relayed both ways,
// with every `from` in the client's bytes replaced by `to` (same length), so the
// server receives a message whose checksum no longer matches.
class NoisyRelay {
 public:
  NoisyRelay(uint16_t serverPort, std::string from, std::string to)
      : serverPort_(serverPort), from_(std::move(from)), to_(std::move(to)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 1) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~NoisyRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
  }
  uint16_t Port() const { return port_; }

 private:
  // Waits for `fd` to become readable; false once asked to stop.
  bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  void Run() {
    if (!Readable(listenFd_)) return;
    const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    LoopbackClient server;
    if (client < 0 || !server.Connect(serverPort_)) {
      if (client >= 0) ::close(client);
      return;
    }
    std::string fromClient;
    char buf[4096];
    while (!stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server.Fd(), POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      if ((p[0].revents & (POLLIN | POLLHUP)) != 0) {
        const ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0) break;
        fromClient.append(buf, static_cast<size_t>(n));
        // Whole lines only, so that `from` is never split between two reads.
        const size_t end = fromClient.rfind('\n');
        if (end != std::string::npos) {
          std::string lines = fromClient.substr(0, end + 1);
          fromClient.erase(0, end + 1);
          for (size_t at = lines.find(from_); at != std::string::npos;
               at = lines.find(from_, at + to_.size())) {
            lines.replace(at, from_.size(), to_);
          }
          if (!server.Send(lines)) break;
        }
      }
      if ((p[1].revents & (POLLIN | POLLHUP)) != 0) {
        const ssize_t n = ::read(server.Fd(), buf, sizeof buf);
        if (n <= 0 || ::send(client, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      }
    }
    ::close(client);
  }

  uint16_t serverPort_;
  std::string from_;
  std::string to_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class ApbClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    server_ = new ChildProcess;
    ASSERT_TRUE(server_->Start(APB_HARNESS_PATH, {"--port", "0", "--state-dir", dir_->Path()}, {}, "",
                               dir_->File("server.log")));
    port_ = 0;
    ASSERT_TRUE(TakeListeningPort(dir_->File("server.log"), port_))
        << ReadWholeFile(dir_->File("server.log"));
    // Serving once a client gets its time message.
    ProtocolClient probe;
    ASSERT_TRUE(probe.Connect(port_, 10000));
    apb::LineList m;
    ASSERT_TRUE(probe.Read(m, 10000));
    ASSERT_EQ(m.front(), "TIMESET");
  }
  static void TearDownTestSuite() {
    delete server_;  // killed if still running
    server_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  // The starting value -1 means the client could not be started, and Client sets -2 when it does
  // not end in time. Neither is one of the expected exit statuses, so both fail the comparison.
  struct Run {
    int status = -1;
    std::string out;
    std::string err;
  };
  // Each run gets its own pair of output files. Both names use the same number because the counter
  // is raised only in the second: the first run writes client-out-0 and client-err-0. The files
  // are read after the wait, when a finished client has written everything.
  static Run Client(const std::vector<std::string>& args) {
    static int runs = 0;
    const std::string out = dir_->File("client-out-" + std::to_string(runs));
    const std::string err = dir_->File("client-err-" + std::to_string(runs++));
    Run r;
    ChildProcess client;
    if (!client.Start(APB_CLIENT_PATH, args, {}, out, err)) return r;
    if (!client.Wait(30000, r.status)) r.status = -2;  // hangs
    r.out = ReadWholeFile(out);
    r.err = ReadWholeFile(err);
    return r;
  }
  static std::string At(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

  static TempDir* dir_;
  static uint16_t port_;
  static ChildProcess* server_;
};

TempDir* ApbClientTest::dir_ = nullptr;
uint16_t ApbClientTest::port_ = 0;
ChildProcess* ApbClientTest::server_ = nullptr;

TEST_F(ApbClientTest, ExitStatusSaysWhatHappened) {
  SilentListener silent;
  ASSERT_NE(silent.Port(), 0);
  TcpForwarder dropping(port_, TcpForwarder::Mode::Drop);  // accepts, then closes at once
  ASSERT_TRUE(dropping.Listening());
  NoisyRelay noisy(port_, "5,6,7", "5,6,8");
  ASSERT_NE(noisy.Port(), 0);
  const ReservedPort nobody;  // bound, and nothing listens there
  ASSERT_NE(nobody.Port(), 0);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;          // standard output, exactly
    std::string errFragment;  // in standard error ("" for none expected)
  };
  const std::vector<Case> cases = {
      {"accepted", {"send", At(port_), "1,2,3"}, 0, "ANSWER 1 0\n", ""},
      {"accepted under its id", {"send", At(port_), "2,2,3", "4,4,4", "--id", "77"}, 0, "ANSWER 77 0\n", ""},
      {"refused: the checksum no longer matches", {"send", At(noisy.Port()), "5,6,7"}, 1, "ANSWER 1 4\n", ""},
      {"usage: no record", {"send", At(port_)}, 2, "", "at least one"},
      {"usage: not a record", {"send", At(port_), "1,2"}, 2, "", "not a valid KEY,STAMP,MARK record"},
      {"usage: id out of range", {"send", At(port_), "1,2,3", "--id", "0"}, 2, "", "--id needs a number"},
      {"usage: no HOST:PORT", {"send", "localhost", "1,2,3"}, 2, "", "is not HOST:PORT"},
      {"usage: unknown command", {"fetch", At(port_)}, 2, "", "Usage:"},
      {"usage: watch with records", {"watch", At(port_), "1,2,3"}, 2, "", "watch takes no records"},
      {"connection refused", {"send", At(nobody.Port()), "1,2,3"}, 3, "", ""},
      {"connection closed before the answer", {"send", At(dropping.Port()), "1,2,3"}, 3, "", ""},
      {"no answer in time", {"send", At(silent.Port()), "1,2,3", "--timeout", "1"}, 3, "", ""},
      {"watch: the server closes", {"watch", At(dropping.Port())}, 3, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Run r = Client(c.args);
    EXPECT_EQ(r.status, c.status) << "stdout: " << r.out << "\nstderr: " << r.err;
    EXPECT_EQ(r.out, c.out);
    if (!c.errFragment.empty()) {
      EXPECT_NE(r.err.find(c.errFragment), std::string::npos) << r.err;
    }
    if (c.status == 3) {
      EXPECT_NE(r.err, "") << "a connection failure must say why";
    }
  }
  EXPECT_TRUE(server_->Running()) << ReadWholeFile(dir_->File("server.log"));
}

// --timeout bounds the connect too: an address that never answers fails within it,
// saying so, instead of after the system's own two minutes.
TEST_F(ApbClientTest, TheTimeoutBoundsAConnectThatGetsNoAnswer) {
  FullBacklogListener unanswered;
  ASSERT_NE(unanswered.Port(), 0);
  const auto start = std::chrono::steady_clock::now();
  const Run r = Client({"send", At(unanswered.Port()), "1,2,3", "--timeout", "1"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("cannot connect to 127.0.0.1:" + std::to_string(unanswered.Port()) +
                       ": no answer within 1 s"),
            std::string::npos)
      << r.err;
}

// SIGTERM (like Ctrl-C) ends a client that waits, in the connect or for the answer:
// with a message and 128 + the signal's number, except for a watch that was watching,
// for which the signal is the normal end.
TEST_F(ApbClientTest, ASignalEndsAClientThatWaits) {
  FullBacklogListener unanswered;
  ASSERT_NE(unanswered.Port(), 0);
  SilentListener silent;
  ASSERT_NE(silent.Port(), 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int signal;
    int status;
    std::string err;  // standard error, exactly
  };
  const std::vector<Case> cases = {
      {"send, connecting",
       {"send", At(unanswered.Port()), "1,2,3", "--timeout", "600"},
       SIGTERM,
       143,
       "apb-client: stopped by SIGTERM while connecting to " + At(unanswered.Port()) + "\n"},
      {"watch, connecting",
       {"watch", At(unanswered.Port())},
       SIGINT,
       130,
       "apb-client: stopped by SIGINT while connecting to " + At(unanswered.Port()) + "\n"},
      {"send, waiting for the answer",
       {"send", At(silent.Port()), "1,2,3", "--timeout", "600"},
       SIGTERM,
       143,
       "apb-client: stopped by SIGTERM before the server acknowledged the batch\n"},
      {"watch, watching", {"watch", At(silent.Port())}, SIGTERM, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string err = dir_->File(std::string("signal-err-") + std::to_string(&c - cases.data()));
    ChildProcess client;
    ASSERT_TRUE(client.Start(APB_CLIENT_PATH, c.args, {}, "", err));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // into its wait
    ASSERT_TRUE(client.Running());
    client.Signal(c.signal);
    int status = -1;
    ASSERT_TRUE(client.Wait(10000, status)) << "still running 10 s after the signal";
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(ReadWholeFile(err), c.err);
  }
}

}  // namespace
