// The journal "Torvane.jnl" beside the state file: the records the server accepts are
// appended to it (and, by policy, flushed to the disk) before their batches are
// answered; at start-up it is replayed over the loaded state file through the same
// merge the live path uses; every durable save of the state file empties it.
//
// Layout: a file of a fixed length that grows only in large steps, so that an append
// and its fdatasync write data alone (no block is allocated and the size does not
// change while the appends fit). It begins with a 4096-byte head holding two header
// slots, at offsets 0 and 512, of which the valid one with the greater generation
// counts (both hold the same generation but while one is being written):
//   magic       4 bytes  "APBH"
//   version     4 bytes  2
//   generation  8 bytes  unsigned little-endian, 1 for a new file
//   start       8 bytes  unsigned little-endian: where the live entries begin (>= 4096)
//   checksum    4 bytes  CRC-32C (little-endian) of the 24 bytes before it
// Emptying writes the next generation into one slot, flushes, then into the other
// and flushes again (a torn write leaves the other slot in force; a slot damaged
// later leaves its twin). From offset 4096 on the
// entries follow one another from the slot's start on; each holds the records of one Append() call, in order:
//   magic       4 bytes  "APBE"
//   length      4 bytes  unsigned little-endian: payload bytes, a multiple of 13, > 0
//   generation  8 bytes  the header's generation when the entry was written
//   checksum    4 bytes  CRC-32C (little-endian) of the length, generation and payload
//   payload     13-byte records, encoded as in the state file
// Only entries of the header's generation are live: whatever an earlier generation
// left beyond them (entries, the zeros the file grew by) is never replayed.
//
// The first layout, still read (once, at the first start after an upgrade) and kept
// until the next emptying turns it into the one above: no head, the file is the
// entries alone, each "APBJ", length, checksum (of the length and the payload),
// payload, emptied by cutting the file to length 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "apb/InfoItem.h"
#include "apb/JournalPolicy.h"
#include "platform/FileSystem.h"

