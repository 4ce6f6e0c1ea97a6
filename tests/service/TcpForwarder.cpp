// Loopback TCP forwarder for tests.
#include "TcpForwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace testing_support {

// If any setup step fails, listenFd_ goes back to -1, port_ stays 0 and no accept thread starts,
// which Listening() shows; the destructor copes with that state.
TcpForwarder::TcpForwarder(uint16_t targetPort, Mode mode) : targetPort_(targetPort), mode_(mode) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is zero, so bind picks a free one and getsockname writes it back into addr
  // for port_.
  if (listenFd_ < 0 || wakeFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TcpForwarder::~TcpForwarder() {
  stopping_ = true;
  if (wakeFd_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
  // The accept thread ends first, so no new pump or descriptor can appear once CutAll and the swap
  // below have run.
  if (acceptor_.joinable()) acceptor_.join();
  CutAll();
  // Each pump locks mutex_ as it ends, so joining while holding it would deadlock; the threads are
  // moved out first.
  std::vector<std::thread> pumps;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    pumps.swap(pumps_);
  }
  for (auto& t : pumps) t.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void TcpForwarder::SetMode(Mode mode) {
  mode_ = mode;
  if (mode == Mode::Drop) CutAll();
}

void TcpForwarder::CutAll() {
  std::lock_guard<std::mutex> guard(mutex_);
  for (const int fd : joined_) ::shutdown(fd, SHUT_RDWR);  // the pumps see the end and close
}

void TcpForwarder::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // An interrupted poll leaves both revents at zero, so the loop simply polls again.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (stopping_ || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++accepted_;
    if (mode_ == Mode::Drop) {
      ::close(client);
      continue;
    }
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(targetPort_);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (server >= 0) ::close(server);
      ::close(client);
      continue;
    }
    // The new pump needs this lock to deregister, so it cannot remove its descriptors before both
    // are listed.
    std::lock_guard<std::mutex> guard(mutex_);
    joined_.push_back(client);
    joined_.push_back(server);
    pumps_.emplace_back([this, client, server] { Pump(client, server); });
  }
}

// Copies both ways until either side ends, then closes both.
void TcpForwarder::Pump(int client, int server) {
  char buf[16384];
  bool open = true;
  while (open) {
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    // The 200 ms timeout lets an idle pump notice stopping_.
    if (::poll(fds, 2, 200) < 0 && errno != EINTR) break;
    if (stopping_) break;
    for (int i = 0; i < 2 && open; ++i) {
      // Hang-ups and errors also go to recv, whose result of 0 or -1 ends the pump.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) {
        open = false;
        break;
      }
      const int to = i == 0 ? server : client;
      // send may take only part: with n = 16384 and 10000 sent, the next pass sends 6384 from
      // offset 10000. MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
      for (ssize_t done = 0; done < n && open;) {
        const ssize_t w = ::send(to, buf + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
        if (w <= 0) open = false;
        done += w > 0 ? w : 0;
      }
    }
  }
  // Held through both closes, so CutAll never shuts down a descriptor number that has been closed
  // and reused.
  std::lock_guard<std::mutex> guard(mutex_);
  joined_.erase(std::remove_if(joined_.begin(), joined_.end(), [&](int fd) { return fd == client || fd == server; }),
                joined_.end());
  ::close(client);
  ::close(server);
}

}  // namespace testing_support
