// Test helper: a TCP forwarder on 127.0.0.1 standing between the server under test
// and the shared Firebird server, so a test can make the database unreachable (or
// hold a connection attempt) without touching the shared server.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace e2e {

// Thread rule: the public operations from one test thread; the forwarder's own
// threads (one acceptor, one per connection) end in the destructor.
class TcpForwarder {
 public:
  // Binds a free port on 127.0.0.1 without listening: connections are refused
  // (what a database server that is down looks like) until Listen().
  explicit TcpForwarder(uint16_t targetPort);
  ~TcpForwarder();
  TcpForwarder(const TcpForwarder&) = delete;
  TcpForwarder& operator=(const TcpForwarder&) = delete;

  bool Bound() const { return listenFd_ >= 0; }
  uint16_t Port() const { return port_; }

  // Starts accepting. Held connections are accepted but pass no byte until Release().
  bool Listen(bool hold);
  void Release();
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }
  // Waits until at least n connections have been accepted.
  bool WaitAccepted(int n, int timeoutMs) const;

 private:
  void AcceptLoop();
  void Pump(int client);

  uint16_t targetPort_;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd, signalled once at destruction
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  bool stopping_ = false;
  std::thread acceptor_;
  std::vector<std::thread> pumps_;
};

}  // namespace e2e
