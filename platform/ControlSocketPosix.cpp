// The control socket: where it is, its owner-only listener served from the owner's
// loop, and the client that apb-admin uses.
#include "platform/ControlSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "platform/Log.h"
#include "platform/SystemError.h"
#include "platform/Tick.h"

namespace platform {
namespace {

constexpr size_t kSunPathBytes = sizeof(sockaddr_un{}.sun_path);

bool AddressOf(const std::string& path, sockaddr_un& addr) {
  if (path.empty() || path.size() >= kSunPathBytes) return false;
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// True when a server accepts connections at the socket file `path` now.
bool SomeoneListens(const std::string& path) {
  sockaddr_un addr{};
  if (!AddressOf(path, addr)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int err = errno;
  ::close(fd);
  // A full backlog (EAGAIN) is a live server too; only a refusal marks the file stale.
  return rc == 0 || (err != ECONNREFUSED && err != ENOENT);
}

}  // namespace

bool InstalledControlSocket(std::string& path) {
  const std::string installed = std::string("/run/") + kInstalledRuntimeDirectory + "/" + kControlSocketName;
  struct stat st {};
  if (::lstat(installed.c_str(), &st) != 0) return false;
  path = installed;
  return true;
}

bool ValidControlSocketPath(const std::string& path, std::string& error) {
  if (path.empty() || path[0] != '/') {
    error = "the control socket path \"" + path + "\" is not an absolute path";
    return false;
  }
  if (path.size() >= kSunPathBytes) {
    error = "the control socket path " + path + " is longer than a socket address allows (" +
            std::to_string(kSunPathBytes - 1) + " bytes)";
    return false;
  }
  return true;
}

bool ControlSocketPath(const std::string& stateFolder, std::string& path, std::string& origin,
                       std::string& error) {
  auto inFolder = [](std::string folder) {
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder + kControlSocketName;
  };
  if (const char* set = std::getenv(kControlSocketVariable); set != nullptr) {
    path = set;
    origin = kControlSocketVariable;
  } else if (const char* runtime = std::getenv(kRuntimeDirectoryVariable);
             runtime != nullptr && *runtime != '\0') {
    // systemd separates several runtime folders with ':'; the first is the unit's own.
    const std::string first(runtime, std::strcspn(runtime, ":"));
    path = inFolder(first);
    origin = kRuntimeDirectoryVariable;
  } else {
    path = inFolder(stateFolder);
    origin = "the state folder";
  }
  if (!ValidControlSocketPath(path, error)) {
    error += " (from " + origin + ")";
    return false;
  }
  return true;
}

// ---- ControlSocket ----

ControlSocket::~ControlSocket() { Close(); }

bool ControlSocket::Open(const std::string& path, std::string& error) {
  Close();
  if (!ValidControlSocketPath(path, error)) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error =
          "cannot make the control socket " + path + ": something that is not a socket is there (left alone)";
      return false;
    }
    if (SomeoneListens(path)) {
      error = "cannot make the control socket " + path + ": another server listens on it";
      return false;
    }
    // Left by a server that no longer runs.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      error = "cannot replace the stale control socket " + path + ": " + SystemErrorText(errno);
      return false;
    }
  } else if (errno != ENOENT) {
    error = "cannot make the control socket " + path + ": " + SystemErrorText(errno);
    return false;
  }
  sockaddr_un addr{};
  AddressOf(path, addr);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = "cannot make the control socket: " + SystemErrorText(errno);
    return false;
  }
  // The file is created owner-only: nobody else can open it, even for a moment.
  const mode_t previous = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int bindErr = errno;
  ::umask(previous);
  if (bound != 0) {
    error = "cannot make the control socket " + path + ": " + SystemErrorText(bindErr);
    CloseFd(fd);
    return false;
  }
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || (st.st_mode & 0077) != 0 ||
      ::listen(fd, static_cast<int>(kMaxConnections)) != 0) {
    error = "cannot make the control socket " + path + ": " + SystemErrorText(errno ? errno : EPERM);
    ::unlink(path.c_str());
    CloseFd(fd);
    return false;
  }
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = this;
  if (epollFd_ < 0 || ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    error = "cannot watch the control socket: " + SystemErrorText(errno);
    ::unlink(path.c_str());
    CloseFd(fd);
    CloseFd(epollFd_);
    return false;
  }
  listenFd_ = fd;
  path_ = path;
  return true;
}

void ControlSocket::Close() {
  for (Connection* c : connections_) {
    CloseFd(c->fd);
    delete c;
  }
  connections_.clear();
  if (listenFd_ >= 0) {
    // Only the file this server made: a later server may have replaced it.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
  }
  CloseFd(listenFd_);
  CloseFd(epollFd_);
}

