// Test helper: a blocking TCP client on the loopback interface with time limits,
// ports for tests that need one before a server binds it, and a connection to a local
// socket, for tests that talk to a real server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace testing_support {

// A port from 20000-32000 (else one the system handed out) that was free a moment
// ago, and that anything may take before the caller binds it. Only for a port that
// must be known before the server under test starts (one stored in its database
// beforehand, a metrics address, which names a port to scrape and never 0);
// everything else listens on port 0 and reads the port bound.
uint16_t FreePort();

// A TCP port the system picked, held bound on every local address (IPv6 dual-stack,
// else IPv4) without listening for as long as this lives: nothing else can listen on
// it, and a connection to it is refused. Release() gives it up, for a test that needs
// a port number before its own bind (one the system handed out, not one guessed).
// Port() is 0 when no socket could be bound.
class ReservedPort {
 public:
  ReservedPort();
  ~ReservedPort() { Release(); }
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  uint16_t Port() const { return port_; }
  void Release();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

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

  // Connects to this IPv4 address instead of 127.0.0.1 (a server in another network
  // namespace, say).
  void SetServerAddress(std::string address) { server_ = std::move(address); }
  // Sets SO_RCVBUF before connecting (to make a non-reading client congest sooner).
  void SetReceiveBuffer(int bytes) { rcvbuf_ = bytes; }

  // Closes with a reset (SO_LINGER 0) instead of an orderly close.
  void Abort();
  void Close();

 private:
  int fd_ = -1;
  int rcvbuf_ = 0;
  std::string local_;
  std::string server_;  // IPv4; empty: loopback
};

}  // namespace testing_support
