// The connection bounds' settings.
#include "service/ConnectionBounds.h"

#include <cstdint>

namespace service {

// Both settings are parsed into locals and stored only once both have succeeded, so a malformed
// second one leaves the first member untouched as well.
bool ConnectionBounds::Read(std::string& error) {
  uint64_t perAddress = 0;
  uint64_t outputMiB = 0;
  if (!common::ReadNumberSetting(kPerAddress, perAddress, error) ||
      !common::ReadNumberSetting(kOutputBudgetMiB, outputMiB, error)) {
    return false;
  }
  maxPerAddress = static_cast<size_t>(perAddress);
  // Widened to size_t before the shift: 256 MiB becomes 268435456 bytes, and 2048 MiB becomes
  // 2^31, which a 32-bit size_t still holds.
  outputBudgetBytes = static_cast<size_t>(outputMiB) << 20;
  return true;
}

void ConnectionBounds::ApplyTo(platform::ServerSocket& socket) const {
  socket.SetMaxConnectionsPerAddress(maxPerAddress);
  socket.SetOutputBudget(outputBudgetBytes);
}

std::string ConnectionBounds::Text() const {
  return (maxPerAddress == 0 ? std::string("no cap on connections per address")
                             : "at most " + std::to_string(maxPerAddress) + " connections per address") +
         "; unsent output of all connections at most " + std::to_string(outputBudgetBytes >> 20) + " MiB";
}

}  // namespace service
