// The bounds the service sets on what clients may hold of it: how long records may
// wait for an acknowledgement, how many records all send queues may hold together,
// how many connections one address may hold, and how much unsent output all
// connections may hold together. Read once, at start, from the environment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace service {

struct ClientLimits {
  // APB_ACK_TIMEOUT: seconds a client may leave waiting records unacknowledged
  // (no acknowledgement that took any of them) before it is closed.
  static constexpr const char* kAckTimeoutVariable = "APB_ACK_TIMEOUT";
  static constexpr uint64_t kDefaultAckTimeoutSeconds = 300;
  static constexpr uint64_t kMaxAckTimeoutSeconds = 86400;  // far inside the tick's 49.7-day wrap
  // APB_QUEUE_BUDGET: records all send queues may hold together; beyond it the
  // client with the largest queue is closed.
  static constexpr const char* kQueueBudgetVariable = "APB_QUEUE_BUDGET";
  static constexpr uint64_t kDefaultQueueBudget = 4000000;
  static constexpr uint64_t kMaxQueueBudget = 1000000000;
  // APB_MAX_CONNECTIONS_PER_ADDRESS: simultaneous connections from one address; 0
  // sets no cap.
  static constexpr const char* kPerAddressVariable = "APB_MAX_CONNECTIONS_PER_ADDRESS";
  static constexpr uint64_t kDefaultPerAddress = 64;
  static constexpr uint64_t kMaxPerAddress = 1000000;
  // APB_OUTPUT_BUDGET: MiB of unsent output all client connections may hold together
  // (platform::ServerSocket::SetOutputBudget). 256 MiB fits a 2 GiB machine beside a
  // register of millions of keys; a controller that reads never counts against it.
  static constexpr const char* kOutputBudgetVariable = "APB_OUTPUT_BUDGET";
  static constexpr uint64_t kDefaultOutputBudgetMiB = 256;
  // At most 1 TiB; in a 32-bit program 2 GiB, what its address space can hold (and so
  // that the budget in bytes, and the hard line a quarter above it, fit its size_t).
  static constexpr uint64_t kMaxOutputBudgetMiB = sizeof(size_t) >= 8 ? 1048576 : 2048;

  uint32_t ackTimeoutMs = kDefaultAckTimeoutSeconds * 1000;
  size_t queueBudget = kDefaultQueueBudget;
  size_t maxConnectionsPerAddress = kDefaultPerAddress;
  size_t outputBudgetBytes = static_cast<size_t>(kDefaultOutputBudgetMiB) << 20;
};

// A whole number in [min, max]: decimal digits only, blanks around them allowed.
// False (value unchanged) for anything else, including an empty text and overflow.
// Thread rule: any thread.
bool ParseLimit(std::string_view text, uint64_t min, uint64_t max, uint64_t& value);

// The four settings from the environment; an unset variable keeps its default.
// False, with a message naming the variable, its value (bounded, printable) and
// what it must be in `error`, when one is set to anything else (an empty value
// included). Thread rule: any thread, before other threads change the environment.
bool ReadClientLimits(ClientLimits& limits, std::string& error);

}  // namespace service
