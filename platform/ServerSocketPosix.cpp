// The TCP server's Linux half: epoll with level-triggered readiness, the listener,
// accept, and the socket calls of SocketApi.h.
#include "platform/ServerSocket.h"

#include <fcntl.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "platform/Log.h"
#include "platform/ProcessInfo.h"
#include "platform/SocketApi.h"
#include "platform/SystemError.h"

namespace platform {
namespace {

// No EPOLLET here, so readiness is level-triggered: whatever a handler leaves unread is reported
// again by the next wait. EPOLLRDHUP adds the peer's half-close.
constexpr uint32_t kBaseEvents = EPOLLIN | EPOLLRDHUP;
constexpr size_t kMinReady = 64;
constexpr size_t kMaxReady = 16384;

// Resets the variable to -1, so closing it a second time does nothing and cannot hit a reused
// number.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A listening socket on every local address of one family; -1 and errno on failure.
int ListenOn(int family, uint16_t port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (family == AF_INET6) {
    const int off = 0;  // dual stack: IPv4 clients arrive as mapped addresses
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  sockaddr_storage addr{};
  const socklen_t length = sockets::WildcardAddress(family, port, addr);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // close() may overwrite errno, and Open() reads it to choose between the IPv4 fallback and an
    // error text.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

uint16_t LocalPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return sockets::PortOf(addr);
}

}  // namespace

namespace sockets {

// Returns the bytes the kernel took, 0 when its buffer is full, or -1 with the reason in err.
// MSG_NOSIGNAL turns a send to a closed peer into EPIPE instead of a SIGPIPE that could end the
// process. Size must be above zero, because a zero result from send() is reported as EPIPE.
long SendSome(int fd, const char* data, size_t size, int& err) {
  for (;;) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) return static_cast<long>(n);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    err = n < 0 ? errno : EPIPE;
    return -1;
  }
}

// Zero means the peer ended its stream. -1 with err 0 means only that nothing is waiting now; -1
// with any other err is a real failure.
long ReceiveSome(int fd, char* data, size_t size, int& err) {
  for (;;) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    err = errno == EAGAIN || errno == EWOULDBLOCK ? 0 : errno;
    return -1;
  }
}

// Never returns 0: when the error cannot be read, or none is pending, EIO stands in. Reading
// SO_ERROR also clears it, so a second call would not see the same error.
int PendingError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err == 0) err = EIO;
  return err;
}

void CloseSocket(int fd) { ::close(fd); }

// The socket is non-blocking, so connect() only starts the attempt and the caller never waits; its
// outcome is not reported.
void KnockAndClose(const sockaddr_storage& addr, socklen_t length) {
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  (void)::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length);
  ::close(fd);
}

}  // namespace sockets

struct ServerSocket::Readiness {
  int epollFd = -1;
  std::vector<epoll_event> ready;
};

void ServerClientConnection::WantWritable(bool want) {
  // With level triggering, EPOLLOUT would fire on every wait while the send buffer has room, so it
  // is switched on only on request. writeInterest_ changes only when the kernel accepted the
  // change, so a failed one is tried again by the next call.
  if (closing_ || want == writeInterest_) return;
  epoll_event ev{};
  ev.events = kBaseEvents | (want ? EPOLLOUT : 0u);
  ev.data.ptr = this;
  if (::epoll_ctl(server_.readiness_->epollFd, EPOLL_CTL_MOD, fd_, &ev) == 0) writeInterest_ = want;
}

// ---- ServerSocket ----

