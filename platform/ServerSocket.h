// The non-blocking, event-driven TCP server: one listening socket on all local
// addresses and the client connections it accepts, driven on the thread that owns it
// by the system's readiness interface (epoll on Linux, WSAPoll on Windows). Events
// wait in the kernel until the owner calls Poll(), so they are dispatched only when
// the owner's loop processes its queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/ClientConnection.h"
#include "platform/KeepAlive.h"
#include "platform/PeerAllowList.h"
#include "platform/ThreadMessages.h"

namespace platform {

class ServerSocket;

// Where a socket error came from, for the error event.
enum class SocketErrorKind { General, Send, Receive, Accept };

// One accepted client connection. Owned by its ServerSocket: it stays valid (and
// its handle stays unique) until the disconnect event for it has been dispatched,
// which happens only at a safe point of Poll(), never inside a handler.
// Thread rule: the ServerSocket's owner thread only.
class ServerClientConnection final : public ClientConnection {
 public:
  ServerClientConnection(const ServerClientConnection&) = delete;
  ServerClientConnection& operator=(const ServerClientConnection&) = delete;

  int SocketHandle() const override { return fd_; }
  int SendText(std::string_view text) override;
  void Write() override;
  // The write opportunity runs at the end of the current turn of Poll() (the next
  // turn when called outside Poll), at most once per turn.
  void ScheduleWrite() override;
  bool OutputCongested() const override;

  // Appends the bytes that have arrived (at most ServerSocket::kReadLimitPerEvent;
  // the rest raises another read event) to `out`; returns how many. The peer's
  // end of stream or a receive error closes the connection.
  size_t ReceiveText(std::string& out);

  // False once the connection is closing (peer gone, error, limit, Close()).
  bool Connected() const { return !closing_; }
  // The peer's address as text ("a.b.c.d" for IPv4), or "an unknown address".
  std::string PeerText() const;
  // The peer's address with its port ("a.b.c.d:port", "[v6]:port"), or PeerText().
  std::string PeerEndpointText() const;
  size_t PendingOutput() const { return out_.size() - outHead_; }

  // Closes the connection at the next safe point (the disconnect event follows).
  void Close();

 private:
  friend class ServerSocket;
  ServerClientConnection(ServerSocket& server, int fd) : server_(server), fd_(fd) {}
  ~ServerClientConnection() override;

  bool Flush();  // false when the connection failed
  void StartClose(SocketErrorKind kind, int err);
  void WantWritable(bool want);  // system half

  ServerSocket& server_;
  int fd_;
  bool closing_ = false;
  bool writeInterest_ = false;
  bool writeScheduled_ = false;  // in the server's scheduled_ list
  bool hasError_ = false;
  SocketErrorKind errorKind_ = SocketErrorKind::General;
  int errorCode_ = 0;
  std::string out_;  // unsent bytes from outHead_ on
  size_t outHead_ = 0;
  PeerAddress peer_{};
  bool peerKnown_ = false;  // peer_ holds the address (counted per address)
};

// The handlers of the server's events. Each runs on the owner thread, from Poll()
// or, for the write event, from ServerClientConnection::Write().
class ServerSocketEvents {
 public:
  virtual ~ServerSocketEvents() = default;
  virtual void OnClientConnect(ServerSocket& sender, ServerClientConnection& socket) = 0;
  virtual void OnClientDisconnect(ServerSocket& sender, ServerClientConnection& socket) = 0;
  virtual void OnClientRead(ServerSocket& sender, ServerClientConnection& socket) = 0;
  virtual void OnClientWrite(ServerSocket& sender, ServerClientConnection& socket) = 0;
  // errorCode comes in as the errno; a handler that leaves it non-zero gets the
  // error logged. The connection is closed after a send, receive or socket error.
  virtual void OnClientError(ServerSocket& sender, ServerClientConnection& socket, SocketErrorKind kind,
                             int& errorCode) = 0;
};

// Thread rule: created, used and destroyed on one thread (the owner). The owner
// thread is the one that calls Open() and Poll().
class ServerSocket {
 public:
  // Default bounds of the unsent output of one connection.
  // Unsent output above this makes OutputCongested() true: a few batch messages (one
  // is at most about 4 KiB), far more than a client that reads at line rate ever
  // leaves behind, since the kernel takes its bytes as they come.
  static constexpr size_t kCongestionBound = size_t{64} << 10;
  // Unsent output above this closes the connection: the client has stopped reading.
  // Past the congestion bound only small texts (time messages, acknowledgements of
  // what the client itself sends) still grow it.
  static constexpr size_t kHardOutputLimit = size_t{16} << 20;
  // Default bound of the unsent output of all connections together (SetOutputBudget).
  static constexpr size_t kDefaultOutputBudget = size_t{256} << 20;
  // One read event takes at most this much; more data raises another read event.
  static constexpr size_t kReadLimitPerEvent = size_t{1} << 20;
  // Connections accepted per Poll() at most, so a connect storm cannot starve the rest.
  static constexpr int kAcceptsPerPoll = 4096;
  // Simultaneous client connections at most; beyond it a new connection is closed
  // as soon as it is accepted. Lowered to what the open-file limit allows.
  static constexpr size_t kDefaultMaxConnections = 10000;
  // Descriptors kept free under the open-file limit for everything but clients (the
  // state file, the database session, the log), so no client storm can make a save fail.
  static constexpr size_t kReservedDescriptors = 64;
  // A refused address is logged at most once per this many milliseconds...
  static constexpr uint32_t kRefusalLogIntervalMs = 60000;
  // ...and at most this many addresses are remembered for it.
  static constexpr size_t kRefusalLogPeers = 1024;

