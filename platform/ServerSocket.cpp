// epoll-driven TCP server: level-triggered readiness, per-connection output buffers,
// connections freed only at the safe points of Poll().
#include "platform/ServerSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "platform/Log.h"
#include "platform/ProcessInfo.h"
#include "platform/SystemError.h"
#include "platform/Tick.h"

namespace platform {
namespace {

constexpr uint32_t kBaseEvents = EPOLLIN | EPOLLRDHUP;
constexpr size_t kMinReady = 64;
constexpr size_t kMaxReady = 16384;
constexpr size_t kReadStep = 64 * 1024;
constexpr size_t kKeepCapacity = 64 * 1024;  // output capacity kept after draining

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
  int rc;
  if (family == AF_INET6) {
    const int off = 0;  // dual stack: IPv4 clients arrive as mapped addresses
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0 || ::listen(fd, SOMAXCONN) != 0) {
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
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  return 0;
}

}  // namespace

// ---- ServerClientConnection ----

ServerClientConnection::~ServerClientConnection() { CloseFd(fd_); }

int ServerClientConnection::SendText(std::string_view text) {
  if (closing_) return -1;
  if (text.empty()) return 0;
  if (PendingOutput() + text.size() > server_.hardOutputLimit_) {
    LogWarning("closing client connection " + std::to_string(fd_) + ": it has stopped reading (" +
               std::to_string(PendingOutput()) + " bytes unsent)");
    StartClose(SocketErrorKind::Send, 0);
    return -1;
  }
  size_t sent = 0;
  if (PendingOutput() == 0) {
    while (sent < text.size()) {
      const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        server_.bytesSent_ += static_cast<uint64_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        StartClose(SocketErrorKind::Send, n < 0 ? errno : EPIPE);
        return -1;
      }
    }
  }
  if (sent < text.size()) {
    out_.append(text.substr(sent));
    WantWritable(true);
  }
  return static_cast<int>(std::min<size_t>(text.size(), INT32_MAX));
}

bool ServerClientConnection::Flush() {
  while (PendingOutput() > 0) {
    const ssize_t n = ::send(fd_, out_.data() + outHead_, PendingOutput(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      outHead_ += static_cast<size_t>(n);
      server_.bytesSent_ += static_cast<uint64_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      StartClose(SocketErrorKind::Send, n < 0 ? errno : EPIPE);
      return false;
    }
  }
  if (PendingOutput() == 0) {
    out_.clear();
    outHead_ = 0;
    if (out_.capacity() > kKeepCapacity) std::string().swap(out_);
  } else if (outHead_ > out_.size() / 2) {
    out_.erase(0, outHead_);
    outHead_ = 0;
  }
  return true;
}

void ServerClientConnection::Write() {
  if (closing_ || !Flush()) return;
  server_.events_.OnClientWrite(server_, *this);
}

void ServerClientConnection::ScheduleWrite() {
  if (closing_ || writeScheduled_) return;
  server_.scheduled_.push_back(this);
  writeScheduled_ = true;
}

bool ServerClientConnection::OutputCongested() const { return PendingOutput() > server_.congestionBound_; }

size_t ServerClientConnection::ReceiveText(std::string& out) {
  // Through the server's scratch buffer, so that `out` grows only by what arrived
  // (growing it by a whole step first would clear 64 KiB per read).
  char* scratch = server_.readScratch_.get();
  size_t total = 0;
  while (!closing_ && total < ServerSocket::kReadLimitPerEvent) {
    const size_t step = std::min(kReadStep, ServerSocket::kReadLimitPerEvent - total);
    const ssize_t n = ::recv(fd_, scratch, step, 0);
    if (n > 0) {
      out.append(scratch, static_cast<size_t>(n));
      total += static_cast<size_t>(n);
      server_.bytesReceived_ += static_cast<uint64_t>(n);
      // A short read took all there was; readiness is level-triggered, so whatever
      // arrives meanwhile raises another event. Saves a recv that would only fail.
      if (static_cast<size_t>(n) < step) break;
    } else if (n == 0) {
      StartClose(SocketErrorKind::Receive, 0);  // the peer has closed its side
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      break;
    } else {
      StartClose(SocketErrorKind::Receive, errno);
    }
  }
  return total;
}

void ServerClientConnection::Close() { StartClose(SocketErrorKind::General, 0); }

std::string ServerClientConnection::PeerText() const {
  return peerKnown_ ? PeerAddressText(peer_) : "an unknown address";
}

std::string ServerClientConnection::PeerEndpointText() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  char text[INET6_ADDRSTRLEN] = {};
  std::string endpoint;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    uint16_t port = 0;
    if (addr.ss_family == AF_INET) {
      const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
      port = ntohs(a.sin_port);
      if (::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text) != nullptr) endpoint = text;
    } else if (addr.ss_family == AF_INET6) {
      const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
      port = ntohs(a.sin6_port);
      if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
        if (::inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], text, sizeof text) != nullptr) endpoint = text;
      } else if (::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text) != nullptr) {
        endpoint.append(1, '[').append(text).append(1, ']');
      }
    }
    if (!endpoint.empty()) {
      endpoint.append(1, ':');
      endpoint.append(std::to_string(port));
      return endpoint;
    }
  }
  return PeerText();
}

