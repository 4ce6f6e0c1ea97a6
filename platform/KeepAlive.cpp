// The derivation of the keepalive options from one number of seconds.
#include "platform/KeepAlive.h"

#include <algorithm>

namespace platform {

KeepAlive KeepAlive::ForDeadLinkSeconds(uint32_t seconds) {
  KeepAlive k;
  if (seconds == 0) return k;
  seconds = std::clamp(seconds, kMinSeconds, kMaxSeconds);
  constexpr uint32_t kMaxInterval = 5;
  constexpr uint32_t kMaxProbes = 127;  // TCP_KEEPCNT's bound
  k.deadLinkSeconds = seconds;
  k.idleSeconds = seconds / 3;
  const uint32_t rest = seconds - k.idleSeconds;  // at least 4
  k.intervalSeconds = std::clamp<uint32_t>(rest / 3, 1, kMaxInterval);
  // Past 127 probes the probes are spread wider instead of made more.
  if (rest / k.intervalSeconds > kMaxProbes) k.intervalSeconds = (rest + kMaxProbes - 1) / kMaxProbes;
  k.probes = rest / k.intervalSeconds;
  k.userTimeoutMs = seconds * 1000;
  return k;
}

std::string KeepAlive::Text() const {
  if (!On()) return "off";
  return "keepalive after " + std::to_string(idleSeconds) + " s idle, " + std::to_string(probes) +
         " probes " + std::to_string(intervalSeconds) + " s apart; unacknowledged data at most " +
         std::to_string(userTimeoutMs) + " ms";
}

}  // namespace platform