  // Connections refused since the server was made, by reason (for tests and reports).
  struct RefusalCounts {
    uint64_t notAllowed = 0;    // peer address not on the allow-list
    uint64_t atAddressCap = 0;  // MaxConnectionsPerAddress() reached for the peer's address
    uint64_t atLimit = 0;       // MaxConnections() reached
    uint64_t noDescriptor = 0;  // the process ran out of descriptors
  };

  explicit ServerSocket(ServerSocketEvents& events);
  ~ServerSocket();  // closes the listener and every connection without raising events
  ServerSocket(const ServerSocket&) = delete;
  ServerSocket& operator=(const ServerSocket&) = delete;

  // The port Open() listens on; only its low 16 bits are used.
  void SetPort(int port) { port_ = port; }
  int Port() const { return port_; }
  bool Active() const { return listenFd_ >= 0; }
  // The port actually bound (differs from Port() when that is 0); 0 when inactive.
  uint16_t BoundPort() const { return boundPort_; }

  // Replaces the two output bounds (for tests that need a client to congest fast).
  void SetOutputLimits(size_t congestionBound, size_t hardLimit) {
    congestionBound_ = congestionBound;
    hardOutputLimit_ = hardLimit;
  }
  // SO_SNDBUF of connections accepted from now on (0: the system's autotuning). Tests
  // pin it small so that a client that stops reading congests after a few bytes.
  void SetSendBufferSize(int bytes) { sendBufferSize_ = bytes; }
  // Keepalive and the bound on unacknowledged data for connections accepted from now
  // on (off by default: the system's sockets). A link found dead closes its
  // connection like any failed one: the error event (ETIMEDOUT), then the disconnect.
  // Options the system refuses are logged once; the connection is served without them.
  void SetKeepAlive(const KeepAlive& options) { keepAlive_ = options; }
  const KeepAlive& KeepAliveOptions() const { return keepAlive_; }
  size_t CongestionBound() const { return congestionBound_; }
  size_t HardOutputLimit() const { return hardOutputLimit_; }

  // The unsent output all connections may hold together. While their sum is over it,
  // every connection that holds any unsent output is congested (OutputCongested()), so
  // only connections whose output the kernel takes at once are handed new batches;
  // a client that reads keeps its output near zero and is served as before. Should the
  // sum still pass OutputHardLine() (a quarter above the budget: only time messages,
  // acknowledgements and the batch each connection was given before it filled can
  // take it there), the connection holding the most unsent output is closed, and the
  // next, until the sum is back under that line; logged once per episode.
  void SetOutputBudget(size_t bytes);
  size_t OutputBudget() const { return outputBudget_; }
  size_t OutputHardLine() const { return outputHardLine_; }
  // Bytes that all connections hold unsent now (what the kernel has not taken).
  size_t UnsentOutput() const { return unsentOutput_; }
  // Connections closed since the server was made because the sum passed the hard line.
  uint64_t OutputBudgetClosures() const { return budgetClosures_; }

