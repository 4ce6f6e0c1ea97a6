// The TCP server's logic that is the same on every system: whole-message output
// buffers, reads bounded per event, the admission checks and their refusal log, the
// write opportunities of a turn, and connections freed only at the safe points of
// Poll(). The readiness loop itself is the system half (ServerSocketPosix.cpp on
// Linux, win/ServerSocketWin.cpp on Windows).
#include "platform/ServerSocket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/Log.h"
#include "platform/SocketApi.h"
#include "platform/SystemError.h"
#include "platform/Tick.h"

namespace platform {
namespace {

using sockets::kReadStep;
// Output capacity kept after draining: about two batch messages, so that a client
// that once fell behind does not keep a larger buffer for the rest of its connection.
constexpr size_t kKeepCapacity = 8 * 1024;

}  // namespace

// ---- addresses, the same on both systems ----

socklen_t sockets::WildcardAddress(int family, uint16_t port, sockaddr_storage& addr) {
  addr = {};
  if (family == AF_INET6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(addr);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_any;
    in6.sin6_port = htons(port);
    return sizeof in6;
  }
  auto& in4 = reinterpret_cast<sockaddr_in&>(addr);
  in4.sin_family = AF_INET;
  in4.sin_addr.s_addr = htonl(INADDR_ANY);
  in4.sin_port = htons(port);
  return sizeof in4;
}

uint16_t sockets::PortOf(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  return 0;
}

// ---- ServerClientConnection ----

ServerClientConnection::~ServerClientConnection() {
  // Closing waits for the destructor, so the descriptor number, which is the key in connections_,
  // cannot be given to another socket while this object is registered.
  if (fd_ >= 0) sockets::CloseSocket(fd_);
}

int ServerClientConnection::SendText(std::string_view text) {
  if (closing_) return -1;
  if (text.empty()) return 0;
  if (PendingOutput() + text.size() > server_.hardOutputLimit_) {
    LogWarning("closing client connection " + std::to_string(fd_) + ": it has stopped reading (" +
               std::to_string(PendingOutput()) + " bytes unsent)");
    StartClose(SocketErrorKind::Send, 0);
    return -1;
  }
  size_t sent = 0;
  if (PendingOutput() == 0) {
    while (sent < text.size()) {
      int err = 0;
      const long n = sockets::SendSome(fd_, text.data() + sent, text.size() - sent, err);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        server_.bytesSent_ += static_cast<uint64_t>(n);
      } else if (n == 0) {
        break;
      } else {
        StartClose(SocketErrorKind::Send, err);
        return -1;
      }
    }
  }
  if (sent < text.size()) {
    out_.append(text.substr(sent));
    server_.unsentOutput_ += text.size() - sent;
    WantWritable(true);
    if (server_.unsentOutput_ > server_.outputHardLine_) {
      server_.ShedOutput();
      if (closing_) return -1;  // this one held the most
    }
  }
  return static_cast<int>(std::min<size_t>(text.size(), INT32_MAX));
}

bool ServerClientConnection::Flush() {
  const size_t before = PendingOutput();
  while (PendingOutput() > 0) {
    int err = 0;
    const long n = sockets::SendSome(fd_, out_.data() + outHead_, PendingOutput(), err);
    if (n > 0) {
      outHead_ += static_cast<size_t>(n);
      server_.bytesSent_ += static_cast<uint64_t>(n);
    } else if (n == 0) {
      break;
    } else {
      server_.OutputTaken(before - PendingOutput());
      StartClose(SocketErrorKind::Send, err);
      return false;
    }
  }
  server_.OutputTaken(before - PendingOutput());
  if (PendingOutput() == 0) {
    out_.clear();
    outHead_ = 0;
    if (out_.capacity() > kKeepCapacity) std::string().swap(out_);
  } else if (outHead_ > out_.size() / 2) {
    out_.erase(0, outHead_);
    outHead_ = 0;
  }
  return true;
}

// Raises OnClientWrite even when Flush left output behind; only a closing connection gets no
// opportunity.
void ServerClientConnection::Write() {
  if (closing_ || !Flush()) return;
  server_.events_.OnClientWrite(server_, *this);
}

