// The command-line client's connection on Winsock 2.
#include "platform/TcpClient.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

namespace platform {
namespace {

// Winsock's own text of its error code.
std::string WinsockErrorText(int code) {
  wchar_t* text = nullptr;
  // The system allocates the buffer and stores its address in `text`, hence the cast. When it has
  // no text for the code, `n` is 0, the loop below does not run and the generic wording is used.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  for (DWORD i = 0; i < n; ++i) {
    // System messages end in a line break; the text is cut at the first one so that it fits inside
    // a longer line. UTF-16 units outside ASCII become '?'.
    if (text[i] == L'\r' || text[i] == L'\n') break;
    out += text[i] < 128 ? static_cast<char>(text[i]) : '?';
  }
  if (text != nullptr) ::LocalFree(text);
  return (out.empty() ? std::string("Winsock error") : out) + " (Winsock error " + std::to_string(code) + ")";
}

// Winsock is started once for the process and left started.
bool StartWinsock(std::string& error) {
  static std::once_flag once;
  // Kept across calls: a failed start is not tried again, and every later call reports the same
  // code.
  static int rc = 0;
  std::call_once(once, [] {
    WSADATA data{};
    // WSAStartup returns its error code directly; WSAGetLastError cannot be relied on before
    // Winsock has started.
    rc = ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (rc != 0) error = "cannot start Winsock: " + WinsockErrorText(rc);
  return rc == 0;
}

SOCKET Sock(intptr_t handle) { return static_cast<SOCKET>(handle); }

}  // namespace

TcpClient::~TcpClient() { Close(); }

void TcpClient::Close() {
  // -1 marks "no connection", so closing twice does nothing the second time; Connect and the
  // destructor both rely on that.
  if (handle_ != -1) ::closesocket(Sock(handle_));
  handle_ = -1;
}

namespace {

// 0 once the non-blocking connect of `s` has ended (`err` = its result, 0 for
// connected); -1 when `deadline` passed first, -2 when `stopped` said so. select()
// rather than WSAPoll: WSAPoll of older Windows never reports a connect that failed.
int WaitForConnect(SOCKET s, const std::optional<std::chrono::steady_clock::time_point>& deadline,
                   int sliceMs, const std::function<bool()>& stopped, int& err) {
  for (;;) {
    // Asked before every slice, so a stop is noticed within about `sliceMs`, and it wins over a
    // deadline that passed in the same round. An empty function is not called.
    if (stopped && stopped()) return -2;
    long long waitMs = sliceMs;
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now())
              .count();
      if (left <= 0) return -1;
      // The last slice is cut to what is left: with 250 ms to go and slices of 100 ms, the waits
      // are about 100, 100 and 50 ms.
      waitMs = std::min<long long>(left, sliceMs);
    }
    // select() overwrites the sets with its answer, so they are filled anew in each round.
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    // Winsock reports a successful connect as writable but a failed one in the exception set, so
    // both must be watched.
    FD_SET(s, &failed);
    timeval tv{};
    tv.tv_sec = static_cast<long>(waitMs / 1000);
    tv.tv_usec = static_cast<long>(waitMs % 1000) * 1000;
    const int rc = ::select(0, nullptr, &writable, &failed, &tv);
    // A failing select() also counts as the end of the connect, with its own error as the result.
    if (rc == SOCKET_ERROR) {
      err = ::WSAGetLastError();
      return 0;
    }
    if (rc == 0) continue;
    int result = 0;
    int length = sizeof result;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&result), &length) != 0) {
      result = ::WSAGetLastError();
    }
    // A socket in the exception set has failed even if SO_ERROR reads 0. Some error must then be
    // reported, since 0 would mean connected to the caller.
    err = FD_ISSET(s, &failed) && result == 0 ? WSAECONNREFUSED : result;
    return 0;
  }
}

}  // namespace