  // The most simultaneous client connections (default kDefaultMaxConnections). The
  // effective value never exceeds the open-file limit less kReservedDescriptors.
  void SetMaxConnections(size_t count);
  size_t MaxConnections() const;

  // The most simultaneous connections from one peer address (IPv4 and its mapped
  // IPv6 form count as one); 0, the default, sets no such cap. A connection beyond it
  // is closed at once, before the connect event, and each such address is logged
  // once per kRefusalLogIntervalMs. Connections already held are not closed by a
  // lower cap; they only keep new ones out until enough of them have closed.
  void SetMaxConnectionsPerAddress(size_t count) { maxPerAddress_ = count; }
  size_t MaxConnectionsPerAddress() const { return maxPerAddress_; }
  // Connections held from this address now (closing ones until their disconnect event).
  size_t ConnectionsFrom(const PeerAddress& address) const;

  // Only peers on the list are served; a connection from any other address is
  // closed at once, before the connect event (the client is never registered). Each
  // refused address is logged once per kRefusalLogIntervalMs. Without a list (the
  // default) every peer is served.
  void SetAllowList(std::optional<PeerAllowList> list) { allowList_ = std::move(list); }
  const RefusalCounts& Refusals() const { return refusals_; }
  // Bytes read from and written to (taken by the kernel) client connections since the
  // server was made.
  uint64_t BytesReceived() const { return bytesReceived_; }
  uint64_t BytesSent() const { return bytesSent_; }

  // Listens on every local address (IPv6 dual-stack when available, else IPv4).
  // False, with the reason in `error`, when the port cannot be taken.
  bool Open(std::string& error);
  // Stops listening; established connections stay.
  void CloseListener();

  // One turn: dispatches the events that are ready now, waiting up to timeoutMs (0:
  // not at all, negative: until one arrives) for the first, but not at all while
  // write opportunities are scheduled; then runs the scheduled write opportunities.
  // Closed connections get their disconnect event and are freed before it returns.
  // Returns the number of readiness events handled, or -1 when waiting failed.
  int Poll(int timeoutMs);
  // True while write opportunities wait for the end of a turn.
  bool WritesScheduled() const { return !scheduled_.empty(); }
  // Runs the scheduled write opportunities now instead of at the end of the turn
  // (for an owner about to block, so that what they send does not wait for it). Those
  // that the write handlers schedule meanwhile stay for the end of the turn. Nothing
  // when called from a write opportunity that this runs.
  void RunScheduledWrites();

  // One more descriptor watched with the connections (a control channel's own event
  // queue): whenever it is readable, Poll() calls onReady, on the owner thread, as one
  // of the turn's events. fd -1 stops watching. False when it cannot be watched.
  bool WatchDescriptor(int fd, std::function<void()> onReady);

  size_t ConnectionCount() const { return connections_.size(); }
  // The open or closing connection with this handle, or nullptr. Valid until its
  // disconnect event has run; Close() on it is safe anywhere on the owner thread.
  ServerClientConnection* Find(int handle) const;

 private:
  friend class ServerClientConnection;
  // The system's readiness state (the epoll instance and its ready list; the WSAPoll
  // array). Defined by the system half.
  struct Readiness;

