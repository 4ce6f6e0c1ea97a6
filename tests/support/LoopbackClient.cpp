// Blocking loopback client for tests.
#include "LoopbackClient.h"

#ifdef _WIN32
// afunix.h uses the types of winsock2.h, which must come first.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <afunix.h>
#include <process.h>
// clang-format on
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

#ifdef _WIN32
// Winsock under the few POSIX names this file uses; started once for the process.
constexpr int SOCK_CLOEXEC = 0;
constexpr int MSG_NOSIGNAL = 0;
using ssize_t = long;
// A static object, so Winsock is started before any function of this file can be called from
// main(); socket calls fail until WSAStartup has run.
struct WinsockStarted {
  WinsockStarted() {
    WSADATA data{};
    WSAStartup(MAKEWORD(2, 2), &data);
  }
} winsockStarted;
int CloseSocket(int fd) { return ::closesocket(static_cast<SOCKET>(fd)); }
int OpenSocket(int family, int type, int protocol) {
  const SOCKET s = ::socket(family, type, protocol);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
int PollOne(pollfd& p, int timeoutMs) { return ::WSAPoll(&p, 1, timeoutMs); }
int ProcessId() { return ::_getpid(); }
// Winsock reports its errors through WSAGetLastError() and not errno, so there is no EINTR to look
// for.
bool Interrupted() { return false; }
#else
int CloseSocket(int fd) { return ::close(fd); }
int OpenSocket(int family, int type, int protocol) { return ::socket(family, type, protocol); }
int PollOne(pollfd& p, int timeoutMs) { return ::poll(&p, 1, timeoutMs); }
int ProcessId() { return static_cast<int>(::getpid()); }
bool Interrupted() { return errno == EINTR; }
#endif

// setsockopt with an option value of any type (Winsock takes it as const char*).
template <typename T>
int SetOption(int fd, int level, int name, const T& value) {
  return ::setsockopt(fd, level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

// duration_cast drops fractions, so 0 means less than a millisecond left as well as passed: 0.7 ms
// gives 0. Callers take 0 as time up, and the result is never negative, which poll() would read as
// no limit.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

// A port that is free now and outside the kernel's ephemeral range (32768-60999 by
// default), so that the outgoing connections of tests running beside this one (some
// open thousands) cannot take it between this call and the server's bind. When other
// work holds that whole range, one the system hands out (from the ephemeral range).
uint16_t FreePort() {
  static std::atomic<uint32_t> counter{0};
  // Process id, clock and a counter go into the seed, so that test processes started together and
  // repeated calls in one process try different ports.
  std::mt19937 rng(static_cast<uint32_t>(ProcessId()) * 2654435761u ^
                   static_cast<uint32_t>(Clock::now().time_since_epoch().count()) ^ (counter++ << 16));
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto candidate = static_cast<uint16_t>(pick(rng));
    const int fd = OpenSocket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    int off = 0;
    SetOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, off);  // like the server's listener
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(candidate);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    CloseSocket(fd);
    if (free) return candidate;
  }
  // The port is read before picked is destroyed, and its destructor closes the socket, so the
  // caller gets a number that is no longer held.
  ReservedPort picked;
  return picked.Port();
}

ReservedPort::ReservedPort() {
  // IPv6 comes first because one dual-stack socket covers both families; IPv4 is tried only when
  // that socket cannot be made, bound or read back.
  for (const int family : {AF_INET6, AF_INET}) {
    const int fd = OpenSocket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    sockaddr_storage addr{};
    socklen_t length = 0;
    if (family == AF_INET6) {
      int off = 0;
      SetOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, off);  // holds the IPv4 port too
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_any;
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_ANY);
      length = sizeof *a;
    }
    // The port in addr is still 0, which makes bind() choose a free one; getsockname() then
    // overwrites addr with the address that holds the chosen number.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
      fd_ = fd;
      port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                       : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
      return;
    }
    CloseSocket(fd);
  }
}

// port_ is kept, so Port() still gives the number afterwards. With fd_ at -1 a second call, or the
// destructor after it, closes nothing.
void ReservedPort::Release() {
  if (fd_ >= 0) CloseSocket(fd_);
  fd_ = -1;
}

LoopbackClient::~LoopbackClient() { Close(); }

LoopbackClient::LoopbackClient(LoopbackClient&& other) noexcept
    : fd_(other.fd_), rcvbuf_(other.rcvbuf_), local_(std::move(other.local_)) {
  // Without this both objects would own the descriptor, and the destructor of other would close
  // the connection just moved.
  other.fd_ = -1;
}

LoopbackClient& LoopbackClient::operator=(LoopbackClient&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    rcvbuf_ = other.rcvbuf_;
    local_ = std::move(other.local_);
    other.fd_ = -1;
  }
  return *this;
}

