// How long a client connection may stay silent before the system takes its link for
// dead: TCP keepalive probes on an idle connection, and a bound on how long sent data
// may stay unacknowledged. Both are the kernel's: probes carry no payload, so the
// protocol's bytes are the same with or without them.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The options one accepted connection gets. Off (deadLinkSeconds 0): none are set,
// the sockets are the system's defaults.
struct KeepAlive {
  uint32_t deadLinkSeconds = 0;  // what the values below are derived from; 0: off
  uint32_t idleSeconds = 0;      // silence before the first probe (TCP_KEEPIDLE)
  uint32_t intervalSeconds = 0;  // between unanswered probes (TCP_KEEPINTVL)
  uint32_t probes = 0;           // unanswered probes that end the connection (TCP_KEEPCNT)
  uint32_t userTimeoutMs = 0;    // sent data unacknowledged this long ends it (TCP_USER_TIMEOUT)

  bool On() const { return deadLinkSeconds != 0; }

  // The least and the most deadLinkSeconds may be when on. Below the least a short
  // loss of packets (a switch restarting) would cost the doors their connections.
  static constexpr uint32_t kMinSeconds = 5;
  static constexpr uint32_t kMaxSeconds = 86400;

  // The options that close a dead link within `seconds` of its last sign of life: the
  // first probe after a third of it, then at least three probes (one every 5 s at
  // most, at most 127 of them, the kernel's bound) that fill the rest, idle +
  // probes x interval <= seconds; and sent data unacknowledged for `seconds` also ends
  // it. 60 s: idle 20 s, 8 probes 5 s apart, 60000 ms. 6 s: idle 2 s, 4 probes 1 s
  // apart, 6000 ms. 0 is off. `seconds` must be 0 or within [kMinSeconds, kMaxSeconds].
  static KeepAlive ForDeadLinkSeconds(uint32_t seconds);

  // "keepalive after 20 s idle, 8 probes 5 s apart; unacknowledged data at most 60000 ms"
  // or "off".
  std::string Text() const;
};

// Sets the options on a connected TCP socket (nothing when `options` is off). False
// with the failing option and the system's reason in `error`. On Windows the idle
// time and interval go through SIO_KEEPALIVE_VALS, whose probe count is the system's
// own (10): the interval is scaled so that the probes end where they end on Linux.
// Thread rule: any thread.
bool SetKeepAlive(int socket, const KeepAlive& options, std::string& error);

}  // namespace platform
