// Test helper: a TCP forwarder on loopback between a program and a server, so a test
// can take the server away from that program (and give it back) without stopping
// the server, which other tests share.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace testing_support {

// Thread rule: the owner calls everything; the forwarding runs on threads of its own,
// all joined by the destructor.
class TcpForwarder {
 public:
  enum class Mode {
    Forward,  // every connection is joined to the target
    Drop,     // every connection is accepted and closed at once, as by a server that dies
  };

  // Listens on 127.0.0.1 (a free port) and forwards to 127.0.0.1:targetPort.
  explicit TcpForwarder(uint16_t targetPort, Mode mode = Mode::Forward);
  ~TcpForwarder();
  TcpForwarder(const TcpForwarder&) = delete;
  TcpForwarder& operator=(const TcpForwarder&) = delete;

  uint16_t Port() const { return port_; }
  bool Listening() const { return listenFd_ >= 0; }
  // Applies to connections accepted from now on; Drop also cuts the joined ones.
  void SetMode(Mode mode);
  // Connections accepted so far, in either mode.
  uint64_t Accepted() const { return accepted_.load(); }

 private:
  void AcceptLoop();
  void Pump(int client, int server);
  void CutAll();

  uint16_t targetPort_;
  uint16_t port_ = 0;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd that ends the accept loop
  std::atomic<Mode> mode_;
  std::atomic<uint64_t> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> pumps_;  // guarded by mutex_
  std::vector<int> joined_;         // guarded by mutex_: descriptors of joined connections
};

}  // namespace testing_support