namespace apb {

class TAPBInfoList;
class StateFileWriter;

constexpr const char* kJournalFileName = "Torvane.jnl";
// An entry's header in the first layout ("APBJ", length, checksum).
constexpr size_t kJournalHeaderBytes = 12;
// An entry's header in the current layout ("APBE", length, generation, checksum).
constexpr size_t kJournalEntryHeaderBytes = 20;
// Where the entries start in the current layout; the two header slots lie before it.
constexpr uint64_t kJournalDataStart = 4096;
constexpr uint64_t kJournalSlotBytes = 28;
constexpr uint64_t kJournalSlotOffsets[2] = {0, 512};
// A new file's length (the head and room for the entries); it grows by doubling (at
// most 64 MiB a step), in whole MiB, when an append does not fit.
constexpr uint64_t kJournalInitialBytes = kJournalDataStart + (uint64_t{1} << 20);
// The most records one entry holds; an Append() of more writes several entries (in
// one write, with one flush). Replay refuses a length field beyond it before it
// allocates anything.
constexpr size_t kJournalMaxEntryRecords = size_t{1} << 20;

// The journal's path for a state file's path: the same directory, kJournalFileName.
std::string JournalPathBeside(const std::string& stateFilePath);

// What a replay found, for the log.
struct JournalReplay {
  uint64_t entries = 0;           // whole entries handed back
  uint64_t records = 0;           // records in them
  uint64_t bytesDiscarded = 0;    // damaged bytes skipped or cut off
  uint64_t damagedStretches = 0;  // damaged stretches with a whole entry after them
  bool tornTail = false;          // the file ended in an incomplete or damaged entry, now cut off
  std::string corruptCopy;        // where the file was copied before a damaged stretch was skipped
  std::string warning;            // what failed besides (the copy, cutting the tail); "" if nothing
};

// One line for the log: entries, records, bytes discarded, and where a copy was kept.
std::string DescribeReplay(const JournalReplay& replay);

// The journal file, open for the life of the object and locked against a second
// writer. Errors are returned as false with a message (the failed step, the path and
// the system's reason). Thread rule: one thread (the service's worker thread).
class Journal {
 public:
  // `fs` (not owned) outlives the journal.
  Journal(std::string path, JournalPolicy policy, platform::FileSystem& fs = platform::SystemFileSystem());
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Opens the file, creating it (and flushing its directory, so that the name
  // survives a power cut) when missing, and takes its lock. Refuses anything but a
  // regular file without waiting on it. Under JournalPolicy::Off a missing file is not
  // created (Replay and Empty then have nothing to do), but one left by an earlier run
  // is opened, so that it is still replayed and emptied.
  bool Open(std::string& error);

  // Opens the file for Replay() only, as a reader beside a running server may: no
  // lock, nothing created, and Replay() changes nothing (a damaged stretch is passed
  // over without a copy, a torn end is reported but not cut). A missing file is an
  // empty journal. Append() and Empty() refuse. Size() is known once it returns (it
  // reads the entries once to find their end).
  bool OpenForReading(std::string& error);

  // Hands every whole entry back in file order. A damaged stretch followed by a whole
  // entry is skipped (the file is first copied to "<path>.corrupt-<date>-<time>" for
  // inspection); a damaged or incomplete end is cut off, so that later entries follow
  // the last whole one. False only when the file cannot be read: then nothing more is
  // handed back. REQUIRES: Open() succeeded; called before the first Append().
  // Linear in the file's size whatever its bytes: after damage one scan finds where
  // the next whole entry starts (Journal.cpp). `progress`, when set, is called after
  // each entry and each 64 KiB scanned, so that a long replay can show it is moving
  // (the service pings its watchdog from it).
  using EntrySink = std::function<void(const std::vector<TAPBInfoItem>& records)>;
  using Progress = std::function<void()>;
  bool Replay(const EntrySink& sink, JournalReplay& report, std::string& error,
              const Progress& progress = {});

  // Appends the records as one entry (several beyond kJournalMaxEntryRecords) with
  // one write and, under JournalPolicy::Sync, one fdatasync; true once that is done.
  // No records, or JournalPolicy::Off: nothing is written, true. On a failure (disk
  // full, I/O error) the file is cut back to its last whole entry, so nothing half
  // written is ever replayed, and false says why; the records are not in the journal
  // and the next call tries again. REQUIRES: Open() succeeded.
  bool Append(std::span<const TAPBInfoItem> records, std::string& error);

  // Drops every entry: the header slots are written with the next generation, one
  // after the other, each flushed (a journal of the first layout is cut to length 0 and laid out anew; under
  // JournalPolicy::Off the file is only cut to length 0). Call only after a save of
  // the state file that holds every record appended so far is durable (EmptyAfterSave).
  bool Empty(std::string& error);

  // Where the next entry goes: a mark for EmptyUpTo.
  uint64_t Mark() const { return end_; }
  // Drops the entries before `mark` (a Mark() taken when a snapshot of the register
  // was taken), keeping those appended since: the header's start moves to the mark,
  // flushed, and when they fit before it they are copied to the front under the next
  // generation, flushed, and the header names that. A crash at any step leaves them
  // live (and at worst some of the dropped ones, which the durable save holds). A
  // mark at the end is Empty(). The first layout is kept whole. Call only after a save
  // that holds every record appended before the mark is durable.
  bool EmptyUpTo(uint64_t mark, std::string& error);

  // The bytes of the live entries as far as this object knows (0: nothing to replay).
  uint64_t Size() const { return end_ - start_; }
  // The file's length: what it holds preallocated besides the entries.
  uint64_t FileBytes() const { return allocated_; }
  // The header's generation (0 for a journal of the first layout).
  uint64_t Generation() const { return layout_ == Layout::Framed ? generation_ : 0; }
  const std::string& Path() const { return path_; }
  JournalPolicy Policy() const { return policy_; }

 private:
  enum class Layout { Plain, Framed };  // the first layout; the current one
  enum class EntryState { Whole, Damaged, Failed };
  EntryState ReadEntry(uint64_t offset, uint64_t size, std::vector<uint8_t>& payload, std::string& error);
  bool CopyAside(uint64_t size, std::string& copyPath, std::string& error);
  bool CutBack(std::string& error);  // what lies at end_ (cutBytes_ of it) never replays
  // Reads the head of a file of `size` bytes: the current layout when a slot is valid.
  bool ReadLayout(uint64_t size, std::string& error);
  // Lays a file of length 0 out anew: the head with generation 1, then zeros.
  bool LayOut(std::string& error);
  bool WriteSlot(std::string& error);   // generation_ and start_ into slot_
  bool WriteSlots(std::string& error);  // into both, one after the other, each flushed
  bool Grow(uint64_t needed, std::string& error);
  bool WriteZeros(uint64_t from, uint64_t to, std::string& error);
  bool FindEnd(std::string& error);  // end_ from a replay that hands nothing back

  std::string path_;
  JournalPolicy policy_;
  platform::FileSystem& fs_;
  int fd_ = -1;
  Layout layout_ = Layout::Plain;
  uint64_t generation_ = 0;  // the live entries' generation (Framed)
  int slot_ = 0;             // the header slot in force (Framed)
  uint64_t dataStart_ = 0;   // where the entries start: kJournalDataStart, or 0 (Plain)
  uint64_t start_ = 0;       // where the live entries start (the slot's start; Plain: 0)
  uint64_t end_ = 0;         // end of the last whole entry
  uint64_t allocated_ = 0;   // the file's length as far as this object knows
  bool endKnown_ = true;     // false from Open() until a replay found end_ (Framed)
  bool slotDirty_ = false;   // the slot's flush failed: written again before the next entry
  bool needsCut_ = false;    // a failed append left bytes beyond end_ that could not be cut yet
  uint64_t cutBytes_ = 0;    // how many (Framed: zeroed), from end_
  bool absent_ = false;      // JournalPolicy::Off and no file: nothing to replay or empty
  bool readOnly_ = false;    // opened by OpenForReading
};

// Replays the journal into the register with the live path's merge (MergeAndPrune),
// entry by entry in file order. Thread rule: the register's user; takes its lock.
bool ReplayJournalInto(Journal& journal, TAPBInfoList& reg, JournalReplay& report, std::string& error,
                       const Journal::Progress& progress = {});

// After a save of the state file: empties the journal when the save is durable (the
// new file written, flushed, renamed into place and its directory flushed); otherwise
// keeps it, since the state file on the disk may still be the older one, and says so.
// Thread rule: the journal's thread.
bool EmptyAfterSave(Journal& journal, const StateFileWriter& save, std::string& error);

}  // namespace apb