void ServerClientConnection::ScheduleWrite() {
  if (closing_ || writeScheduled_) return;
  server_.scheduled_.push_back(this);
  writeScheduled_ = true;
}

bool ServerClientConnection::OutputCongested() const {
  const size_t pending = PendingOutput();
  return pending > server_.congestionBound_ || (pending > 0 && server_.unsentOutput_ > server_.outputBudget_);
}

// Returns the number of bytes appended, which may be more than zero even though the connection has
// started to close.
size_t ServerClientConnection::ReceiveText(std::string& out) {
  // Through the server's scratch buffer, so that `out` grows only by what arrived
  // (growing it by a whole step first would clear 64 KiB per read).
  char* scratch = server_.readScratch_.get();
  size_t total = 0;
  while (!closing_ && total < ServerSocket::kReadLimitPerEvent) {
    const size_t step = std::min(kReadStep, ServerSocket::kReadLimitPerEvent - total);
    int err = 0;
    const long n = sockets::ReceiveSome(fd_, scratch, step, err);
    if (n > 0) {
      out.append(scratch, static_cast<size_t>(n));
      total += static_cast<size_t>(n);
      server_.bytesReceived_ += static_cast<uint64_t>(n);
      // A short read took all there was; readiness is level-triggered, so whatever
      // arrives meanwhile raises another event. Saves a recv that would only fail.
      if (static_cast<size_t>(n) < step) break;
    } else if (n == 0) {
      StartClose(SocketErrorKind::Receive, 0);  // the peer has closed its side
    } else if (err == 0) {
      // A negative result without an error code means there is nothing to read now; zero, unlike
      // in SendSome, means the peer has closed.
      break;
    } else {
      StartClose(SocketErrorKind::Receive, err);
    }
  }
  return total;
}

void ServerClientConnection::Close() { StartClose(SocketErrorKind::General, 0); }

std::string ServerClientConnection::PeerText() const {
  return peerKnown_ ? PeerAddressText(peer_) : "an unknown address";
}

std::string ServerClientConnection::PeerEndpointText() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  char text[INET6_ADDRSTRLEN] = {};
  std::string endpoint;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    uint16_t port = 0;
    if (addr.ss_family == AF_INET) {
      const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
      port = ntohs(a.sin_port);
      if (::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text) != nullptr) endpoint = text;
    } else if (addr.ss_family == AF_INET6) {
      const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
      port = ntohs(a.sin6_port);
      if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
        if (::inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], text, sizeof text) != nullptr) endpoint = text;
      } else if (::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text) != nullptr) {
        endpoint.append(1, '[').append(text).append(1, ']');
      }
    }
    if (!endpoint.empty()) {
      endpoint.append(1, ':');
      endpoint.append(std::to_string(port));
      return endpoint;
    }
  }
  return PeerText();
}

void ServerClientConnection::StartClose(SocketErrorKind kind, int err) {
  if (closing_) return;
  closing_ = true;
  hasError_ = err != 0;
  errorKind_ = kind;
  errorCode_ = err;
  server_.Unwatch(*this);
  const size_t dropped = PendingOutput();
  std::string().swap(out_);
  outHead_ = 0;
  server_.OutputTaken(dropped);
  server_.MarkClosing(*this);
}

// ---- ServerSocket ----

void ServerSocket::SetMaxConnections(size_t count) { maxConnections_ = std::max<size_t>(count, 1); }

size_t ServerSocket::MaxConnections() const { return std::min(maxConnections_, descriptorBound_); }

void ServerSocket::SetOutputBudget(size_t bytes) {
  outputBudget_ = std::clamp<size_t>(bytes, 1, SIZE_MAX / 2);
  outputHardLine_ = outputBudget_ + outputBudget_ / 4;
}

