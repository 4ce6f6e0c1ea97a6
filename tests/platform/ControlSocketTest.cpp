#include "platform/ControlSocket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackClient.h"
#include "ScopedEnv.h"
#include "platform/Log.h"
#include "platform/Tick.h"

namespace {

using platform::ControlSocket;
using testing_support::ConnectUnix;
using testing_support::ScopedEnv;

// A folder of its own, removed with what is left in it.
class Folder {
 public:
  Folder() {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/apb-ctl-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~Folder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE that would end the
// test run. A failed ASSERT leaves only this helper; the calling test goes on.
void SendAll(int fd, const std::string& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// What arrives until the peer closes, while `serve` runs between reads; nullopt when
// the connection is still open after timeoutMs.
std::optional<std::string> ReadToEnd(int fd, const std::function<void()>& serve, int timeoutMs = 5000) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    serve();
    pollfd p{fd, POLLIN, 0};
    // The wait is short because the server runs in this same thread: a long poll here would keep
    // serve from producing the very bytes awaited.
    if (::poll(&p, 1, 10) <= 0) continue;
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      got.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      // A reset counts as the end like an orderly close: Linux reports one when a Unix socket peer
      // closes with input still unread.
      return got;
    }
  }
  // Partial bytes are dropped here. As nullopt differs from an empty string, a caller that expects
  // "" checks that the connection was closed, not merely that nothing came.
  return std::nullopt;
}

TEST(ControlSocketPath, VariableThenRuntimeFolderThenStateFolder) {
  // 121 characters, more than the 108 bytes of sun_path on Linux. The table's last row gets there
  // by joining: a folder of 102 characters and the 15 of apb-server.sock make 117. An empty
  // control variable counts as set and is refused, whereas an empty runtime folder falls through
  // to the state folder.
  const std::string tooLong = "/" + std::string(120, 'x');
  struct Case {
    const char* variable;  // APB_CONTROL_SOCKET (nullptr: unset)
    const char* runtime;   // RUNTIME_DIRECTORY
    std::string stateFolder;
    bool ok;
    // The whole path when ok, otherwise a part of the error text.
    std::string pathOrError;
  } cases[] = {
      {"/run/x/ctl.sock", "/run/rt", "/var/lib/s/", true, "/run/x/ctl.sock"},
      {nullptr, "/run/rt", "/var/lib/s/", true, "/run/rt/apb-server.sock"},
      {nullptr, "/run/rt:/run/other", "/var/lib/s/", true, "/run/rt/apb-server.sock"},
      {nullptr, "", "/var/lib/s/", true, "/var/lib/s/apb-server.sock"},
      {nullptr, nullptr, "/var/lib/s", true, "/var/lib/s/apb-server.sock"},
      {"relative.sock", nullptr, "/var/lib/s/", false, "not an absolute path"},
      {"", "/run/rt", "/var/lib/s/", false, "not an absolute path"},
      {tooLong.c_str(), nullptr, "/var/lib/s/", false, "longer than a socket address allows"},
      {nullptr, "run/rt", "/var/lib/s/", false, "RUNTIME_DIRECTORY"},
      {nullptr, nullptr, "", false, "the state folder"},
      {nullptr, nullptr, "/" + std::string(100, 's') + "/", false, "longer"},
  };
  for (const Case& c : cases) {
    // Both variables are fixed for each row, so values inherited from the environment cannot
    // decide the result.
    ScopedEnv variable(platform::kControlSocketVariable, c.variable);
    ScopedEnv runtime(platform::kRuntimeDirectoryVariable, c.runtime);
    std::string path, origin, error;
    const bool ok = platform::ControlSocketPath(c.stateFolder, path, origin, error);
    EXPECT_EQ(ok, c.ok) << c.pathOrError;
    if (c.ok) {
      EXPECT_EQ(path, c.pathOrError);
    } else {
      EXPECT_NE(error.find(c.pathOrError), std::string::npos) << error;
    }
  }
}

class ControlSocketTest : public ::testing::Test {
 protected:
  // Declared first because path is built from it; it is also destroyed last, after control.
  Folder folder;
  std::string path = folder.File("apb-server.sock");
  ControlSocket control;
  std::vector<std::string> requests;
  // An empty return stands for an unknown request, which the server answers by closing without a
  // reply. The record lets a test show that a refused request never got this far.
  ControlSocket::Handler handler = [this](const std::string& request) -> std::string {
    requests.push_back(request);
    return request == "status" ? "all well\n" : "";
  };
  // Reads handler at each call, so a test may assign another one after Open.
  std::function<void()> serve = [this] { control.Serve(handler); };