void ServerClientConnection::StartClose(SocketErrorKind kind, int err) {
  if (closing_) return;
  closing_ = true;
  hasError_ = err != 0;
  errorKind_ = kind;
  errorCode_ = err;
  ::epoll_ctl(server_.epollFd_, EPOLL_CTL_DEL, fd_, nullptr);
  std::string().swap(out_);
  outHead_ = 0;
  server_.MarkClosing(*this);
}

void ServerClientConnection::WantWritable(bool want) {
  if (closing_ || want == writeInterest_) return;
  epoll_event ev{};
  ev.events = kBaseEvents | (want ? EPOLLOUT : 0u);
  ev.data.ptr = this;
  if (::epoll_ctl(server_.epollFd_, EPOLL_CTL_MOD, fd_, &ev) == 0) writeInterest_ = want;
}

// ---- ServerSocket ----

ServerSocket::ServerSocket(ServerSocketEvents& events)
    : events_(events), readScratch_(std::make_unique<char[]>(kReadStep)) {
  static const unsigned long limit = RaiseOpenFileLimit();
  descriptorBound_ = limit > kReservedDescriptors ? limit - kReservedDescriptors : 1;
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

ServerSocket::~ServerSocket() {
  CloseListener();
  CloseFd(spareFd_);
  for (auto& [fd, c] : connections_) {
    (void)fd;
    delete c;
  }
  connections_.clear();
  closing_.clear();
  scheduled_.clear();
  CloseFd(epollFd_);
}

void ServerSocket::SetMaxConnections(size_t count) { maxConnections_ = std::max<size_t>(count, 1); }

size_t ServerSocket::MaxConnections() const { return std::min(maxConnections_, descriptorBound_); }

bool ServerSocket::Open(std::string& error) {
  if (Active()) return true;
  assert(owner_ == 0 || owner_ == CurrentThreadId());
  owner_ = CurrentThreadId();
  if (epollFd_ < 0) {
    error = "cannot create the event queue: " + SystemErrorText(errno);
    return false;
  }
  const auto port = static_cast<uint16_t>(port_ & 0xFFFF);
  int fd = ListenOn(AF_INET6, port);
  if (fd < 0 && (errno == EAFNOSUPPORT || errno == EADDRNOTAVAIL)) fd = ListenOn(AF_INET, port);
  if (fd < 0) {
    error = "cannot listen on port " + std::to_string(port) + ": " + SystemErrorText(errno);
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &listenTag_;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    error = "cannot watch the listening socket: " + SystemErrorText(errno);
    ::close(fd);
    return false;
  }
  listenFd_ = fd;
  boundPort_ = LocalPort(fd);
  return true;
}

bool ServerSocket::WatchDescriptor(int fd, std::function<void()> onReady) {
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
  ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, listenFd_, nullptr);
  CloseFd(listenFd_);
  boundPort_ = 0;
}