  // System half: accepts what waits on the listener, handing each to Admit().
  void AcceptAll();
  bool AcceptWithSpareDescriptor();
  // Shared: the admission checks (allow list, per-address cap, connection limit) for
  // an accepted socket; registers and announces it, or closes it.
  void Admit(int fd, const PeerAddress& address, bool known);
  // System half: socket options of an accepted connection, and its registration with
  // the readiness interface (false when that fails).
  bool Watch(ServerClientConnection& c);
  // Shared: the keepalive options on an accepted connection; a refusal logged once.
  void ApplyKeepAlive(int fd);
  void Unwatch(ServerClientConnection& c);
  // Logs a refused connection from an address, at most once per address and interval.
  void LogRefusal(const PeerAddress& address, bool known, const std::string& reason);
  void RefuseAtLimit(int fd);
  void EndLimitBurst();
  // The sum of unsent output passed the hard line (from `sender`'s SendText): closes
  // the connections holding the most until it is under the line again.
  void ShedOutput();
  // Unsent output fell by `bytes`; ends an episode of closures once under the budget.
  void OutputTaken(size_t bytes);
  // What a readiness loop saw on a connection, in the terms both systems share; each
  // system half translates its own events (epoll's, WSAPoll's) into this mask.
  enum ReadyMask : uint32_t {
    kReadable = 1u << 0,  // data, or the peer's end of the stream
    kWritable = 1u << 1,
    kFailed = 1u << 2,  // an error on the socket
  };
  void HandleEvent(ServerClientConnection& c, uint32_t ready);
  // What one readiness loop saw on the descriptor it registered with `tag`: the
  // listener accepts, the watched descriptor calls its handler, a connection is handled.
  void DispatchReady(void* tag, uint32_t ready);
  void ReapClosed();
  void MarkClosing(ServerClientConnection& c);

  ServerSocketEvents& events_;
  int port_ = 0;
  std::unique_ptr<Readiness> readiness_;
  int listenFd_ = -1;
  uint16_t boundPort_ = 0;
  int listenTag_ = 0;   // its address marks the listener's epoll events
  int watchedFd_ = -1;  // see WatchDescriptor
  int watchedTag_ = 0;  // its address marks that descriptor's epoll events
  std::function<void()> onWatchedReady_;
  std::unordered_map<int, ServerClientConnection*> connections_;  // owned, by handle
  std::vector<ServerClientConnection*> closing_;                  // to reap at the safe point
  std::vector<ServerClientConnection*> scheduled_;  // write opportunities due at the end of the turn
  std::vector<ServerClientConnection*> running_;    // the ones being run now
  std::unique_ptr<char[]> readScratch_;             // one read step, shared by every connection
  bool acceptWarned_ = false;
  int spareFd_ = -1;  // given up to accept-and-close a connection when descriptors run out
  size_t maxConnections_ = kDefaultMaxConnections;
  size_t descriptorBound_ = kDefaultMaxConnections;  // open-file limit less the reserve
  std::optional<PeerAllowList> allowList_;
  RefusalCounts refusals_;
  uint64_t bytesReceived_ = 0;
  uint64_t bytesSent_ = 0;
  uint64_t refusedInBurst_ = 0;  // at the limit since the burst began; 0: not at the limit
  struct RefusedPeer {
    uint32_t loggedAt;    // tick of the last line about this address
    uint64_t suppressed;  // refusals since that line
  };
  std::map<PeerAddress, RefusedPeer> refusedPeers_;  // at most kRefusalLogPeers
  size_t maxPerAddress_ = 0;                         // 0: no cap
  std::map<PeerAddress, size_t> perAddress_;         // connections held, by known peer address
  uint64_t refusedUntracked_ = 0;                    // refusals of addresses the table had no room for
  bool untrackedLogged_ = false;
  uint32_t untrackedLoggedAt_ = 0;
  ThreadId owner_ = 0;  // the thread that opened it; checked in debug builds
  size_t congestionBound_ = kCongestionBound;
  size_t hardOutputLimit_ = kHardOutputLimit;
  size_t outputBudget_ = kDefaultOutputBudget;
  size_t outputHardLine_ = kDefaultOutputBudget + kDefaultOutputBudget / 4;
  size_t unsentOutput_ = 0;  // the sum of every open connection's PendingOutput()
  uint64_t budgetClosures_ = 0;
  bool shedding_ = false;       // closures since the sum last was under the budget
  bool shedLogged_ = false;     // this episode's start was logged
  uint64_t shedInEpisode_ = 0;  // closures of this episode
  uint64_t shedUnlogged_ = 0;   // closures of episodes whose start was not logged
  uint32_t shedLoggedAt_ = 0;   // tick of the last episode's line
  bool shedEverLogged_ = false;
  int sendBufferSize_ = 0;
  KeepAlive keepAlive_;
  bool keepAliveWarned_ = false;
};

}  // namespace platform
