// The command-line client's connection on BSD sockets.
#include "platform/TcpClient.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

namespace platform {

// Keeps one stream socket in handle_, where -1 means none. Connect has to succeed before SendAll
// or Receive can use it, and a second Connect drops the earlier connection first. Sending loops
// until the system has taken the whole text, while receiving waits in poll under a time limit and
// then reads once.
TcpClient::~TcpClient() { Close(); }

void TcpClient::Close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

namespace {

// 0 once the non-blocking connect of `fd` has ended (`err` = its result, 0 for
// connected); -1 when `deadline` passed first, -2 when `stopped` said so.
int WaitForConnect(int fd, const std::optional<std::chrono::steady_clock::time_point>& deadline, int sliceMs,
                   const std::function<bool()>& stopped, int& err) {
  for (;;) {
    if (stopped && stopped()) return -2;
    int waitMs = sliceMs;
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now())
              .count();
      if (left <= 0) return -1;
      waitMs = static_cast<int>(std::min<long long>(left, sliceMs));
    }
    pollfd p{fd, POLLOUT, 0};
    const int rc = ::poll(&p, 1, waitMs);
    if (rc < 0 && errno != EINTR) {
      err = errno;
      return 0;
    }
    if (rc <= 0) continue;  // the slice ended, or a signal came: ask again
    socklen_t length = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
    return 0;
  }
}

}  // namespace

bool TcpClient::Connect(const std::string& host, const std::string& port, const std::string& bind,
                        int timeoutMs, const std::function<bool()>& stopped, std::string& error) {
  Close();
  lastEnd_ = ConnectEnd::Failed;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeoutMs >= 0) deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    error = "cannot resolve " + host + ": " + gai_strerror(rc);
    return false;
  }
  const std::string where = "cannot connect to " + host + ":" + port + ": ";
  int fd = -1;
  int lastErrno = 0;
  int ended = 0;  // as WaitForConnect: -1 out of time, -2 stopped
  for (addrinfo* a = list; a != nullptr && fd < 0 && ended == 0; a = a->ai_next) {
    // Non-blocking while it connects, so that the wait is ours to bound and to end.
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      lastErrno = errno;
      continue;
    }
    bool ok = true;
    if (!bind.empty()) {
      addrinfo bh{};
      bh.ai_family = a->ai_family;
      bh.ai_socktype = SOCK_STREAM;
      bh.ai_flags = AI_NUMERICHOST;
      addrinfo* local = nullptr;
      ok = getaddrinfo(bind.c_str(), "0", &bh, &local) == 0 &&
           ::bind(fd, local->ai_addr, local->ai_addrlen) == 0;
      if (local != nullptr) freeaddrinfo(local);
    }
    int err = 0;
    if (!ok) {
      err = errno;
    } else if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS || err == EINTR)
        ended = WaitForConnect(fd, deadline, kConnectSliceMs, stopped, err);
    }
    if (ended == 0 && err == 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) err = errno;
    if (ended != 0 || err != 0) {
      lastErrno = err;
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(list);
  if (fd < 0) {
    lastEnd_ = ended == -1 ? ConnectEnd::NoAnswer : ended == -2 ? ConnectEnd::Stopped : ConnectEnd::Failed;
    error = where + (ended == -1   ? "no answer within " + (timeoutMs % 1000 == 0
                                                                ? std::to_string(timeoutMs / 1000) + " s"
                                                                : std::to_string(timeoutMs) + " ms")
                     : ended == -2 ? std::string("stopped")
                                   : std::string(std::strerror(lastErrno)));
    return false;
  }
  handle_ = fd;
  lastEnd_ = ConnectEnd::Connected;
  return true;
}

bool TcpClient::SendAll(std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    // A send may be partial: if 600 of 1000 bytes go, the next round offers 400. MSG_NOSIGNAL
    // turns a SIGPIPE into an error return.
    const ssize_t n = ::send(static_cast<int>(handle_), text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

long TcpClient::Receive(char* buf, size_t size, int waitMs, std::string& error) {
  pollfd p{static_cast<int>(handle_), POLLIN, 0};
  const int rc = ::poll(&p, 1, waitMs);
  if (rc < 0 && errno != EINTR) {
    error = std::strerror(errno);
    return kFailed;
  }
  if (rc <= 0) return kNothing;
  const ssize_t n = ::recv(static_cast<int>(handle_), buf, size, 0);
  if (n < 0 && errno == EINTR) return kNothing;
  if (n < 0) {
    error = std::strerror(errno);
    return kFailed;
  }
  return static_cast<long>(n);
}

}  // namespace platform
