// Whole-number settings from the environment.
#include "common/Setting.h"

#include <optional>

#include "common/Text.h"
#include "platform/Environment.h"

namespace common {

bool ParseWholeNumber(std::string_view text, uint64_t min, uint64_t max, uint64_t& value) {
  text = Trim(text);
  if (text.empty()) return false;
  uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (digit > max || n > (max - digit) / 10) return false;  // beyond max (and so beyond 64 bits)
    n = n * 10 + digit;
  }
  if (n < min) return false;
  value = n;
  return true;
}

bool ReadNumberSetting(const NumberSetting& setting, uint64_t& value, std::string& error) {
  const std::optional<std::string> text = platform::EnvironmentValue(setting.variable);
  if (!text) {
    value = setting.fallback;
    return true;
  }
  if (ParseWholeNumber(*text, setting.min, setting.max, value)) return true;
  error = std::string(setting.variable) + "=\"" + ShownValue(*text) + "\" is not a whole number from " +
          std::to_string(setting.min) + " to " + std::to_string(setting.max);
  return false;
}

}  // namespace common