  // Called by each test itself, once it has set the folder's mode, installed a tick source or
  // planted a stale file.
  void Open() {
    std::string error;
    ASSERT_TRUE(control.Open(path, error)) << error;
  }
};

TEST_F(ControlSocketTest, OwnerOnlyFileInAFolderLeftAsItWas) {
  ::chmod(folder.Path().c_str(), 0751);
  Open();
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  ASSERT_EQ(::stat(folder.Path().c_str(), &st), 0);
  // mkdtemp makes the folder 0700, so 0751 surviving shows that Open neither tightened nor reset
  // it.
  EXPECT_EQ(st.st_mode & 07777, 0751u);

  // Connecting and sending succeed before the server has run, because the kernel queues the
  // connection on the listener.
  const int fd = ConnectUnix(path);
  ASSERT_GE(fd, 0);
  SendAll(fd, "status\n");
  EXPECT_EQ(ReadToEnd(fd, serve), "all well\n");
  ::close(fd);

  control.Close();
  EXPECT_NE(::lstat(path.c_str(), &st), 0) << "the socket file is removed at the close";
}

// A socket file left by a dead server is replaced; a live server's socket and
// anything that is not a socket stay as they are, and the open fails.
TEST_F(ControlSocketTest, ReplacesOnlyAStaleSocket) {
  {
    ControlSocket dead;
    std::string error;
    ASSERT_TRUE(dead.Open(path, error)) << error;
    // Left behind as by a killed server: the listener closed, the file kept.
    ASSERT_EQ(::link(path.c_str(), folder.File("keep").c_str()), 0);
  }
  // The second hard link kept the socket's inode alive whatever became of the first name, so path
  // now leads to a socket without a listener.
  ASSERT_EQ(::rename(folder.File("keep").c_str(), path.c_str()), 0);
  Open();
  const int fd = ConnectUnix(path);
  ASSERT_GE(fd, 0) << "the new server listens on the replaced file";
  SendAll(fd, "status\n");
  EXPECT_EQ(ReadToEnd(fd, serve), "all well\n");
  ::close(fd);

  ControlSocket second;
  std::string error;
  EXPECT_FALSE(second.Open(path, error));
  EXPECT_NE(error.find("another server listens"), std::string::npos) << error;
  EXPECT_TRUE(control.IsOpen());

  // The link dangles, as its target is never made: following it would report a missing file, so
  // both Open and the check below must look at the link itself.
  struct Obstacle {
    const char* name;
    std::function<void(const std::string&)> make;
  } obstacles[] = {
      {"file", [](const std::string& p) { ::close(::open(p.c_str(), O_CREAT | O_WRONLY, 0600)); }},
      {"folder", [](const std::string& p) { ::mkdir(p.c_str(), 0700); }},
      {"link", [this](const std::string& p) { ::symlink(folder.File("elsewhere").c_str(), p.c_str()); }},
  };
  for (const Obstacle& o : obstacles) {
    const std::string at = folder.File(std::string("obstacle-") + o.name);
    o.make(at);
    ControlSocket other;
    EXPECT_FALSE(other.Open(at, error)) << o.name;
    EXPECT_NE(error.find("not a socket"), std::string::npos) << error;
    struct stat st {};
    EXPECT_EQ(::lstat(at.c_str(), &st), 0) << o.name << " must not be removed";
  }
}

// A malformed, oversized, unknown or never finished request closes that connection
// without a reply; the others, before and after, are served.
TEST_F(ControlSocketTest, BadRequestsCloseOnlyTheirConnection) {
  platform::ManualTickSource ticks(1000);
  platform::ScopedTickSource scoped(ticks);
  Open();
  const int slow = ConnectUnix(path);  // never finishes its line
  ASSERT_GE(slow, 0);
  SendAll(slow, "sta");
  // The manual clock stands still in this loop, so the 300 bytes without a line end are closed for
  // their length and not by the request timeout.
  for (const std::string& bad : {std::string("status\x01\n"), std::string(300, 'a'),
                                 std::string("shutdown\n"), std::string("status\r\rx\n")}) {
    const int fd = ConnectUnix(path);
    ASSERT_GE(fd, 0);
    SendAll(fd, bad);
    EXPECT_EQ(ReadToEnd(fd, serve), "") << bad;
    ::close(fd);
    const int good = ConnectUnix(path);
    SendAll(good, "status\n");
    EXPECT_EQ(ReadToEnd(good, serve), "all well\n") << "after " << bad;
    ::close(good);
  }
  EXPECT_EQ(control.ConnectionCount(), 1u);  // the slow one still waits...
  // Exactly the timeout and no tick more, so the limit itself already counts as expired.
  ticks.Advance(ControlSocket::kDefaultRequestTimeoutMs);
  EXPECT_EQ(ReadToEnd(slow, serve), "");  // ...until its time is up
  ::close(slow);
  EXPECT_EQ(control.ConnectionCount(), 0u);
}

// At most kMaxConnections at once; a reader that does not take its reply is closed
// after the reply timeout, and a reply over the bound becomes an error line.
TEST_F(ControlSocketTest, BoundsConnectionsAndReplies) {
  platform::ManualTickSource ticks(1000);
  platform::ScopedTickSource scoped(ticks);
  std::vector<std::string> logged;
  platform::SetLogSink([&](platform::LogLevel, const std::string& line) { logged.push_back(line); });
  Open();
  std::vector<int> idle;
  for (size_t i = 0; i < ControlSocket::kMaxConnections; ++i) {
    idle.push_back(ConnectUnix(path));
    ASSERT_GE(idle.back(), 0);
    // Taking each client in at once keeps the test independent of the listen queue's length.
    serve();
  }
  EXPECT_EQ(control.ConnectionCount(), ControlSocket::kMaxConnections);
  const int extra = ConnectUnix(path);
  ASSERT_GE(extra, 0);
  EXPECT_EQ(ReadToEnd(extra, serve), "");
  ::close(extra);
  EXPECT_EQ(control.RefusedOverCap(), 1u);
  for (int fd : idle) ::close(fd);
  serve();
  EXPECT_EQ(control.ConnectionCount(), 0u);

  // "big" has to fit the reply bound yet exceed what the socket buffers hold, or it would not
  // stall; every other request gets one byte over the bound.
  handler = [](const std::string& request) -> std::string {
    return request == "big" ? std::string(4 << 20, 'x') : std::string(ControlSocket::kMaxReplyBytes + 1, 'y');
  };
  const int huge = ConnectUnix(path);
  SendAll(huge, "huge\n");
  const auto refused = ReadToEnd(huge, serve);
  ASSERT_TRUE(refused.has_value());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(refused->rfind("error: the reply is larger than", 0), 0u) << refused->substr(0, 80);
  ::close(huge);

  const int stuck = ConnectUnix(path);  // asks for 4 MiB and reads none of it
  SendAll(stuck, "big\n");
  // With the clock still, repeated rounds must neither finish the reply nor drop the client.
  for (int i = 0; i < 5; ++i) serve();
  EXPECT_EQ(control.ConnectionCount(), 1u);
  ticks.Advance(ControlSocket::kDefaultReplyTimeoutMs);
  serve();
  EXPECT_EQ(control.ConnectionCount(), 0u);
  ::close(stuck);
  platform::SetLogSink({});
  bool loggedTimeout = false;
  for (const std::string& line : logged)
    loggedTimeout |= line.find("the reply was not read") != std::string::npos;
  EXPECT_TRUE(loggedTimeout);
}

// Only the server's own user: a process of another uid cannot open the owner-only
// file, and even when the file is opened up, the peer credentials keep it out.
TEST_F(ControlSocketTest, RefusesAPeerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user (uid 65534)";
  std::vector<std::string> logged;
  platform::SetLogSink([&](platform::LogLevel, const std::string& line) { logged.push_back(line); });
  ::chmod(folder.Path().c_str(), 0711);
  // The folder's 0711 lets another user pass through, so the refusal below comes from the socket
  // file's own mode.
  Open();
  // The child's exit status: 0 closed without a reply, 1 a reply came, 2 connect
  // refused by the file's mode, 3 anything else.
  auto peerAsNobody = [&]() {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The group goes first, since after setuid the process may no longer change it. The child
      // leaves by _exit throughout, so no destructor removes the parent's folder or socket.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      const int fd = ConnectUnix(path);
      if (fd < 0) ::_exit(errno == EACCES ? 2 : 3);
      ::send(fd, "status\n", 7, MSG_NOSIGNAL);
      char c;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) ::_exit(3);
      ::_exit(::recv(fd, &c, 1, 0) > 0 ? 1 : 0);
    }
    // As a wait status, -1 does not read as a normal exit, so a child still running at the
    // deadline yields -1.
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The parent must serve while the child waits, hence WNOHANG. Its 10 seconds outlast the
    // child's 5 second poll, so an unanswered child reports 3 by itself.
    while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
      serve();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(peerAsNobody(), 2) << "the owner-only file keeps another user out";
  ::chmod(path.c_str(), 0666);  // opened up on purpose, to reach the credential check
  EXPECT_EQ(peerAsNobody(), 0);
  // One and not two: the first attempt failed at connect and never reached the server.
  EXPECT_EQ(control.RefusedForeign(), 1u);
  EXPECT_TRUE(requests.empty());
  platform::SetLogSink({});
  bool named = false;
  for (const std::string& line : logged) named |= line.find("from uid 65534") != std::string::npos;
  EXPECT_TRUE(named);
  // The owner is still served.
  const int fd = ConnectUnix(path);
  SendAll(fd, "status\n");
  EXPECT_EQ(ReadToEnd(fd, serve), "all well\n");
  ::close(fd);
}

