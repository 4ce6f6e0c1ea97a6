// A client's send queue over shared segments. The records a merge accepted (one
// pruned batch, in key-text order) become one immutable, reference-counted segment;
// every other client's queue keeps a reference to it instead of a copy of its records.
// A queue folds its pending segments into its own records (a TAPBInfoList, with the
// replacement rule of MergeIncoming, in arrival order) only as far as it must:
//   - before picking the next batch: the keys up to the last record the batch can take;
//   - before a positive answer removes records: everything (a fold after the removal
//     would bring back keys the removal took, where folding first leaves them taken);
//   - when the list of pending segments grows long (kMaxPendingSegments).
// Negative answers and the 5000 ms expiry change only what was sent, which the merge
// rule does not look at, so they need no fold. What the client is sent is therefore
// exactly what the eager queue (MergeIncoming at every broadcast) would send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "apb/InfoItem.h"
#include "apb/InfoList.h"

namespace apb {

// One pruned batch: records with unique keys in ascending key-text order (SendId and
// SendTick 0). Immutable once made; shared by every queue that holds it.
struct Segment {
  std::vector<TAPBInfoItem> records;
};
using SegmentRef = std::shared_ptr<const Segment>;

// The batch's records as a segment (nullptr for an empty batch). Thread rule: the
// caller holds the batch's lock or owns it.
SegmentRef MakeSegment(const TAPBInfoList& batch);

// Thread rule: none of its own; the owner (the client registry) serialises access.
class SegmentQueue {
 public:
  // Past this many pending segments the queue folds them all (a client that reads
  // nothing holds at most this many references besides its own records).
  static constexpr size_t kMaxPendingSegments = 256;

  SegmentQueue() = default;
  SegmentQueue(const SegmentQueue&) = delete;
  SegmentQueue& operator=(const SegmentQueue&) = delete;

  // Takes a reference to a segment another client's batch became (O(1), or a fold of
  // everything pending when the list is full).
  void Push(SegmentRef segment);

  // As TAPBInfoList::SelectUnsent, after folding what the batch can reach.
  bool SelectUnsent(int maxCount, uint32_t& id, TAPBInfoList& dest);
  // As TAPBInfoList::RemoveAcknowledged, after folding everything pending.
  void RemoveAcknowledged(uint16_t id);
  void ReleaseOutstanding(uint16_t id) { own_.ReleaseOutstanding(id, false); }
  void ExpireOutstanding() { own_.ExpireOutstanding(false); }

  // Folds every pending segment into the queue's own records.
  void FoldAll();

  // Records of its own, and records of pending segments not yet folded (a key may be
  // counted more than once until folded).
  int OwnCount() const { return own_.Count(); }
  size_t PendingRecords() const { return pendingRecords_; }
  size_t PendingSegments() const { return pending_.size(); }
  bool Empty() const { return own_.Count() == 0 && pending_.empty(); }
  const TAPBInfoList& Own() const { return own_; }

 private:
  struct Entry {
    SegmentRef segment;
    size_t next = 0;  // records before this one are folded
  };
  // Folds, entry by entry in arrival order, the records whose key-text order is at
  // most `bound` (per key that is the arrival order too). Frees what is all folded.
  void FoldThrough(KeyOrder bound);
  void FoldRecord(const TAPBInfoItem& record);

  TAPBInfoList own_;
  std::deque<Entry> pending_;
  size_t pendingRecords_ = 0;
};

}  // namespace apb
