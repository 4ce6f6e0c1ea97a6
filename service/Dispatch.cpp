// The dispatch mode setting.
#include "service/Dispatch.h"

#include <cstdlib>
#include <string>

#include "common/Text.h"
#include "platform/Log.h"

namespace service {
namespace {

// Folds only the ASCII letters A to Z of `text`, whatever the locale; `lower` is compared as it
// stands, so it must already be in lower case.
bool EqualsLower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

const char* DispatchModeName(DispatchMode mode) {
  return mode == DispatchMode::Immediate ? "immediate" : "tick";
}

// `mode` is written only on a match, which lets DispatchModeFromEnvironment preset its fallback
// and keep it when this returns false.
bool ParseDispatchMode(std::string_view text, DispatchMode& mode) {
  text = common::Trim(text);
  if (EqualsLower(text, "tick")) {
    mode = DispatchMode::Tick;
    return true;
  }
  if (EqualsLower(text, "immediate")) {
    mode = DispatchMode::Immediate;
    return true;
  }
  return false;
}

DispatchMode DispatchModeFromEnvironment() {
  const char* value = std::getenv("APB_DISPATCH");
  DispatchMode mode = DispatchMode::Tick;
  // Unset and empty return here without a warning; a value of blanks alone goes on to the parser,
  // is trimmed to nothing, matches neither word and is warned about.
  if (value == nullptr || *value == '\0') return mode;
  if (!ParseDispatchMode(value, mode)) {
    // Shown bounded and printable: the value comes from outside.
    platform::LogWarning("APB_DISPATCH=\"" + common::ShownValue(value) +
                         "\" is neither \"tick\" nor \"immediate\"; using tick");
  }
  return mode;
}

}  // namespace service