int ServerSocket::Poll(int timeoutMs) {
  assert(owner_ == 0 || owner_ == CurrentThreadId());
  ReapClosed();
  if (epollFd_ < 0) return -1;
  const size_t want = std::clamp(connections_.size() + 1, kMinReady, kMaxReady);
  if (ready_.size() < want) ready_.resize(want);
  // Scheduled write opportunities are due now: look at what is ready, do not wait.
  int n = ::epoll_wait(epollFd_, ready_.data(), static_cast<int>(ready_.size()), scheduled_.empty() ? timeoutMs : 0);
  const bool failed = n < 0 && errno != EINTR;
  if (n < 0) n = 0;
  for (int i = 0; i < n; ++i) {
    if (ready_[static_cast<size_t>(i)].data.ptr == &listenTag_) {
      AcceptAll();
    } else if (ready_[static_cast<size_t>(i)].data.ptr == &watchedTag_) {
      if (onWatchedReady_) onWatchedReady_();
    } else {
      HandleEvent(*static_cast<ServerClientConnection*>(ready_[static_cast<size_t>(i)].data.ptr),
                  ready_[static_cast<size_t>(i)].events);
    }
  }
  RunScheduledWrites();
  ReapClosed();
  return failed ? -1 : n;
}

void ServerSocket::RunScheduledWrites() {
  if (!running_.empty()) return;  // called from one of the opportunities being run
  // What the write handlers schedule now is due at the end of the next turn.
  running_.swap(scheduled_);
  for (ServerClientConnection* c : running_) {
    c->writeScheduled_ = false;
    c->Write();  // nothing for a closing connection
  }
  running_.clear();
}

void ServerSocket::AcceptAll() {
  if (refusedInBurst_ > 0 && connections_.size() < MaxConnections()) EndLimitBurst();
  for (int i = 0; i < kAcceptsPerPoll && listenFd_ >= 0; ++i) {
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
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
    acceptWarned_ = false;
    PeerAddress address{};
    const bool known = PeerAddressOf(reinterpret_cast<const sockaddr*>(&peer), peerLength, address);
    if (allowList_ && !(known && allowList_->Allows(address))) {
      ::close(fd);
      ++refusals_.notAllowed;
      LogRefusal(address, known, "the address is not allowed");
      continue;
    }
    if (known && maxPerAddress_ > 0 && ConnectionsFrom(address) >= maxPerAddress_) {
      ::close(fd);
      ++refusals_.atAddressCap;
      LogRefusal(address, known,
                 "the address already holds " + std::to_string(maxPerAddress_) + " connections, the most allowed");
      continue;
    }
    if (connections_.size() >= MaxConnections()) {
      RefuseAtLimit(fd);
      continue;
    }
    if (refusedInBurst_ > 0) EndLimitBurst();
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (sendBufferSize_ > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBufferSize_, sizeof sendBufferSize_);
    auto* c = new ServerClientConnection(*this, fd);
    epoll_event ev{};
    ev.events = kBaseEvents;
    ev.data.ptr = c;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      LogWarning("cannot watch a client connection: " + SystemErrorText(errno));
      delete c;
      continue;
    }
    connections_[fd] = c;
    if (known) {
      c->peer_ = address;
      c->peerKnown_ = true;
      ++perAddress_[address];
    }
    events_.OnClientConnect(*this, *c);
  }
}

bool ServerSocket::AcceptWithSpareDescriptor() {
  if (spareFd_ < 0 || listenFd_ < 0) return false;
  CloseFd(spareFd_);
  const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) ::close(fd);
  spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return fd >= 0;
}

