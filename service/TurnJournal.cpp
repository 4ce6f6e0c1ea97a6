// The journal's side of a loop turn: the held reads, the append, the answers or the
// merges taken back.
#include "service/TurnJournal.h"

#include <chrono>
#include <exception>
#include <utility>

#include "apb/InfoItem.h"
#include "platform/Log.h"

namespace service {

// A second call with a journal open changes nothing. The new journal is kept in a local until it
// has opened, so journal_ is either null or usable, and a failed call can be repeated.
bool TurnJournal::Open(const std::string& stateFilePath, std::string& error) {
  if (journal_) return true;
  try {
    auto journal = std::make_unique<apb::Journal>(apb::JournalPathBeside(stateFilePath), policy_, *fs_);
    if (!journal->Open(error)) return false;
    journal_ = std::move(journal);
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  return true;
}

// Needs a successful Open() first, as journal_ is used unchecked. changed is set on success alone,
// and is true when records were found or the file held bytes that did not count.
bool TurnJournal::Replay(apb::TAPBInfoList& reg, const apb::Journal::Progress& progress, bool& changed,
                         std::string& error) {
  apb::JournalReplay report;
  const auto start = std::chrono::steady_clock::now();
  const bool ok = apb::ReplayJournalInto(*journal_, reg, report, error, progress);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  const std::string line = journal_->Path() + ": " + apb::DescribeReplay(report) + " (took " +
                           std::to_string(took.count()) + " ms)";
  // Logged before the result is looked at, so a failed replay also leaves its figures in the log.
  if (report.bytesDiscarded > 0 || !report.warning.empty()) {
    platform::LogWarning(line);
  } else {
    platform::LogInfo(line);
  }
  if (!ok) {
    // Dropped so that a later Open() builds a new journal instead of returning true at once.
    journal_.reset();
    return false;
  }
  changed = report.records > 0 || report.bytesDiscarded > 0 || report.tornTail;
  return true;
}

bool TurnJournal::EmptyAfterSave(const apb::StateFileWriter& save, std::string& error) {
  return !journal_ || apb::EmptyAfterSave(*journal_, save, error);
}

// Merges a read into the register at once but keeps it back until End() has journalled it. Returns
// how many records the merge pruned: a batch of 10 with 7 left adds 3. Without a register the read
// is held unmerged and the result is 0.
uint64_t TurnJournal::Hold(int handle, apb::ReadOutcome read, apb::TAPBInfoList* reg) {
  uint64_t stale = 0;
  if (reg != nullptr) {
    for (const auto& batch : read.batches) {
      // Must come before the merge, which changes the entries whose earlier state is noted here
      // for End() to restore.
      reg->NotePriors(*batch, priors_, true);
      const int received = batch->Count();
      reg->MergeAndPrune(*batch, true);
      stale += static_cast<uint64_t>(received - batch->Count());
    }
  }
  turn_.push_back(HeldRead{handle, std::move(read)});
  return stale;
}

void TurnJournal::Forget(int handle) {
  for (HeldRead& held : turn_) {
    // The read itself stays, because its records are merged already and must still reach the
    // journal. Just the link to the client goes.
    if (held.handle == handle) held.handle = -1;
  }
}

// On true, stored receives the turn's reads, now fit to be answered and passed on; an empty turn
// leaves it untouched. On false the merges have been undone and the reads are dropped.
bool TurnJournal::End(apb::TAPBInfoList* reg, ServerCounters& counters, std::vector<HeldRead>& stored) {
  if (turn_.empty()) return true;
  std::vector<HeldRead> turn;
  // Swapping empties both members up front, so the next turn starts clean whichever way this one
  // ends.
  turn.swap(turn_);
  std::vector<apb::TAPBInfoList::Prior> priors;
  priors.swap(priors_);
  std::vector<apb::TAPBInfoItem> records;
  std::string error;
  bool appended = false;
  const auto appendStart = std::chrono::steady_clock::now();
  try {  // out of memory here is a failed append too: the merges must be taken back
    for (const HeldRead& held : turn) {
      for (const auto& batch : held.read.batches) {
        batch->ForEach([&records](const apb::TAPBInfoItem& r) { records.push_back(r); });
      }
    }
    // Without a journal the turn counts as stored.
    appended = !journal_ || journal_->Append(records, error);
  } catch (const std::exception& e) {
    error = std::string("cannot gather the turn's records: ") + e.what();
  }
  if (journal_ && !records.empty()) {
    ++counters.journalAppends;
    counters.journalAppendSecondsSum +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - appendStart).count();
    if (!appended) ++counters.journalAppendFailures;
    if (appended && journal_->Policy() == apb::JournalPolicy::Sync) ++counters.journalSyncs;
  }
  if (!appended) {
    const bool restored = reg == nullptr || reg->Restore(priors, true);
    ++failedTurns_;
    // One error line per series of failures; failedTurns_ counts the rest for the message on
    // recovery.
    if (!failing_) {
      platform::LogError("journal append failed: " + error + "; " + std::to_string(records.size()) +
                         " records of this turn are neither acknowledged nor passed on and are taken back " +
                         "from the register (their senders resend them); every turn tries again");
    }
    if (!restored)
      platform::LogError("the register could not take back the records of a failed journal append");
    failing_ = true;
    return false;
  }
  // A turn without records proves nothing about the journal, so it does not end the series.
  if (failing_ && !records.empty()) {
    platform::LogInfo("journal appends work again after " + std::to_string(failedTurns_) + " failed turn(s)");
    failing_ = false;
    failedTurns_ = 0;
  }
  stored = std::move(turn);
  return true;
}

}  // namespace service