void ServerSocket::ShedOutput() {
  while (unsentOutput_ > outputHardLine_) {
    ServerClientConnection* largest = nullptr;
    for (const auto& [fd, c] : connections_) {
      (void)fd;
      if (!c->closing_ && (largest == nullptr || c->PendingOutput() > largest->PendingOutput())) largest = c;
    }
    if (largest == nullptr || largest->PendingOutput() == 0) return;
    if (!shedding_) {
      // One line per episode, and at most one per interval however often the sum
      // goes back and forth over the line; what was not said is counted in the next.
      shedding_ = true;
      shedInEpisode_ = 0;
      const uint32_t now = GetTickCount();
      shedLogged_ = !shedEverLogged_ || now - shedLoggedAt_ >= kRefusalLogIntervalMs;
      if (shedLogged_) {
        std::string line = "unsent output of all client connections (" + std::to_string(unsentOutput_) +
                           " bytes) passed " + std::to_string(outputHardLine_) +
                           " bytes: closing the connections that hold the most, first client connection " +
                           std::to_string(largest->fd_) + " from " + largest->PeerText() + " (" +
                           std::to_string(largest->PendingOutput()) + " bytes unsent)";
        if (shedUnlogged_ > 0)
          line += "; " + std::to_string(shedUnlogged_) + " closed so since the last report";
        LogWarning(line);
        shedUnlogged_ = 0;
        shedLoggedAt_ = now;
        shedEverLogged_ = true;
      }
    }
    ++shedInEpisode_;
    ++budgetClosures_;
    if (!shedLogged_) ++shedUnlogged_;
    largest->StartClose(SocketErrorKind::Send, 0);  // its output no longer counts
  }
}

void ServerSocket::OutputTaken(size_t bytes) {
  unsentOutput_ -= bytes;
  if (shedding_ && unsentOutput_ <= outputBudget_) {
    if (shedLogged_) {
      LogInfo("unsent output of all client connections is back under " + std::to_string(outputBudget_) +
              " bytes; " + std::to_string(shedInEpisode_) + " connection(s) closed");
    }
    shedding_ = false;
  }
}

void ServerSocket::RunScheduledWrites() {
  if (!running_.empty()) return;  // called from one of the opportunities being run
  // What the write handlers schedule now is due at the end of the next turn.
  running_.swap(scheduled_);
  // ReapClosed takes connections out of scheduled_ but not out of running_, so it must not run
  // during this loop.
  for (ServerClientConnection* c : running_) {
    // Cleared before Write so that the handler can schedule the connection again for the next
    // turn.
    c->writeScheduled_ = false;
    c->Write();  // nothing for a closing connection
  }
  running_.clear();
}

void ServerSocket::Admit(int fd, const PeerAddress& address, bool known) {
  if (allowList_ && !(known && allowList_->Allows(address))) {
    sockets::CloseSocket(fd);
    ++refusals_.notAllowed;
    LogRefusal(address, known, "the address is not allowed");
    return;
  }
  if (known && maxPerAddress_ > 0 && ConnectionsFrom(address) >= maxPerAddress_) {
    sockets::CloseSocket(fd);
    ++refusals_.atAddressCap;
    LogRefusal(
        address, known,
        "the address already holds " + std::to_string(maxPerAddress_) + " connections, the most allowed");
    return;
  }
  if (connections_.size() >= MaxConnections()) {
    RefuseAtLimit(fd);
    return;
  }
  if (refusedInBurst_ > 0) EndLimitBurst();
  auto* c = new ServerClientConnection(*this, fd);
  if (!Watch(*c)) {
    LogWarning("cannot watch a client connection: " + SystemErrorText(errno));
    delete c;
    return;
  }
  connections_[fd] = c;
  if (known) {
    c->peer_ = address;
    c->peerKnown_ = true;
    ++perAddress_[address];
  }
  events_.OnClientConnect(*this, *c);
}

void ServerSocket::ApplyKeepAlive(int fd) {
  std::string error;
  if (platform::SetKeepAlive(fd, keepAlive_, error) || keepAliveWarned_) return;
  keepAliveWarned_ = true;
  LogWarning("client connections: " + error + "; dead links are left to the acknowledgement timeout");
}

// Closing connections count until ReapClosed removes them.
size_t ServerSocket::ConnectionsFrom(const PeerAddress& address) const {
  const auto it = perAddress_.find(address);
  return it == perAddress_.end() ? 0 : it->second;
}

ServerClientConnection* ServerSocket::Find(int handle) const {
  const auto it = connections_.find(handle);
  return it == connections_.end() ? nullptr : it->second;
}

