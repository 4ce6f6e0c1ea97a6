// The bounds on what the clients' send queues may hold, their settings and their
// enforcement: how long a client may leave records unacknowledged (APB_ACK_TIMEOUT)
// and how many records all queues may hold together (APB_QUEUE_BUDGET). The registry
// counts (apb::TAPBClientsList::TakeOverBudget, StalledClients); this says which
// clients have passed a bound and why, at every tick.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "apb/ClientsList.h"
#include "common/Setting.h"

namespace service {

class QueueBounds {
 public:
  // Seconds a client may leave waiting records unacknowledged (no acknowledgement
  // that took any of them) before it is closed; far inside the tick's 49.7-day wrap.
  static constexpr common::NumberSetting kAckTimeout{"APB_ACK_TIMEOUT", 1, 86400, 300};
  // Records all send queues may hold together; beyond it the client with the
  // largest queue is closed.
  static constexpr common::NumberSetting kQueueBudget{"APB_QUEUE_BUDGET", 1, 1000000000, 4000000};

  // Both settings from the environment; false with the message in `error` (and
  // nothing changed) when one is malformed. Thread rule: before other threads start.
  bool Read(std::string& error);

  uint32_t AckTimeoutMs() const { return ackTimeoutMs_; }
  size_t Budget() const { return budget_; }
  // For the start-up's log line.
  std::string Text() const;

  // A client that passed a bound: its queue's records are gone already when the
  // budget took it.
  struct Closing {
    int handle;
    std::string why;
  };
  // The clients the budget dropped since the last call, then those that have left
  // records waiting for longer than the timeout at tick `now`. Thread rule: worker.
  std::vector<Closing> Passed(apb::TAPBClientsList& clients, uint32_t now) const;

 private:
  uint32_t ackTimeoutMs_ = static_cast<uint32_t>(kAckTimeout.fallback * 1000);
  size_t budget_ = static_cast<size_t>(kQueueBudget.fallback);
};

}  // namespace service
