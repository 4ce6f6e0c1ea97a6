// The command-line client's connection on BSD sockets.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/TcpClient.h"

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

bool TcpClient::Connect(const std::string& host, const std::string& port, const std::string& bind, std::string& error) {
  Close();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    error = "cannot resolve " + host + ": " + gai_strerror(rc);
    return false;
  }
  int fd = -1;
  int lastErrno = 0;
  // A failed address sets fd back to -1, which keeps the loop going; the first that connects ends
  // it. The message reports only the last recorded errno.
  for (addrinfo* a = list; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      lastErrno = errno;
      continue;
    }
    bool ok = true;
    if (!bind.empty()) {
      addrinfo bh{};
      // Looked up in the candidate's family, so an IPv4 bind address fails for an IPv6 candidate
      // and the loop moves on.
      bh.ai_family = a->ai_family;
      bh.ai_socktype = SOCK_STREAM;
      bh.ai_flags = AI_NUMERICHOST;
      addrinfo* local = nullptr;
      ok = getaddrinfo(bind.c_str(), "0", &bh, &local) == 0 && ::bind(fd, local->ai_addr, local->ai_addrlen) == 0;
      if (local != nullptr) freeaddrinfo(local);
    }
    if (!ok || ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      // Saved before close, which may overwrite errno.
      lastErrno = errno;
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(list);
  if (fd < 0) {
    error = "cannot connect to " + host + ":" + port + ": " + std::strerror(lastErrno);
    return false;
  }
  handle_ = fd;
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