void ServerSocket::LogRefusal(const PeerAddress& address, bool known, const std::string& reason) {
  // One line per address and interval, however hard it knocks; the table of
  // addresses is bounded, and addresses beyond it share one line per interval.
  const uint32_t now = GetTickCount();
  auto it = refusedPeers_.find(address);
  if (it != refusedPeers_.end()) {
    if (now - it->second.loggedAt < kRefusalLogIntervalMs) {
      ++it->second.suppressed;
      return;
    }
  } else {
    if (refusedPeers_.size() >= kRefusalLogPeers) {
      std::erase_if(refusedPeers_,
                    [&](const auto& p) { return now - p.second.loggedAt >= kRefusalLogIntervalMs; });
    }
    if (refusedPeers_.size() >= kRefusalLogPeers) {
      ++refusedUntracked_;
      if (!untrackedLogged_ || now - untrackedLoggedAt_ >= kRefusalLogIntervalMs) {
        LogWarning("refused " + std::to_string(refusedUntracked_) +
                   " client connection(s) from addresses that " +
                   "are not allowed or hold too many connections (too many to name each)");
        untrackedLogged_ = true;
        untrackedLoggedAt_ = now;
        refusedUntracked_ = 0;
      }
      return;
    }
    it = refusedPeers_.emplace(address, RefusedPeer{now, 0}).first;
  }
  std::string line = "refused a client connection from " +
                     (known ? PeerAddressText(address) : "an unknown address") + ": " + reason;
  if (it->second.suppressed > 0)
    line += " (" + std::to_string(it->second.suppressed) + " more since the last report)";
  LogWarning(line);
  it->second = RefusedPeer{now, 0};
}

void ServerSocket::RefuseAtLimit(int fd) {
  sockets::CloseSocket(fd);
  ++refusals_.atLimit;
  // Only the first refusal of a burst is logged; the rest are counted until Admit next gets below
  // the limit and calls EndLimitBurst.
  if (refusedInBurst_++ == 0) {
    LogWarning("client connection limit of " + std::to_string(MaxConnections()) +
               " reached: new connections are refused until one closes");
  }
}

void ServerSocket::EndLimitBurst() {
  LogInfo("accepting client connections again; " + std::to_string(refusedInBurst_) +
          " refused while at the limit");
  refusedInBurst_ = 0;
}

void ServerSocket::DispatchReady(void* tag, uint32_t ready) {
  if (tag == &listenTag_) {
    AcceptAll();
  } else if (tag == &watchedTag_) {
    if (onWatchedReady_) onWatchedReady_();
  } else {
    HandleEvent(*static_cast<ServerClientConnection*>(tag), ready);
  }
}

// One connection's readiness, whichever loop saw it: an error closes it; a writable
// socket takes queued output and, once that is all gone, offers the next write; then
// what is readable (or the peer's end) is read, unless the connection began closing.
void ServerSocket::HandleEvent(ServerClientConnection& c, uint32_t ready) {
  if (c.closing_) return;
  if (ready & kFailed) {
    c.StartClose(SocketErrorKind::General, sockets::PendingError(c.fd_));
    return;
  }
  if (ready & kWritable) {
    if (!c.Flush()) return;
    if (c.PendingOutput() == 0) {
      c.WantWritable(false);
      events_.OnClientWrite(*this, c);
    }
  }
  if (!c.closing_ && (ready & kReadable)) events_.OnClientRead(*this, c);
}

void ServerSocket::MarkClosing(ServerClientConnection& c) { closing_.push_back(&c); }

void ServerSocket::ReapClosed() {
  while (!closing_.empty()) {
    std::vector<ServerClientConnection*> batch;
    batch.swap(closing_);
    for (ServerClientConnection* c : batch) {
      if (c->hasError_) {
        int code = c->errorCode_;
        events_.OnClientError(*this, *c, c->errorKind_, code);
        if (code != 0)
          LogWarning("client connection " + std::to_string(c->fd_) + ": " + SystemErrorText(code));
      }
      events_.OnClientDisconnect(*this, *c);
      if (c->writeScheduled_) std::erase(scheduled_, c);
      connections_.erase(c->fd_);
      if (c->peerKnown_) {
        const auto it = perAddress_.find(c->peer_);
        if (it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
      }
      delete c;
    }
  }
}

}  // namespace platform
