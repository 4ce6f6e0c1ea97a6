// The queue bounds: their settings and which clients passed them.
#include "service/QueueBounds.h"

namespace service {

bool QueueBounds::Read(std::string& error) {
  uint64_t seconds = 0;
  uint64_t budget = 0;
  if (!common::ReadNumberSetting(kAckTimeout, seconds, error) ||
      !common::ReadNumberSetting(kQueueBudget, budget, error)) {
    return false;
  }
  // Seconds become milliseconds to match the tick that Passed compares against: the default 300 is
  // kept as 300000, and the maximum 86400 as 86400000, which fits 32 bits.
  ackTimeoutMs_ = static_cast<uint32_t>(seconds * 1000);
  budget_ = static_cast<size_t>(budget);
  return true;
}

std::string QueueBounds::Text() const {
  return "records wait at most " + std::to_string(ackTimeoutMs_ / 1000) +
         " s for an acknowledgement; queues hold at most " + std::to_string(budget_) + " records together";
}

// Only reports: closing the connections is left to the caller. Though const here, it changes the
// registry, because TakeOverBudget hands over each budget drop once, so a discarded result loses
// those entries.
std::vector<QueueBounds::Closing> QueueBounds::Passed(apb::TAPBClientsList& clients, uint32_t now) const {
  std::vector<Closing> closing;
  for (const apb::TAPBClientsList::QueueReport& r : clients.TakeOverBudget()) {
    closing.push_back({r.handle, "its " + std::to_string(r.records) +
                                     " queued records were the most of any client when all " +
                                     "queues together passed the budget of " + std::to_string(budget_) +
                                     " records (" + kQueueBudget.variable + ")"});
  }
  for (const apb::TAPBClientsList::QueueReport& r : clients.StalledClients(now, ackTimeoutMs_)) {
    // The wait is cut to whole seconds for the message: 300999 ms reads as 300 s.
    closing.push_back({r.handle, "it has acknowledged nothing for " + std::to_string(r.waitedMs / 1000) +
                                     " s while " + std::to_string(r.records) + " records wait for it (" +
                                     kAckTimeout.variable + ")"});
  }
  return closing;
}

}  // namespace service