TEST(ControlRequestClient, SaysWhyNoServerAnswers) {
  Folder folder;
  std::string reply, error;
  EXPECT_FALSE(platform::ControlRequest(folder.File("none.sock"), "status", 1000, reply, error));
  EXPECT_NE(error.find("no control socket at"), std::string::npos) << error;

  // A socket file that nobody listens on any more.
  {
    ControlSocket gone;
    ASSERT_TRUE(gone.Open(folder.File("gone.sock"), error)) << error;
    ASSERT_EQ(::link(folder.File("gone.sock").c_str(), folder.File("stale.sock").c_str()), 0);
  }
  EXPECT_FALSE(platform::ControlRequest(folder.File("stale.sock"), "status", 1000, reply, error));
  EXPECT_NE(error.find("no server listens"), std::string::npos) << error;

  // A server that takes the request and never answers: the client gives up in time.
  ControlSocket silent;
  // Serve is never called on it, so the connection and request just stay queued in the kernel.
  ASSERT_TRUE(silent.Open(folder.File("silent.sock"), error)) << error;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(platform::ControlRequest(folder.File("silent.sock"), "status", 300, reply, error));
  EXPECT_NE(error.find("no reply"), std::string::npos) << error;
  // Far above the limit of 300 passed in, to allow for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
