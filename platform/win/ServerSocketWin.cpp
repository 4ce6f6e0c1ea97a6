// The TCP server's Windows half: Winsock 2 sockets in non-blocking mode and a WSAPoll
// readiness loop. WSAPoll is level-triggered like the epoll loop of the Linux half, so
// the shared logic (ServerSocket.cpp) sees the same events; the array it polls is
// built afresh each turn from the listener, the watched socket and the open
// connections, which costs one pass over the connections per turn.
#include "platform/ServerSocket.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/Log.h"
#include "platform/ProcessInfo.h"
#include "platform/SocketApi.h"  // winsock2.h before windows.h
#include "platform/SystemError.h"

namespace platform {
namespace {

SOCKET AsSocket(int fd) { return static_cast<SOCKET>(static_cast<unsigned int>(fd)); }

// A Winsock handle as the int the headers use; -1 for INVALID_SOCKET. Handles are
// 32-bit values on 64-bit Windows too.
int AsFd(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<int>(s); }

// Not inherited by child processes, and without waiting in any call.
bool MakeNonBlocking(SOCKET s) {
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0;
}

// A listening socket on every local address of one family; -1 and errno on failure.
int ListenOn(int family, uint16_t port) {
  const SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    errno = sockets::ErrnoFromSocketError(WSAGetLastError());
    return -1;
  }
  // No other program may bind the port while the server holds it (SO_REUSEADDR
  // would let one take it over on Windows).
  const BOOL exclusive = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
  if (family == AF_INET6) {
    const DWORD off = 0;  // dual stack: IPv4 clients arrive as mapped addresses
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
  }
  sockaddr_storage addr{};
  const socklen_t length = sockets::WildcardAddress(family, port, addr);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), length) != 0 || ::listen(s, SOMAXCONN) != 0 ||
      !MakeNonBlocking(s)) {
    const int err = sockets::ErrnoFromSocketError(WSAGetLastError());
    ::closesocket(s);
    errno = err;
    return -1;
  }
  return AsFd(s);
}

