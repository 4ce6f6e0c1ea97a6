// Test helper: a blocking TCP client on the loopback interface with time limits,
// a way to find a free port, and a connection to a local socket, for tests that talk
// to a real server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace testing_support {

// A port that was free a moment ago (bound to port 0 and released).
uint16_t FreePort();

// True when the socket has something to read (or has ended) within timeoutMs.
bool WaitReadable(int fd, int timeoutMs);

// A blocking connection to the Unix stream socket at `path`; -1 with errno set when
// it fails. The caller closes the descriptor.
int ConnectUnix(const std::string& path);

// Thread rule: one thread at a time.
class LoopbackClient {
 public:
  LoopbackClient() = default;
  ~LoopbackClient();
  LoopbackClient(LoopbackClient&& other) noexcept;
  LoopbackClient& operator=(LoopbackClient&& other) noexcept;
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  // Connects to 127.0.0.1:port (::1 when the local address is IPv6), retrying until
  // timeoutMs has passed.
  bool Connect(uint16_t port, int timeoutMs = 5000);
  bool Connected() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

  // Sends every byte (blocking); false when the connection failed.
  bool Send(std::string_view bytes);

  // Waits up to timeoutMs for bytes and appends what arrived to `out` (at most
  // maxBytes). Returns the number appended; 0 on timeout; -1 when the server has
  // closed the connection or it failed.
  long ReceiveSome(std::string& out, int timeoutMs, size_t maxBytes = 65536);

  // Reads into `buffer` until it holds `needle`, or timeoutMs passes; true if found.
  bool ReceiveUntil(std::string& buffer, std::string_view needle, int timeoutMs);

  // True when the server has closed the connection within timeoutMs (reads and
  // discards whatever still arrives).
  bool WaitClosed(int timeoutMs);

  // Binds the connection to this local address ("127.0.0.2", "::1") before
  // connecting, so tests can be a client from another loopback address.
  void SetLocalAddress(std::string address) { local_ = std::move(address); }

  // Sets SO_RCVBUF before connecting (to make a non-reading client congest sooner).
  void SetReceiveBuffer(int bytes) { rcvbuf_ = bytes; }

  // Closes with a reset (SO_LINGER 0) instead of an orderly close.
  void Abort();
  void Close();

 private:
  int fd_ = -1;
  int rcvbuf_ = 0;
  std::string local_;
};

}  // namespace testing_support
