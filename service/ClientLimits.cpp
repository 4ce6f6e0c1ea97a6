// The client limit settings.
#include "service/ClientLimits.h"

#include <cstdlib>

#include "common/Text.h"

namespace service {
namespace {

// Reads one variable into `value`; false with `error` set when it is malformed.
bool ReadOne(const char* name, uint64_t min, uint64_t max, uint64_t& value, std::string& error) {
  const char* text = std::getenv(name);
  // An unset variable is no error and leaves the caller's value in place; one set to blanks goes
  // on to ParseLimit and is refused.
  if (text == nullptr) return true;
  if (ParseLimit(text, min, max, value)) return true;
  error = std::string(name) + "=\"" + common::ShownValue(text) + "\" is not a whole number from " +
          std::to_string(min) + " to " + std::to_string(max);
  return false;
}

}  // namespace

// Takes decimal digits only, so a sign, a fraction or a unit is refused; `value` is written only
// on success.
bool ParseLimit(std::string_view text, uint64_t min, uint64_t max, uint64_t& value) {
  text = common::Trim(text);
  if (text.empty()) return false;
  uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so n never wraps. With max 25 and n = 2, digit 5 passes (20 / 10 =
    // 2) and digit 6 fails (19 / 10 = 1). The first test keeps max - digit from wrapping below
    // zero.
    if (digit > max || n > (max - digit) / 10) return false;  // beyond max (and so beyond 64 bits)
    n = n * 10 + digit;
  }
  if (n < min) return false;
  value = n;
  return true;
}

bool ReadClientLimits(ClientLimits& limits, std::string& error) {
  // Works on copies, so a malformed setting leaves `limits` untouched. An unset one comes back
  // unchanged only if it held whole seconds or whole MiB.
  uint64_t timeoutSeconds = limits.ackTimeoutMs / 1000;
  uint64_t budget = limits.queueBudget;
  uint64_t perAddress = limits.maxConnectionsPerAddress;
  uint64_t outputMiB = limits.outputBudgetBytes >> 20;
  if (!ReadOne(ClientLimits::kAckTimeoutVariable, 1, ClientLimits::kMaxAckTimeoutSeconds, timeoutSeconds,
               error) ||
      !ReadOne(ClientLimits::kQueueBudgetVariable, 1, ClientLimits::kMaxQueueBudget, budget, error) ||
      !ReadOne(ClientLimits::kPerAddressVariable, 0, ClientLimits::kMaxPerAddress, perAddress, error) ||
      !ReadOne(ClientLimits::kOutputBudgetVariable, 1, ClientLimits::kMaxOutputBudgetMiB, outputMiB, error)) {
    return false;
  }
  limits.ackTimeoutMs = static_cast<uint32_t>(timeoutSeconds * 1000);
  limits.queueBudget = static_cast<size_t>(budget);
  limits.maxConnectionsPerAddress = static_cast<size_t>(perAddress);
  limits.outputBudgetBytes = static_cast<size_t>(outputMiB) << 20;
  return true;
}

}  // namespace service