bool LoopbackClient::Connect(uint16_t port, int timeoutMs) {
  Close();
  // The server's and the client's address, of one family.
  sockaddr_storage server{};
  sockaddr_storage local{};
  socklen_t length = sizeof(sockaddr_in);
  in6_addr local6{};
  // The local address alone decides the family: only one that parses as IPv6 leads to ::1,
  // anything else goes the IPv4 way.
  if (!local_.empty() && ::inet_pton(AF_INET6, local_.c_str(), &local6) == 1) {
    length = sizeof(sockaddr_in6);
    auto& s6 = reinterpret_cast<sockaddr_in6&>(server);
    s6.sin6_family = AF_INET6;
    s6.sin6_addr = in6addr_loopback;
    s6.sin6_port = htons(port);
    auto& l6 = reinterpret_cast<sockaddr_in6&>(local);
    l6.sin6_family = AF_INET6;
    l6.sin6_addr = local6;
  } else {
    auto& s4 = reinterpret_cast<sockaddr_in&>(server);
    s4.sin_family = AF_INET;
    s4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!server_.empty() && ::inet_pton(AF_INET, server_.c_str(), &s4.sin_addr) != 1) return false;
    s4.sin_port = htons(port);
    auto& l4 = reinterpret_cast<sockaddr_in&>(local);
    l4.sin_family = AF_INET;
    if (!local_.empty() && ::inet_pton(AF_INET, local_.c_str(), &l4.sin_addr) != 1) return false;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Every attempt gets a new socket, because POSIX leaves the state of a socket unspecified
    // after a failed connect().
    fd_ = OpenSocket(server.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    // Has to come before connect(), as TCP settles the window scale in the handshake.
    if (rcvbuf_ > 0) SetOption(fd_, SOL_SOCKET, SO_RCVBUF, rcvbuf_);
    if (!local_.empty() && ::bind(fd_, reinterpret_cast<sockaddr*>(&local), length) != 0) {
      Close();
      return false;
    }
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&server), length) == 0) {
      const int on = 1;  // every Send() leaves as its own segment
      SetOption(fd_, IPPROTO_TCP, TCP_NODELAY, on);
      return true;
    }
    Close();
    // Checked after the attempt, so even a timeout of 0 tries once.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool LoopbackClient::Send(std::string_view bytes) {
  size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    // send() may take only part: with 10 bytes and 4 taken, done is 4 and the next round sends the
    // other 6.
    const ssize_t n = ::send(fd_, bytes.data() + done, static_cast<int>(bytes.size() - done), MSG_NOSIGNAL);
    if (n < 0 && Interrupted()) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return fd_ >= 0;
}

long LoopbackClient::ReceiveSome(std::string& out, int timeoutMs, size_t maxBytes) {
  if (fd_ < 0) return -1;
  pollfd p{};
  p.fd = fd_;
  p.events = POLLIN;
  const int rc = PollOne(p, timeoutMs);
  if (rc == 0) return 0;
  // An interrupted wait counts as a timeout that brought nothing, so callers with a deadline go
  // round again.
  if (rc < 0) return Interrupted() ? 0 : -1;
  const size_t old = out.size();
  // Room for maxBytes is added first and cut back after recv(): 10 bytes held and 5 received end
  // at 15, and a failure leaves the old 10.
  out.resize(old + maxBytes);
  const ssize_t n = ::recv(fd_, out.data() + old, static_cast<int>(maxBytes), 0);
  out.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
  if (n > 0) return static_cast<long>(n);
  return -1;
}

bool LoopbackClient::ReceiveUntil(std::string& buffer, std::string_view needle, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // The whole buffer is searched each time, so text left from an earlier read counts and a needle
  // split over two reads is found.
  while (buffer.find(needle) == std::string::npos) {
    const int left = RemainingMs(deadline);
    if (left == 0) return false;
    if (ReceiveSome(buffer, left) < 0) return buffer.find(needle) != std::string::npos;
  }
  return true;
}

bool LoopbackClient::WaitClosed(int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string sink;
  for (;;) {
    sink.clear();
    // Reads before looking at the deadline, so a timeout of 0 still polls once. An unconnected
    // client gives -1 too and counts as closed.
    const long n = ReceiveSome(sink, RemainingMs(deadline));
    if (n < 0) return true;
    if (RemainingMs(deadline) == 0) return false;
  }
}

void LoopbackClient::Abort() {
  if (fd_ < 0) return;
  // On, with zero seconds: the close that follows discards unsent data, so the option must be set
  // before Close().
  linger l{1, 0};
  SetOption(fd_, SOL_SOCKET, SO_LINGER, l);
  Close();
}

void LoopbackClient::Close() {
  if (fd_ >= 0) CloseSocket(fd_);
  fd_ = -1;
}

bool WaitReadable(int fd, int timeoutMs) {
  pollfd p{};
  p.fd = fd;
  p.events = POLLIN;
  return PollOne(p, timeoutMs) > 0;
}

int ConnectUnix(const std::string& path) {
  const int fd = OpenSocket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // close() may change errno, and the caller is to see the reason connect() failed.
    const int err = errno;
    CloseSocket(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace testing_support
