// The partitionable forwarder: one poll loop over the listener and every link.
#include "StallingForwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace fleet {

namespace {

sockaddr_in LoopbackAddress(const std::string& address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

// Every byte, or false.
bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// One connection of the controller and, once joined, its connection to the server.
struct Link {
  int down = -1;      // the controller's connection, accepted here
  int up = -1;        // to the server, from the controller's address; -1 while held
  bool live = false;  // bytes pass; false for good once a partition has caught it
};

}  // namespace

StallingForwarder::StallingForwarder(std::string sourceAddress, uint16_t serverPort)
    : source_(std::move(sourceAddress)), serverPort_(serverPort) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return;
  sockaddr_in a = LoopbackAddress("127.0.0.1", 0);
  socklen_t length = sizeof a;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    CloseFd(listenFd_);
    return;
  }
  port_ = ntohs(a.sin_port);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    CloseFd(listenFd_);
    return;
  }
  thread_ = std::thread([this] { Run(); });
}

StallingForwarder::~StallingForwarder() {
  stopping_ = true;
  if (wakeFd_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  CloseFd(listenFd_);
  CloseFd(wakeFd_);
}

void StallingForwarder::Partition() {
  partitioned_ = true;
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

void StallingForwarder::Heal() {
  partitioned_ = false;
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

void StallingForwarder::Run() {
  std::vector<Link> links;
  std::vector<pollfd> fds;
  std::vector<char> buffer(64 * 1024);
  while (!stopping_) {
    const bool partitioned = partitioned_;
    for (Link& l : links) {
      if (partitioned) l.live = false;
      if (!partitioned && l.up < 0) CloseFd(l.down);  // held through the partition
    }
    std::erase_if(links, [](const Link& l) { return l.down < 0 && l.up < 0; });

    fds.clear();
    fds.push_back({wakeFd_, POLLIN, 0});
    fds.push_back({listenFd_, POLLIN, 0});
    for (const Link& l : links) {
      // A link caught by a partition is only watched for its ends closing; nothing is read.
      const short events = l.live ? static_cast<short>(POLLIN) : static_cast<short>(POLLRDHUP);
      fds.push_back({l.down, events, 0});
      fds.push_back({l.up, events, 0});  // -1 (held) is passed over by poll
    }
    if (::poll(fds.data(), fds.size(), 1000) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) {
      uint64_t count = 0;
      (void)!::read(wakeFd_, &count, sizeof count);
    }
    // The links first: their entries in fds follow the vector as it was at the poll.
    const size_t polled = links.size();
    for (size_t i = 0; i < polled; ++i) {
      Link& l = links[i];
      const short downEvents = fds[2 + 2 * i].revents;
      const short upEvents = fds[3 + 2 * i].revents;
      if (!l.live) {
        if (downEvents != 0) CloseFd(l.down);
        if (upEvents != 0) CloseFd(l.up);
        continue;
      }
      if (partitioned_) continue;  // caught between the poll and now
      bool ended = false;
      for (auto [from, to, events] :
           {std::tuple{l.down, l.up, downEvents}, std::tuple{l.up, l.down, upEvents}}) {
        if (ended || events == 0) continue;
        const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
        if (n <= 0 || !SendAll(to, buffer.data(), static_cast<size_t>(n))) ended = true;
      }
      if (ended) {
        CloseFd(l.down);
        CloseFd(l.up);
      }
    }
    if (fds[1].revents & POLLIN) {
      Link l;
      l.down = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (l.down < 0) continue;
      if (partitioned_) {
        links.push_back(l);  // held: no SYN would reach the server
        continue;
      }
      l.up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in from = LoopbackAddress(source_, 0);
      const sockaddr_in to = LoopbackAddress("127.0.0.1", serverPort_);
      if (l.up < 0 || ::bind(l.up, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
          ::connect(l.up, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        CloseFd(l.up);
        CloseFd(l.down);  // the server is down: so is the controller's connection
        continue;
      }
      l.live = true;
      links.push_back(l);
    }
  }
  for (Link& l : links) {
    CloseFd(l.down);
    CloseFd(l.up);
  }
}

}  // namespace fleet
