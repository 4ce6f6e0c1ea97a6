// The dispatch mode setting.
#include "service/Dispatch.h"

#include <cstdlib>
#include <string>

#include "platform/Log.h"

namespace service {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool EqualsLower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

const char* DispatchModeName(DispatchMode mode) { return mode == DispatchMode::Immediate ? "immediate" : "tick"; }

bool ParseDispatchMode(std::string_view text, DispatchMode& mode) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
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
  if (value == nullptr || *value == '\0') return mode;
  if (!ParseDispatchMode(value, mode)) {
    // Shown bounded and printable: the value comes from outside.
    std::string shown;
    for (const char* p = value; *p != '\0' && shown.size() < 40; ++p) shown += *p >= ' ' && *p <= '~' ? *p : '?';
    platform::LogWarning("APB_DISPATCH=\"" + shown + "\" is neither \"tick\" nor \"immediate\"; using tick");
  }
  return mode;
}

}  // namespace service
