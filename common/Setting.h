// Whole-number settings read from environment variables: one rule for every bound an
// operator can set (digits only, within the setting's range, a message naming the
// variable otherwise), so that each setting can be declared beside the code that
// enforces it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace common {

struct NumberSetting {
  const char* variable;  // e.g. "APB_QUEUE_BUDGET"
  uint64_t min;
  uint64_t max;
  uint64_t fallback;  // the value while the variable is not set
};

// A whole number in [min, max]: decimal digits only, blanks around them allowed.
// False (value unchanged) for anything else, including an empty text and overflow.
// Thread rule: any thread.
bool ParseWholeNumber(std::string_view text, uint64_t min, uint64_t max, uint64_t& value);

// The setting's value from the environment: its fallback when the variable is not set;
// false, with a message naming the variable, its value (bounded, printable) and the
// range in `error`, when it is set to anything else (an empty value included), and
// `value` unchanged. Thread rule: any thread, while no thread changes the environment.
bool ReadNumberSetting(const NumberSetting& setting, uint64_t& value, std::string& error);

}  // namespace common
