// The network between one simulated controller and the server under test: a
// forwarder on loopback that joins each connection to the server from the
// controller's own source address (the server knows a controller by its address), and
// that can be partitioned: no byte passes either way and nothing is closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace fleet {

// Thread rule: the owner calls every method; the forwarding runs on one thread of its
// own, joined by the destructor.
class StallingForwarder {
 public:
  // Listens on a port of 127.0.0.1 that the system picks and joins what connects
  // there to 127.0.0.1:serverPort, connecting from `sourceAddress` (a loopback address).
  StallingForwarder(std::string sourceAddress, uint16_t serverPort);
  ~StallingForwarder();
  StallingForwarder(const StallingForwarder&) = delete;
  StallingForwarder& operator=(const StallingForwarder&) = delete;

  bool Ok() const { return listenFd_ >= 0; }
  uint16_t Port() const { return port_; }
  const std::string& SourceAddress() const { return source_; }

  // The partition begins: the joined connections pass nothing more, ever, and keep
  // both ends open (the server's end stays open until the server itself closes it, as
  // when the controller's side of a half-open link has long given it up); a
  // connection made meanwhile is accepted but not joined to the server.
  void Partition();
  // The partition ends: the connections accepted during it are closed (the
  // controller tries again), new ones are joined again. The connections of before
  // stay as the partition left them.
  void Heal();

 private:
  void Run();

  std::string source_;
  uint16_t serverPort_;
  uint16_t port_ = 0;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd: a mode change or the end
  std::atomic<bool> partitioned_{false};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace fleet
