// The journal policy setting.
#include "apb/JournalPolicy.h"

#include <cstdlib>

#include "common/Text.h"

namespace apb {
namespace {

// Converts the journal policy between its text and its enum value: the environment's text goes to
// the parser, which compares it with the name of each entry in this table, so a policy left out
// here could be named but not chosen.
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
  // Reached only when the value matches no enumerator, for example after a cast.
  return "?";
}

bool ParseJournalPolicy(std::string_view text, JournalPolicy& policy) {
  text = common::Trim(text);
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
  // The caller must set policy beforehand, since success here leaves it unwritten.
  if (text == nullptr) return true;
  if (ParseJournalPolicy(text, policy)) return true;
  error = std::string(kJournalPolicyVariable) + "=\"" + common::ShownValue(text) +
          "\" is not one of sync (the default: every answer waits until its records are on the disk), "
          "write, off";
  return false;
}

}  // namespace apb
