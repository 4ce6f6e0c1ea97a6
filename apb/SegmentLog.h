// The batches the register accepted, in the order they were passed on, each once:
// the shared log that every client's send queue reads from with a cursor of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "apb/Crc.h"
#include "apb/InfoItem.h"
#include "apb/InfoList.h"

namespace apb {

// The body of a batch message sent from a whole segment (the text between the batch
// id line and the checksum line: its record lines, each with CR LF) and what that text
// does to the checksum, made once for every client sent it.
struct SharedBody {
  std::string text;
  Crc16Transform crc;
};

// One pruned batch: records with unique keys in ascending key-text order (SendId and
// SendTick 0), and the client it came from. Immutable once made (but for the caches
// below); shared by the log, every queue that has taken it but not yet folded all of
// it, and every queue it was sent to whole and that has not yet had it acknowledged.
struct Segment {
  std::vector<TAPBInfoItem> records;
  uint64_t sender = 0;    // serial of the client whose batch it was; 0 names no client
  uint64_t position = 0;  // records passed on before it since the start (see CatchUp.h)
  // Caches that the queues sending it whole share, filled on first use. They are
  // reached, like all of the log, only by the registry's owner under its lock.
  mutable std::unique_ptr<const SharedBody> body;
  // Bodies of batches of several segments sent whole together, this one the first:
  // the others (by address: see disjointFrom) and the body of them all. At most
  // kMaxGroupBodies are kept.
  struct GroupBody {
    std::vector<const Segment*> members;  // every segment of the batch, this one first
    std::unique_ptr<const SharedBody> body;
  };
  static constexpr size_t kMaxGroupBodies = 8;
  mutable std::vector<GroupBody> groupBodies;
  // Segments appended before this one and whether they share no key with it: queues
  // in step ask the same question of the same two segments. An earlier segment is
  // named by its address, which no other segment can have while this one is asked
  // about it (a segment made after one is freed is appended after this one).
  mutable std::vector<std::pair<const Segment*, bool>> disjointFrom;
};
using SegmentRef = std::shared_ptr<const Segment>;

// The batch's records as a segment (nullptr for an empty batch). When `liveRecords` is
// given, the segment's record count is added to it now and taken off when the last
// reference to the segment goes; it must outlive the segment. Throws std::bad_alloc
// (then nothing is added).
SegmentRef MakeSegment(const TAPBInfoList& batch, uint64_t sender = 0, size_t* liveRecords = nullptr,
                       uint64_t position = 0);

// Entries are numbered from 0 in the order appended; the log keeps those from Begin()
// to End() - 1. Readers (the clients' queues) each read the log from the end it had
// when they came; an entry goes as soon as every reader that was there when it was
// appended has passed it, so the log holds what the slowest reader has yet to read and
// nothing more. Thread rule: none of its own; the owner (the client registry)
// serialises access.
class SegmentLog {
 public:
  SegmentLog() = default;
  SegmentLog(const SegmentLog&) = delete;
  SegmentLog& operator=(const SegmentLog&) = delete;

  // A reader comes (it starts at End()) or goes (it has passed everything).
  void AddReader() { ++readers_; }
  void RemoveReader() { --readers_; }
  // Appends a segment (not null) for every reader there is now; returns its number.
  // With no reader it is dropped at once. Throws std::bad_alloc.
  uint64_t Append(SegmentRef segment);
  // A reader has passed the entry `seq` (each reader passes each entry once, in order).
  void Pass(uint64_t seq);
  uint64_t Begin() const { return begin_; }
  uint64_t End() const { return begin_ + entries_.size(); }
  // The entry numbered `seq`, Begin() <= seq < End().
  const SegmentRef& At(uint64_t seq) const { return entries_[static_cast<size_t>(seq - begin_)].segment; }
  // Records of the entries from `seq` (at least Begin()) to the end.
  uint64_t RecordsFrom(uint64_t seq) const;
  // Drops every entry (the readers are gone).
  void Clear();

 private:
  struct Entry {
    SegmentRef segment;
    uint64_t recordsBefore;  // records of every entry ever appended before this one
    size_t readers;          // readers that have yet to pass it
  };
  void DropPassed();
  std::deque<Entry> entries_;
  uint64_t begin_ = 0;
  uint64_t appendedRecords_ = 0;
  size_t readers_ = 0;
};

}  // namespace apb