size_t ServerSocket::ConnectionsFrom(const PeerAddress& address) const {
  const auto it = perAddress_.find(address);
  return it == perAddress_.end() ? 0 : it->second;
}

ServerClientConnection* ServerSocket::Find(int handle) const {
  const auto it = connections_.find(handle);
  return it == connections_.end() ? nullptr : it->second;
}

void ServerSocket::LogRefusal(const PeerAddress& address, bool known, const std::string& reason) {
  // One line per address and interval, however hard it knocks; the table of
  // addresses is bounded, and addresses beyond it share one line per interval.
  const uint32_t now = GetTickCount();
  auto it = refusedPeers_.find(address);
  if (it != refusedPeers_.end()) {
    if (now - it->second.loggedAt < kRefusalLogIntervalMs) {
      ++it->second.suppressed;
      return;
    }
  } else {
    if (refusedPeers_.size() >= kRefusalLogPeers) {
      std::erase_if(refusedPeers_, [&](const auto& p) { return now - p.second.loggedAt >= kRefusalLogIntervalMs; });
    }
    if (refusedPeers_.size() >= kRefusalLogPeers) {
      ++refusedUntracked_;
      if (!untrackedLogged_ || now - untrackedLoggedAt_ >= kRefusalLogIntervalMs) {
        LogWarning("refused " + std::to_string(refusedUntracked_) + " client connection(s) from addresses that " +
                   "are not allowed or hold too many connections (too many to name each)");
        untrackedLogged_ = true;
        untrackedLoggedAt_ = now;
        refusedUntracked_ = 0;
      }
      return;
    }
    it = refusedPeers_.emplace(address, RefusedPeer{now, 0}).first;
  }
  std::string line =
      "refused a client connection from " + (known ? PeerAddressText(address) : "an unknown address") + ": " + reason;
  if (it->second.suppressed > 0) line += " (" + std::to_string(it->second.suppressed) + " more since the last report)";
  LogWarning(line);
  it->second = RefusedPeer{now, 0};
}

void ServerSocket::RefuseAtLimit(int fd) {
  ::close(fd);
  ++refusals_.atLimit;
  if (refusedInBurst_++ == 0) {
    LogWarning("client connection limit of " + std::to_string(MaxConnections()) +
               " reached: new connections are refused until one closes");
  }
}

void ServerSocket::EndLimitBurst() {
  LogInfo("accepting client connections again; " + std::to_string(refusedInBurst_) +
          " refused while at the limit");
  refusedInBurst_ = 0;
}

void ServerSocket::HandleEvent(ServerClientConnection& c, uint32_t ev) {
  if (c.closing_) return;
  if (ev & EPOLLERR) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(c.fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err == 0) err = EIO;
    c.StartClose(SocketErrorKind::General, err);
    return;
  }
  if (ev & EPOLLOUT) {
    if (!c.Flush()) return;
    if (c.PendingOutput() == 0) {
      c.WantWritable(false);
      events_.OnClientWrite(*this, c);
    }
  }
  if (!c.closing_ && (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP))) events_.OnClientRead(*this, c);
}

void ServerSocket::MarkClosing(ServerClientConnection& c) { closing_.push_back(&c); }

void ServerSocket::ReapClosed() {
  while (!closing_.empty()) {
    std::vector<ServerClientConnection*> batch;
    batch.swap(closing_);
    for (ServerClientConnection* c : batch) {
      if (c->hasError_) {
        int code = c->errorCode_;
        events_.OnClientError(*this, *c, c->errorKind_, code);
        if (code != 0) LogWarning("client connection " + std::to_string(c->fd_) + ": " + SystemErrorText(code));
      }
      events_.OnClientDisconnect(*this, *c);
      if (c->writeScheduled_) std::erase(scheduled_, c);
      connections_.erase(c->fd_);
      if (c->peerKnown_) {
        const auto it = perAddress_.find(c->peer_);
        if (it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
      }
      delete c;
    }
  }
}

}  // namespace platform
