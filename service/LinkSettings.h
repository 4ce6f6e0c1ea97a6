// How the service tells a dead link from a quiet one: the kernel's keepalive and its
// bound on unacknowledged data on every client connection (APB_DEAD_LINK_SECONDS),
// and a "TIME" message to a client that has been sent nothing for a while
// (APB_TIME_EVERY), so that a controller with nothing to report still hears the
// server. Read once, at start, from the environment.
#pragma once

#include <cstdint>
#include <string>

#include "platform/KeepAlive.h"

namespace service {

struct LinkSettings {
  // APB_DEAD_LINK_SECONDS: a connection whose peer gives no sign of life for this long
  // (unanswered keepalive probes, or sent data unacknowledged) is closed by the
  // system; 0 sets no option (the system's sockets, where a half-open connection
  // lasts until APB_ACK_TIMEOUT or for ever). See platform::KeepAlive for what is
  // derived from it.
  static constexpr const char* kDeadLinkVariable = "APB_DEAD_LINK_SECONDS";
  static constexpr uint32_t kDefaultDeadLinkSeconds = 60;
  // APB_TIME_EVERY: seconds without anything sent to a client after which it is sent
  // a "TIME" message; 0 sends none (only on connection and at the change of date).
  static constexpr const char* kTimeEveryVariable = "APB_TIME_EVERY";
  static constexpr uint32_t kMaxTimeEverySeconds = 86400;

  platform::KeepAlive keepAlive = platform::KeepAlive::ForDeadLinkSeconds(kDefaultDeadLinkSeconds);
  uint32_t timeEveryMs = 0;

  // "dead links: keepalive after 20 s idle, ...; heartbeat: a TIME message after 30 s
  // without output" (or "off" for either).
  std::string Text() const;
};

// Both settings from the environment; an unset variable keeps its default. False,
// with a message naming the variable, its value (bounded, printable) and what it must
// be in `error`, when one is set to anything else (an empty value included).
// Thread rule: any thread, before other threads change the environment.
bool ReadLinkSettings(LinkSettings& settings, std::string& error);

}  // namespace service
