// The bounds the server socket enforces on client connections that an operator can
// set: connections from one address (APB_MAX_CONNECTIONS_PER_ADDRESS) and the unsent
// output of all connections together (APB_OUTPUT_BUDGET). Read here, handed to
// platform::ServerSocket as one value (SetMaxConnectionsPerAddress, SetOutputBudget),
// which enforces them.
#pragma once

#include <cstddef>
#include <string>

#include "common/Setting.h"
#include "platform/ServerSocket.h"

namespace service {

struct ConnectionBounds {
  // Simultaneous connections from one address; 0 sets no cap.
  static constexpr common::NumberSetting kPerAddress{"APB_MAX_CONNECTIONS_PER_ADDRESS", 0, 1000000, 64};
  // MiB of unsent output all client connections may hold together. 256 MiB fits a
  // 2 GiB machine beside a register of millions of keys; a controller that reads
  // never counts against it. At most 1 TiB; in a 32-bit program 2 GiB, what its address
  // space can hold (and so that the budget in bytes, and the hard line a quarter above
  // it, fit its size_t).
  static constexpr common::NumberSetting kOutputBudgetMiB{"APB_OUTPUT_BUDGET", 1,
                                                          sizeof(size_t) >= 8 ? 1048576u : 2048u, 256};

  size_t maxPerAddress = static_cast<size_t>(kPerAddress.fallback);
  size_t outputBudgetBytes = static_cast<size_t>(kOutputBudgetMiB.fallback) << 20;

  // Both settings from the environment; false with the message in `error` (and
  // nothing changed) when one is malformed. Thread rule: before other threads start.
  bool Read(std::string& error);
  void ApplyTo(platform::ServerSocket& socket) const;
  // For the start-up's log line.
  std::string Text() const;
};

}  // namespace service