ServerSocket::ServerSocket(ServerSocketEvents& events)
    : events_(events),
      readiness_(std::make_unique<Readiness>()),
      readScratch_(std::make_unique<char[]>(sockets::kReadStep)) {
  static const unsigned long limit = RaiseOpenFileLimit();
  // A limit of 1024 leaves 1024 - 64 = 960 for clients; a limit of 64 or less gives 1 instead of
  // wrapping below zero.
  descriptorBound_ = limit > kReservedDescriptors ? limit - kReservedDescriptors : 1;
  readiness_->epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

ServerSocket::~ServerSocket() {
  CloseListener();
  CloseFd(spareFd_);
  // connections_ owns the objects; closing_ and scheduled_ only point to them and are just
  // emptied.
  for (auto& [fd, c] : connections_) {
    (void)fd;
    delete c;
  }
  connections_.clear();
  closing_.clear();
  scheduled_.clear();
  CloseFd(readiness_->epollFd);
}

bool ServerSocket::Open(std::string& error) {
  // A port set while listening takes effect only after CloseListener() and another Open().
  if (Active()) return true;
  assert(owner_ == 0 || owner_ == CurrentThreadId());
  owner_ = CurrentThreadId();
  const int epollFd_ = readiness_->epollFd;
  if (epollFd_ < 0) {
    error = "cannot create the event queue: " + SystemErrorText(errno);
    return false;
  }
  const auto port = static_cast<uint16_t>(port_ & 0xFFFF);
  int fd = ListenOn(AF_INET6, port);
  // Only a system without usable IPv6 falls back to IPv4; other failures, such as a port in use,
  // are reported as they are.
  if (fd < 0 && (errno == EAFNOSUPPORT || errno == EADDRNOTAVAIL)) fd = ListenOn(AF_INET, port);
  if (fd < 0) {
    error = "cannot listen on port " + std::to_string(port) + ": " + SystemErrorText(errno);
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  // The tag's address differs from every connection's pointer, which lets DispatchReady() tell the
  // listener's events from theirs.
  ev.data.ptr = &listenTag_;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    error = "cannot watch the listening socket: " + SystemErrorText(errno);
    ::close(fd);
    return false;
  }
  // Set only once epoll watches the socket, so Active() stays false after any failure above.
  listenFd_ = fd;
  boundPort_ = LocalPort(fd);
  return true;
}

bool ServerSocket::WatchDescriptor(int fd, std::function<void()> onReady) {
  const int epollFd_ = readiness_->epollFd;
  // The previous descriptor is dropped before the new one is tried, so after a failure nothing is
  // watched. Neither descriptor is closed here.
  if (watchedFd_ >= 0) ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, watchedFd_, nullptr);
  watchedFd_ = -1;
  onWatchedReady_ = nullptr;
  if (fd < 0) return true;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &watchedTag_;
  if (epollFd_ < 0 || ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  watchedFd_ = fd;
  onWatchedReady_ = std::move(onReady);
  return true;
}

void ServerSocket::CloseListener() {
  if (listenFd_ < 0) return;
  ::epoll_ctl(readiness_->epollFd, EPOLL_CTL_DEL, listenFd_, nullptr);
  CloseFd(listenFd_);
  boundPort_ = 0;
}

int ServerSocket::Poll(int timeoutMs) {
  assert(owner_ == 0 || owner_ == CurrentThreadId());
  // Connections closed since the last turn get their disconnect event before the wait, which may
  // block for long.
  ReapClosed();
  const int epollFd_ = readiness_->epollFd;
  std::vector<epoll_event>& ready_ = readiness_->ready;
  if (epollFd_ < 0) return -1;
  // One slot more than the connections, within bounds: 10 connections give 64 slots, 100 give 101.
  // Events that do not fit stay ready in the kernel for the next turn.
  const size_t want = std::clamp(connections_.size() + 1, kMinReady, kMaxReady);
  if (ready_.size() < want) ready_.resize(want);
  // Scheduled write opportunities are due now: look at what is ready, do not wait.
  int n = ::epoll_wait(epollFd_, ready_.data(), static_cast<int>(ready_.size()),
                       scheduled_.empty() ? timeoutMs : 0);
  // A wait interrupted by a signal counts as a turn without events, not as a failure.
  const bool failed = n < 0 && errno != EINTR;
  if (n < 0) n = 0;
  for (int i = 0; i < n; ++i) {
    const uint32_t ev = ready_[static_cast<size_t>(i)].events;
    uint32_t ready = 0;
    if (ev & EPOLLERR) ready |= kFailed;
    if (ev & EPOLLOUT) ready |= kWritable;
    // Hang-ups count as readable, so the end of the stream is found by the read path, after any
    // data still waiting.
    if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) ready |= kReadable;
    DispatchReady(ready_[static_cast<size_t>(i)].data.ptr, ready);
  }
  // Writes run before the reaping, so a connection that fails while writing is still freed in this
  // turn. No connection is freed earlier, which keeps the pointers in the ready list valid
  // throughout the loop.
  RunScheduledWrites();
  ReapClosed();
  return failed ? -1 : n;
}

void ServerSocket::AcceptAll() {
  if (refusedInBurst_ > 0 && connections_.size() < MaxConnections()) EndLimitBurst();
  // listenFd_ is checked on each pass because a connect handler may close the listener.
  // Connections beyond the cap keep it ready for the next Poll().
  for (int i = 0; i < kAcceptsPerPoll && listenFd_ >= 0; ++i) {
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    const int fd =
        ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      // These concern one interrupted call or one connection that died in the queue, so the next
      // one is tried.
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      // Out of descriptors: refuse the connection with the spare one, so it neither
      // waits in the backlog nor keeps the listener ready (which would spin a loop
      // that polls it). Said once per episode, not once per attempt.
      const bool refused = (err == EMFILE || err == ENFILE) && AcceptWithSpareDescriptor();
      if (!acceptWarned_) {
        LogWarning("cannot accept a client connection: " + SystemErrorText(err) +
                   (refused ? "; refusing new connections until descriptors are free" : ""));
      }
      acceptWarned_ = true;
      if (refused) {
        ++refusals_.noDescriptor;
        continue;
      }
      return;  // out of memory: the connection waits in the backlog for the next poll
    }
    // A successful accept ends the episode, so the next failure is logged again.
    acceptWarned_ = false;
    PeerAddress address{};
    const bool known = PeerAddressOf(reinterpret_cast<const sockaddr*>(&peer), peerLength, address);
    Admit(fd, address, known);
  }
}

bool ServerSocket::AcceptWithSpareDescriptor() {
  if (spareFd_ < 0 || listenFd_ < 0) return false;
  // Closing the spare frees one descriptor for accept4() to use; the accepted socket is closed at
  // once and the spare reopened. The result is true only if a connection was really taken off the
  // queue.
  CloseFd(spareFd_);
  const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) ::close(fd);
  spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return fd >= 0;
}

bool ServerSocket::Watch(ServerClientConnection& c) {
  const int on = 1;
  ::setsockopt(c.fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (sendBufferSize_ > 0)
    ::setsockopt(c.fd_, SOL_SOCKET, SO_SNDBUF, &sendBufferSize_, sizeof sendBufferSize_);
  ApplyKeepAlive(c.fd_);
  epoll_event ev{};
  ev.events = kBaseEvents;
  ev.data.ptr = &c;
  // Only this registration decides the result; a refused socket option does not. Epoll keeps the
  // bare pointer to c, so Unwatch() has to come before c is freed.
  return ::epoll_ctl(readiness_->epollFd, EPOLL_CTL_ADD, c.fd_, &ev) == 0;
}

void ServerSocket::Unwatch(ServerClientConnection& c) {
  ::epoll_ctl(readiness_->epollFd, EPOLL_CTL_DEL, c.fd_, nullptr);
}

}  // namespace platform