uint16_t LocalPort(int fd) {
  sockaddr_storage addr{};
  int len = sizeof addr;
  if (::getsockname(AsSocket(fd), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return sockets::PortOf(addr);
}

}  // namespace

namespace sockets {

int ErrnoFromSocketError(int code) {
  switch (code) {
    case WSAEWOULDBLOCK:
      return EWOULDBLOCK;
    case WSAEINTR:
      return EINTR;
    case WSAECONNRESET:
      return ECONNRESET;
    case WSAECONNABORTED:
      return ECONNABORTED;
    case WSAENETRESET:
      return ENETRESET;
    case WSAESHUTDOWN:
      return EPIPE;
    case WSAETIMEDOUT:
      return ETIMEDOUT;
    case WSAENOTCONN:
      return ENOTCONN;
    case WSAEADDRINUSE:
      return EADDRINUSE;
    case WSAEADDRNOTAVAIL:
      return EADDRNOTAVAIL;
    case WSAEAFNOSUPPORT:
      return EAFNOSUPPORT;
    case WSAEACCES:
      return EACCES;
    case WSAENOBUFS:
      return ENOBUFS;
    case WSAEMFILE:
      return EMFILE;
    case WSAEINVAL:
      return EINVAL;
    case WSAENOTSOCK:
      return EBADF;
    case WSAECONNREFUSED:
      return ECONNREFUSED;
    case WSAEHOSTUNREACH:
      return EHOSTUNREACH;
    case WSAENETDOWN:
      return ENETDOWN;
    case WSAENETUNREACH:
      return ENETUNREACH;
    default:
      return EIO;
  }
}

long SendSome(int fd, const char* data, size_t size, int& err) {
  const int n = ::send(AsSocket(fd), data, static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
  if (n > 0) return n;
  if (n == SOCKET_ERROR) {
    const int code = WSAGetLastError();
    if (code == WSAEWOULDBLOCK) return 0;
    err = ErrnoFromSocketError(code);
  } else {
    err = EPIPE;
  }
  return -1;
}

long ReceiveSome(int fd, char* data, size_t size, int& err) {
  const int n = ::recv(AsSocket(fd), data, static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
  if (n >= 0) return n;
  const int code = WSAGetLastError();
  err = code == WSAEWOULDBLOCK ? 0 : ErrnoFromSocketError(code);
  return -1;
}

int PendingError(int fd) {
  int code = 0;
  int len = sizeof code;
  if (::getsockopt(AsSocket(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &len) != 0 ||
      code == 0) {
    return EIO;
  }
  return ErrnoFromSocketError(code);
}

void CloseSocket(int fd) { ::closesocket(AsSocket(fd)); }

void KnockAndClose(const sockaddr_storage& addr, socklen_t length) {
  const SOCKET s =
      ::WSASocketW(addr.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return;
  if (MakeNonBlocking(s)) (void)::connect(s, reinterpret_cast<const sockaddr*>(&addr), length);
  ::closesocket(s);
}

}  // namespace sockets

// After an accept fails for want of resources the listener stays ready; it is left out
// of the poll array this long, so the loop waits instead of spinning on it.
constexpr uint32_t kAcceptPauseMs = 100;

struct ServerSocket::Readiness {
  bool started = false;           // WSAStartup succeeded (undone in the destructor)
  int startError = 0;             // its failure, as errno
  bool acceptPaused = false;      // the listener is out of the array until pausedAt + kAcceptPauseMs
  uint32_t pausedAt = 0;          // tick of the failed accept
  std::vector<WSAPOLLFD> polled;  // this turn's array
  std::vector<void*> tags;        // per entry: a connection, &listenTag_ or &watchedTag_
};

void ServerClientConnection::WantWritable(bool want) {
  // The poll array is built each turn from writeInterest_.
  if (!closing_) writeInterest_ = want;
}

ServerSocket::ServerSocket(ServerSocketEvents& events)
    : events_(events),
      readiness_(std::make_unique<Readiness>()),
      readScratch_(std::make_unique<char[]>(sockets::kReadStep)) {
  static const unsigned long limit = RaiseOpenFileLimit();
  descriptorBound_ = limit > kReservedDescriptors ? limit - kReservedDescriptors : 1;
  WSADATA data{};
  const int rc = ::WSAStartup(MAKEWORD(2, 2), &data);
  readiness_->started = rc == 0;
  readiness_->startError = rc == 0 ? 0 : sockets::ErrnoFromSocketError(rc);
}

ServerSocket::~ServerSocket() {
  CloseListener();
  for (auto& [fd, c] : connections_) {
    (void)fd;
    delete c;
  }
  connections_.clear();
  closing_.clear();
  scheduled_.clear();
  if (readiness_->started) ::WSACleanup();
}

bool ServerSocket::Open(std::string& error) {
  if (Active()) return true;
  assert(owner_ == 0 || owner_ == CurrentThreadId());
  owner_ = CurrentThreadId();
  if (!readiness_->started) {
    error = "cannot start Winsock: " + SystemErrorText(readiness_->startError);
    return false;
  }
  const auto port = static_cast<uint16_t>(port_ & 0xFFFF);
  int fd = ListenOn(AF_INET6, port);
  if (fd < 0 && (errno == EAFNOSUPPORT || errno == EADDRNOTAVAIL)) fd = ListenOn(AF_INET, port);
  if (fd < 0) {
    error = "cannot listen on port " + std::to_string(port) + ": " + SystemErrorText(errno);
    return false;
  }
  listenFd_ = fd;
  boundPort_ = LocalPort(fd);
  return true;
}

bool ServerSocket::WatchDescriptor(int fd, std::function<void()> onReady) {
  watchedFd_ = -1;
  onWatchedReady_ = nullptr;
  if (fd < 0) return true;
  if (!readiness_->started) return false;
  watchedFd_ = fd;
  onWatchedReady_ = std::move(onReady);
  return true;
}

void ServerSocket::CloseListener() {
  if (listenFd_ < 0) return;
  sockets::CloseSocket(listenFd_);
  listenFd_ = -1;
  boundPort_ = 0;
}

int ServerSocket::Poll(int timeoutMs) {
  assert(owner_ == 0 || owner_ == CurrentThreadId());
  ReapClosed();
  Readiness& r = *readiness_;
  if (!r.started) return -1;
  r.polled.clear();
  r.tags.clear();
  const auto add = [&](int fd, SHORT events, void* tag) {
    r.polled.push_back(WSAPOLLFD{AsSocket(fd), events, 0});
    r.tags.push_back(tag);
  };
  int wait = scheduled_.empty() ? timeoutMs : 0;
  if (r.acceptPaused) {
    const uint32_t since = ::GetTickCount() - r.pausedAt;  // the system tick: a pause is real time
    if (since >= kAcceptPauseMs) {
      r.acceptPaused = false;
    } else if (wait < 0 || static_cast<uint32_t>(wait) > kAcceptPauseMs - since) {
      wait = static_cast<int>(kAcceptPauseMs - since);  // back to the listener when the pause ends
    }
  }
  if (listenFd_ >= 0 && !r.acceptPaused) add(listenFd_, POLLRDNORM, &listenTag_);
  if (watchedFd_ >= 0) add(watchedFd_, POLLRDNORM, &watchedTag_);
  for (const auto& [fd, c] : connections_) {
    if (!c->closing_) add(fd, static_cast<SHORT>(POLLRDNORM | (c->writeInterest_ ? POLLWRNORM : 0)), c);
  }
  // Scheduled write opportunities are due now (wait 0 above): look at what is ready.
  int n = 0;
  bool failed = false;
  if (r.polled.empty()) {
    // WSAPoll refuses an empty array; wait as the Linux half would on an empty set.
    if (wait != 0) ::Sleep(wait < 0 ? INFINITE : static_cast<DWORD>(wait));
  } else {
    n = ::WSAPoll(r.polled.data(), static_cast<ULONG>(r.polled.size()), wait);
    if (n == SOCKET_ERROR) {
      failed = true;
      n = 0;
    }
  }
  int handled = 0;
  for (size_t i = 0; i < r.polled.size() && handled < n; ++i) {
    const SHORT ev = r.polled[i].revents;
    if (ev == 0) continue;
    ++handled;
    uint32_t ready = 0;
    if (ev & (POLLERR | POLLNVAL)) ready |= kFailed;
    if (ev & POLLWRNORM) ready |= kWritable;
    if (ev & (POLLRDNORM | POLLHUP)) ready |= kReadable;
    DispatchReady(r.tags[i], ready);
  }
  RunScheduledWrites();
  ReapClosed();
  return failed ? -1 : handled;
}

void ServerSocket::AcceptAll() {
  if (refusedInBurst_ > 0 && connections_.size() < MaxConnections()) EndLimitBurst();
  for (int i = 0; i < kAcceptsPerPoll && listenFd_ >= 0; ++i) {
    sockaddr_storage peer{};
    int peerLength = sizeof peer;
    const SOCKET s = ::accept(AsSocket(listenFd_), reinterpret_cast<sockaddr*>(&peer), &peerLength);
    if (s == INVALID_SOCKET) {
      const int code = WSAGetLastError();
      if (code == WSAECONNRESET || code == WSAEINTR) continue;  // gone before it was taken
      if (code == WSAEWOULDBLOCK) return;
      // Out of buffers or handles: the connection waits in the backlog, and the
      // listener rests for kAcceptPauseMs. Said once per episode, not once per attempt.
      if (!acceptWarned_) {
        LogWarning(
            "cannot accept a client connection: " + SystemErrorText(sockets::ErrnoFromSocketError(code)) +
            "; trying again every " + std::to_string(kAcceptPauseMs) + " ms");
      }
      acceptWarned_ = true;
      readiness_->acceptPaused = true;
      readiness_->pausedAt = ::GetTickCount();
      return;
    }
    acceptWarned_ = false;
    PeerAddress address{};
    const bool known =
        PeerAddressOf(reinterpret_cast<const sockaddr*>(&peer), static_cast<size_t>(peerLength), address);
    Admit(AsFd(s), address, known);
  }
}

// Windows gives out socket handles from the kernel's pool, not from a per-process
// table with a hard limit: there is no spare to give up.
bool ServerSocket::AcceptWithSpareDescriptor() { return false; }

bool ServerSocket::Watch(ServerClientConnection& c) {
  const SOCKET s = AsSocket(c.fd_);
  if (!MakeNonBlocking(s)) {
    errno = sockets::ErrnoFromSocketError(WSAGetLastError());
    return false;
  }
  const BOOL on = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  if (sendBufferSize_ > 0) {
    ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&sendBufferSize_),
                 sizeof sendBufferSize_);
  }
  ApplyKeepAlive(c.fd_);
  return true;
}

void ServerSocket::Unwatch(ServerClientConnection&) {}  // out of the next turn's array

}  // namespace platform
