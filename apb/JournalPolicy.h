// How far the journal goes before a batch is answered: APB_JOURNAL, read once at
// start from the environment.
#pragma once

#include <string>
#include <string_view>

namespace apb {

enum class JournalPolicy {
  Sync,   // written and flushed to the disk (fdatasync): survives a power cut
  Write,  // written to the system: survives a crash of the process, not of the machine
  Off,    // no journal: only the state file (what was merged since its last save is lost)
};

constexpr const char* kJournalPolicyVariable = "APB_JOURNAL";
constexpr JournalPolicy kDefaultJournalPolicy = JournalPolicy::Sync;

// "sync", "write" or "off".
const char* JournalPolicyName(JournalPolicy policy);

// Exactly one of the names above (lower case, blanks around it allowed); false
// (policy unchanged) for anything else, an empty text included. Thread rule: any thread.
bool ParseJournalPolicy(std::string_view text, JournalPolicy& policy);

// The policy from the environment; unset keeps `policy`. False, with a message naming
// the variable, its value (bounded, printable) and the values it may take in `error`,
// when it is set to anything else: the service must then refuse to start, since a typo
// must not silently weaken what an answer promises. Thread rule: any thread, before
// other threads change the environment.
bool ReadJournalPolicy(JournalPolicy& policy, std::string& error);

}  // namespace apb