bool TcpClient::Connect(const std::string& host, const std::string& port, const std::string& bind,
                        int timeoutMs, const std::function<bool()>& stopped, std::string& error) {
  Close();
  // Set first, so that the early returns below leave Failed behind.
  lastEnd_ = ConnectEnd::Failed;
  if (!StartWinsock(error)) return false;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // One deadline for the whole call: it starts before the name is resolved and is shared by all
  // addresses, not renewed for each. A negative timeout leaves it empty, which means no limit.
  if (timeoutMs >= 0) deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    error = "cannot resolve " + host + ": " + WinsockErrorText(rc);
    return false;
  }
  SOCKET s = INVALID_SOCKET;
  int lastError = 0;
  int ended = 0;  // as WaitForConnect: -1 out of time, -2 stopped
  // The addresses are tried in the resolver's order until one connects. An ordinary error moves on
  // to the next address; running out of time or a stop ends the search.
  for (addrinfo* a = list; a != nullptr && s == INVALID_SOCKET && ended == 0; a = a->ai_next) {
    // Not inheritable: a child process holding a copy would keep the connection open after
    // Close().
    s = ::WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      lastError = ::WSAGetLastError();
      continue;
    }
    bool ok = true;
    if (!bind.empty()) {
      addrinfo bh{};
      bh.ai_family = a->ai_family;
      bh.ai_socktype = SOCK_STREAM;
      // The local address must be numeric, no name is looked up for it, and it must be of the
      // candidate's family: an IPv4 `bind` makes an IPv6 candidate fail and the loop goes on. Port
      // "0" lets the system choose one.
      bh.ai_flags = AI_NUMERICHOST;
      addrinfo* local = nullptr;
      ok = ::getaddrinfo(bind.c_str(), "0", &bh, &local) == 0 &&
           ::bind(s, local->ai_addr, static_cast<int>(local->ai_addrlen)) == 0;
      if (local != nullptr) ::freeaddrinfo(local);
    }
    // Non-blocking while it connects, so that the wait is ours to bound and to end.
    u_long nonBlocking = 1;
    int err = 0;
    if (!ok || ::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
      err = ::WSAGetLastError();
    } else if (::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
      err = ::WSAGetLastError();
      // WSAEWOULDBLOCK is the normal answer here: the connect is under way. The wait replaces
      // `err` with the final result, except when it ends by deadline or stop; then `ended`
      // decides.
      if (err == WSAEWOULDBLOCK) ended = WaitForConnect(s, deadline, kConnectSliceMs, stopped, err);
    }
    // Back to blocking mode, which SendAll needs: on a non-blocking socket a full send buffer
    // would make send() fail instead of wait.
    nonBlocking = 0;
    if (ended == 0 && err == 0 && ::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) err = ::WSAGetLastError();
    if (ended != 0 || err != 0) {
      lastError = err;
      ::closesocket(s);
      s = INVALID_SOCKET;
    }
  }
  ::freeaddrinfo(list);
  if (s == INVALID_SOCKET) {
    const std::string where = "cannot connect to " + host + ":" + port + ": ";
    lastEnd_ = ended == -1 ? ConnectEnd::NoAnswer : ended == -2 ? ConnectEnd::Stopped : ConnectEnd::Failed;
    // Whole seconds are shown as seconds, others as milliseconds: 5000 gives "5 s", 1500 gives
    // "1500 ms".
    error = where + (ended == -1   ? "no answer within " + (timeoutMs % 1000 == 0
                                                                ? std::to_string(timeoutMs / 1000) + " s"
                                                                : std::to_string(timeoutMs) + " ms")
                     : ended == -2 ? std::string("stopped")
                                   : WinsockErrorText(lastError));
    return false;
  }
  // From here on the object owns the socket, and Close() ends it.
  handle_ = static_cast<intptr_t>(s);
  lastEnd_ = ConnectEnd::Connected;
  return true;
}

bool TcpClient::SendAll(std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    // send() takes an int length, so a larger text goes out in pieces of at most 1 GiB.
    const size_t chunk = std::min<size_t>(text.size() - done, 1u << 30);
    const int n = ::send(Sock(handle_), text.data() + done, static_cast<int>(chunk), 0);
    // Part of the text may already have been sent by now, so sending it all again on this
    // connection could repeat bytes.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

long TcpClient::Receive(char* buf, size_t size, int waitMs, std::string& error) {
  WSAPOLLFD p{};
  p.fd = Sock(handle_);
  p.events = POLLRDNORM;
  const int rc = ::WSAPoll(&p, 1, waitMs);
  if (rc == SOCKET_ERROR) {
    error = WinsockErrorText(::WSAGetLastError());
    return kFailed;
  }
  if (rc == 0) return kNothing;
  // A hang-up or a socket error also ends the poll; recv() then tells which it was.
  const int n = ::recv(Sock(handle_), buf, static_cast<int>(std::min<size_t>(size, 1u << 30)), 0);
  if (n == SOCKET_ERROR) {
    error = WinsockErrorText(::WSAGetLastError());
    return kFailed;
  }
  // The number of bytes read, which may be less than `size`; 0 when the peer has closed its side.
  return n;
}

}  // namespace platform
