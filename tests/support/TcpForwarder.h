// Test helper: a TCP forwarder on 127.0.0.1 between a program and a server (the
// service under test, the shared Firebird server), so a test can take the server away
// from that program, refuse or hold its connections, and give the server back,
// without touching the server, which other tests share.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace testing_support {

// Thread rule: the owner calls everything; the forwarding runs on threads of its own
// (one acceptor, one per connection), all joined by the destructor.
class TcpForwarder {
 public:
  enum class Mode {
    Forward,  // every connection is joined to the target
    Drop,     // every connection is accepted and closed at once, as by a server that dies
    Hold,     // connections are accepted but pass no byte until the mode changes
  };
  enum class Start {
    Listening,  // accepts at once
    Refusing,   // bound but not listening: connections are refused (a server that is down) until Listen()
  };

  // Binds a free port on 127.0.0.1 and forwards to 127.0.0.1:targetPort.
  explicit TcpForwarder(uint16_t targetPort, Mode mode = Mode::Forward, Start start = Start::Listening);
  ~TcpForwarder();
  TcpForwarder(const TcpForwarder&) = delete;
  TcpForwarder& operator=(const TcpForwarder&) = delete;

  uint16_t Port() const { return port_; }
  bool Bound() const { return listenFd_ >= 0; }
  bool Listening() const { return acceptor_.joinable(); }
  // Starts accepting; false if not bound or already listening.
  bool Listen();
  // Applies to connections accepted from now on and to held ones; Drop also cuts the
  // joined ones.
  void SetMode(Mode mode);
  // Connections accepted so far, in any mode.
  uint64_t Accepted() const { return accepted_.load(); }
  // Waits until at least n connections have been accepted.
  bool WaitAccepted(uint64_t n, int timeoutMs) const;

 private:
  void AcceptLoop();
  void Pump(int client);
  void CutAll();

  uint16_t targetPort_;
  uint16_t port_ = 0;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd, signalled once at destruction: ends the acceptor and the pumps
  std::atomic<uint64_t> accepted_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable modeChanged_;
  Mode mode_;                       // guarded by mutex_
  bool stopping_ = false;           // guarded by mutex_
  std::vector<std::thread> pumps_;  // guarded by mutex_
  std::vector<int> joined_;         // guarded by mutex_: descriptors of joined connections
};

}  // namespace testing_support
