// The journal policy setting.
#include "apb/JournalPolicy.h"

#include <cstdlib>

namespace apb {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The value as it may be shown in a log line: it comes from outside.
std::string Shown(const char* value) {
  std::string shown;
  for (const char* p = value; *p != '\0' && shown.size() < 40; ++p) shown += *p >= ' ' && *p <= '~' ? *p : '?';
  return shown;
}

constexpr JournalPolicy kAll[] = {JournalPolicy::Sync, JournalPolicy::Write, JournalPolicy::Off};

}  // namespace

const char* JournalPolicyName(JournalPolicy policy) {
  switch (policy) {
    case JournalPolicy::Sync:
      return "sync";
    case JournalPolicy::Write:
      return "write";
    case JournalPolicy::Off:
      return "off";
  }
  return "?";
}

bool ParseJournalPolicy(std::string_view text, JournalPolicy& policy) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  for (const JournalPolicy candidate : kAll) {
    if (text == JournalPolicyName(candidate)) {
      policy = candidate;
      return true;
    }
  }
  return false;
}

bool ReadJournalPolicy(JournalPolicy& policy, std::string& error) {
  const char* text = std::getenv(kJournalPolicyVariable);
  if (text == nullptr) return true;
  if (ParseJournalPolicy(text, policy)) return true;
  error = std::string(kJournalPolicyVariable) + "=\"" + Shown(text) +
          "\" is not one of sync (the default: every answer waits until its records are on the disk), "
          "write, off";
  return false;
}

}  // namespace apb
