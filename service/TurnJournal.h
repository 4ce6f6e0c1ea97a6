// The journal's side of a loop turn: the journal file (apb::Journal) and, under the
// sync and write policies, the reads of the current turn held until their records
// are in it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "apb/InfoList.h"
#include "apb/Journal.h"
#include "apb/ReadOutcome.h"
#include "platform/FileSystem.h"
#include "service/ServerCounters.h"

namespace apb {
class StateFileWriter;
}

namespace service {

// Under the sync and write policies a loop turn's reads are merged into the register
// at once (Hold), so that later reads of the turn are pruned against their records,
// but answered and passed on only at the end of the turn (End), once every record the
// turn accepted is in the journal (one append for the whole turn). When the append
// fails nothing of the turn leaves: its merges are taken back.
// Thread rule: the service's worker thread.
class TurnJournal {
 public:
  // A read of the turn, in the order the reads came.
  struct HeldRead {
    int handle;  // -1 once the connection closed: no answer, the batches still go to all
    apb::ReadOutcome read;
  };

  // The policy the journal opens with (before Open).
  void SetPolicy(apb::JournalPolicy policy) { policy_ = policy; }
  apb::JournalPolicy Policy() const { return policy_; }
  // The file system of the journal (not owned; before Open).
  void SetFileSystem(platform::FileSystem& fs) { fs_ = &fs; }

  // Opens the journal beside the state file; true at once when it is open already.
  // False with the reason (the journal stays closed) when it cannot be opened.
  bool Open(const std::string& stateFilePath, std::string& error);
  // Replays the journal into the register (one log line says what it found),
  // pinging `progress` as it moves on. `changed`: it took records or cut damage off,
  // so the state file should be saved at once. False (the journal closed again)
  // when it cannot be read.
  bool Replay(apb::TAPBInfoList& reg, const apb::Journal::Progress& progress, bool& changed,
              std::string& error);
  void Close() { journal_.reset(); }
  // After a save of the state file: the journal emptied when the save is durable
  // (apb::EmptyAfterSave); true when there is no journal.
  bool EmptyAfterSave(const apb::StateFileWriter& save, std::string& error);
  uint64_t Size() const { return journal_ ? journal_->Size() : 0; }
  // Where the next append goes (apb::Journal::Mark; 0 when there is no journal): taken
  // with a snapshot of the register for a save on the saver thread.
  uint64_t Mark() const { return journal_ ? journal_->Mark() : 0; }
  // After such a save turned out durable: drops what was appended before `mark`,
  // keeping what came after the snapshot (apb::Journal::EmptyUpTo); true when there is
  // no journal. Only when no emptying ran since the mark was taken.
  bool EmptyUpTo(uint64_t mark, std::string& error) { return !journal_ || journal_->EmptyUpTo(mark, error); }

  // Whether reads are held to the end of the turn: a journal is open and its policy
  // is not off.
  bool Holds() const { return journal_ && journal_->Policy() != apb::JournalPolicy::Off; }
  // Merges the read's batches into the register (when there is one; what it held of
  // their keys noted first) and holds the read. Returns the stale records pruned.
  uint64_t Hold(int handle, apb::ReadOutcome read, apb::TAPBInfoList* reg);
  // A connection closed: its held reads get no answer (a later connection may be
  // given the same handle).
  void Forget(int handle);
  // The end of the turn: every record it holds goes to the journal in one append.
  // True when they are stored (or nothing was held): `stored` then holds the turn's
  // reads, in arrival order, to answer and pass on. False when the append failed:
  // the merges are taken back from the register, the answers dropped, and the next
  // turn tries again. The journal's counters go to `counters`.
  bool End(apb::TAPBInfoList* reg, ServerCounters& counters, std::vector<HeldRead>& stored);

 private:
  apb::JournalPolicy policy_ = apb::kDefaultJournalPolicy;
  platform::FileSystem* fs_ = &platform::SystemFileSystem();
  std::unique_ptr<apb::Journal> journal_;  // open from the configuration to the stop
  // The reads of the current turn and what the register held of the keys they merged.
  std::vector<HeldRead> turn_;
  std::vector<apb::TAPBInfoList::Prior> priors_;
  bool failing_ = false;      // an append failed and none has succeeded since
  uint64_t failedTurns_ = 0;  // turns taken back in the current failure
};

}  // namespace service