void ControlSocket::Serve(const Handler& handler) {
  if (epollFd_ < 0) return;
  epoll_event ready[kMaxConnections + 2];
  const int n = ::epoll_wait(epollFd_, ready, static_cast<int>(std::size(ready)), 0);
  for (int i = 0; i < n; ++i) {
    if (ready[i].data.ptr == this) {
      AcceptAll();
      continue;
    }
    auto& c = *static_cast<Connection*>(ready[i].data.ptr);
    if (c.done) continue;
    if (!c.replying) {
      ReadRequest(c, handler);
    } else if (ready[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
      WriteReply(c);
    }
  }
  MarkOverdue();
  std::erase_if(connections_, [this](Connection* c) {
    if (!c->done) return false;
    CloseConnection(*c);
    return true;
  });
}

void ControlSocket::AcceptAll() {
  for (int i = 0; i < kAcceptsPerServe && listenFd_ >= 0; ++i) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN, or out of descriptors: the peer waits in the backlog
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) {
      Refuse(fd, true, "refused a control connection: its peer's credentials cannot be read");
      continue;
    }
    if (peer.uid != ::geteuid()) {
      Refuse(fd, true,
             "refused a control connection from uid " + std::to_string(peer.uid) + " (pid " +
                 std::to_string(peer.pid) + "): only the server's own user (uid " +
                 std::to_string(::geteuid()) + ") may use it");
      continue;
    }
    if (connections_.size() >= kMaxConnections) {
      Refuse(fd, false,
             "refused a control connection (pid " + std::to_string(peer.pid) +
                 "): " + std::to_string(kMaxConnections) + " are open already");
      continue;
    }
    auto* c = new Connection;
    c->fd = fd;
    c->deadlineFrom = GetTickCount();
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.ptr = c;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::close(fd);
      delete c;
      continue;
    }
    connections_.push_back(c);
  }
}

void ControlSocket::Refuse(int fd, bool foreign, const std::string& why) {
  ::close(fd);
  NoteRefusal(foreign, why);
}

void ControlSocket::ReadRequest(Connection& c, const Handler& handler) {
  char buffer[kMaxRequestBytes + 2];
  bool ended = false;
  for (;;) {
    const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      c.in.append(buffer, static_cast<size_t>(n));
      if (c.in.size() > kMaxRequestBytes + 2) break;  // the parser refuses it
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    break;
  }
  switch (TakeRequest(c, handler)) {
    case RequestStep::NeedMore:
      if (ended) c.done = true;  // gone without a whole request
      return;
    case RequestStep::Done:
      return;
    case RequestStep::Replying:
      break;
  }
  epoll_event ev{};
  ev.events = EPOLLOUT;
  ev.data.ptr = &c;
  ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, c.fd, &ev);
  WriteReply(c);
}

void ControlSocket::WriteReply(Connection& c) {
  while (c.outHead < c.out.size()) {
    const ssize_t n =
        ::send(c.fd, c.out.data() + c.outHead, c.out.size() - c.outHead, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.outHead += static_cast<size_t>(n);
      c.deadlineFrom = GetTickCount();
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else {
      break;  // the reader has gone
    }
  }
  c.done = true;
}

void ControlSocket::CloseConnection(Connection& c) {
  if (c.fd >= 0) ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, c.fd, nullptr);
  CloseFd(c.fd);
  delete &c;
}

// ---- the client ----

namespace {

// Milliseconds left until the deadline, at least 0.
int LeftMs(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
}

}  // namespace

bool ControlRequest(const std::string& path, std::string_view request, int timeoutMs, std::string& reply,
                    std::string& error) {
  reply.clear();
  if (!ValidControlSocketPath(path, error)) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  sockaddr_un addr{};
  AddressOf(path, addr);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = "cannot make a socket: " + SystemErrorText(errno);
    return false;
  }
  // A connect waits while the server's backlog is full: bounded by the same limit.
  timeval tv{};
  tv.tv_sec = timeoutMs / 1000;
  tv.tv_usec = (timeoutMs % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    switch (err) {
      case ENOENT:
        error = "no control socket at " + path + ": is the server running? (--socket PATH names another)";
        break;
      case ECONNREFUSED:
        error = "no server listens on " + path + " (it is not running)";
        break;
      case EACCES:
        error = "not allowed to use " + path + ": only the user the server runs as may";
        break;
      case EAGAIN:
      case EINPROGRESS:
        error = "the server did not take the connection on " + path + " in time";
        break;
      default:
        error = "cannot connect to " + path + ": " + SystemErrorText(err);
    }
    return false;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const std::string line = std::string(request) + "\n";
  size_t sent = 0;
  bool ok = true;
  while (ok && sent < line.size()) {
    const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, LeftMs(deadline)) == 0) ok = false;
    } else {
      ok = false;
    }
  }
  bool closed = false;
  char buffer[64 * 1024];
  while (ok && !closed) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      if (reply.size() < ControlSocket::kMaxReplyBytes) reply.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      closed = true;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, LeftMs(deadline)) == 0) ok = false;
    } else {
      closed = true;  // reset: whatever came is the reply
    }
  }
  ::close(fd);
  return ControlReplyReceived(ok, reply, path, timeoutMs, "every user but its own", error);
}

}  // namespace platform
