// Loopback TCP forwarder for tests.
#include "TcpForwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace testing_support {
namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// One send() may take only part of the data: of 65536 bytes with 40000 taken, the loop goes on
// with the last 25536. MSG_NOSIGNAL turns a write to a closed peer into a false return instead of
// a SIGPIPE that would end the test process.
bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

TcpForwarder::TcpForwarder(uint16_t targetPort, Mode mode, Start start)
    : targetPort_(targetPort), mode_(mode) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || wakeFd_ < 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  // Port 0 lets the kernel pick a free port; getsockname() then reads the choice back into `a`.
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return;
  }
  // Set only after both calls succeeded, so Bound() also means that port_ is valid.
  listenFd_ = fd;
  port_ = ntohs(a.sin_port);
  if (start == Start::Listening) Listen();
}

TcpForwarder::~TcpForwarder() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
  }
  modeChanged_.notify_all();
  if (wakeFd_ >= 0) {
    const uint64_t one = 1;
    // Nobody reads the eventfd, so it stays readable and this one write wakes the acceptor and
    // every pump, however late they poll.
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }
  // The acceptor goes first: once it has ended, nothing adds to pumps_ any more.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> pumps;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Joined from a local list without the lock, because a pump needs mutex_ itself to finish.
    pumps.swap(pumps_);
  }
  for (std::thread& t : pumps) t.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool TcpForwarder::Listen() {
  if (listenFd_ < 0 || acceptor_.joinable()) return false;
  if (::listen(listenFd_, 64) != 0) return false;
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void TcpForwarder::SetMode(Mode mode) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    mode_ = mode;
  }
  modeChanged_.notify_all();
  // After the block, since CutAll() locks mutex_ itself. With the mode already set, a pump still
  // connecting either is in joined_ and gets cut here, or finds Drop when it takes the lock.
  if (mode == Mode::Drop) CutAll();
}

bool TcpForwarder::WaitAccepted(uint64_t n, int timeoutMs) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The count runs from construction, not from this call, so a caller expecting one more
  // connection passes the earlier Accepted() plus one.
  while (accepted_.load() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void TcpForwarder::CutAll() {
  std::lock_guard<std::mutex> guard(mutex_);
  for (const int fd : joined_) ::shutdown(fd, SHUT_RDWR);  // the pumps see the end and close
}

void TcpForwarder::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Counted before the mode is looked at, so dropped and held connections count too.
    ++accepted_;
    std::lock_guard<std::mutex> guard(mutex_);
    if (mode_ == Mode::Drop || stopping_) {
      ::close(client);
      continue;
    }
    pumps_.emplace_back([this, client] { Pump(client); });
  }
}

// Waits while held, joins the client to the target, then copies both ways until
// either side ends, and closes both.
void TcpForwarder::Pump(int client) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // The client is already accepted here; what it sends meanwhile waits in the socket's buffer.
    modeChanged_.wait(lock, [this] { return mode_ != Mode::Hold || stopping_; });
    if (stopping_ || mode_ == Mode::Drop) {
      ::close(client);
      return;
    }
  }
  const int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = Loopback(targetPort_);
  if (target < 0 || ::connect(target, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    if (target >= 0) ::close(target);
    ::close(client);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopping_ || mode_ == Mode::Drop) {  // cut while connecting
      ::close(target);
      ::close(client);
      return;
    }
    joined_.push_back(client);
    joined_.push_back(target);
  }
  char buffer[65536];
  bool open = true;
  while (open) {
    pollfd fds[3] = {{client, POLLIN, 0}, {target, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) break;
    for (int i = 0; i < 2 && open; ++i) {
      // Any event leads to recv(), hang-up and error included: it then returns 0 or -1, which ends
      // the loop.
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      // 1 - i is the other end: what is read from the client (0) goes to the target (1), and the
      // reverse.
      open = n > 0 && SendAll(fds[1 - i].fd, buffer, static_cast<size_t>(n));
    }
  }
  // Held through both close() calls, so CutAll() can't shut down a descriptor number that was
  // closed and reused.
  std::lock_guard<std::mutex> guard(mutex_);
  joined_.erase(
      std::remove_if(joined_.begin(), joined_.end(), [&](int fd) { return fd == client || fd == target; }),
      joined_.end());
  ::close(client);
  ::close(target);
}

}  // namespace testing_support
