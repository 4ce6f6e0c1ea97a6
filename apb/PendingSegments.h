// What a client's send queue has still to take from the other clients' batches.
//
// The batches the register accepted are kept once, in the shared SegmentLog. A client
// keeps only a cursor into that log, and references to the segments it has begun to
// take; its own records (the TAPBInfoList it sends from) take the records of those
// segments, with the replacement rule of TAPBInfoList::MergeIncoming and in the order
// they were passed on, only as far as the queue must:
//   - before picking the next batch: the keys up to the last record the batch can take;
//   - before a positive answer removes records: everything (a fold after the removal
//     would bring back keys the removal took, where folding first leaves them taken);
//   - when it holds more than kMaxHeld segment references: everything.
// Negative answers and the 5000 ms expiry change only what was sent, which the merge
// rule does not look at, so they need no fold.
//
// A client in step with the stream (its queue empty, the segments pending at most a
// batch's records and sharing no key) is sent those segments whole: the batch is
// exactly their records in key-text order, so the message body is made once for every
// such client (on the first segment), and the queue keeps only "these segments, under
// this id, since this tick" (SendWhole) until an acknowledgement of the id drops them.
// While it holds segments sent so, the next may go the same way when they share no key
// with them. Anything else first has the
// queue take their records, outstanding as SelectUnsent would have left them
// (Materialise): a fold, a negative answer naming one, the 5000 ms window passing, a
// positive answer while other clients' records are pending, a catch-up. What the client is sent is therefore
// exactly what the queue would send had every batch been merged into it at once. A
// client that reads nothing is never asked for a batch (its connection is congested),
// so it costs a cursor, however much the others report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "apb/InfoList.h"
#include "apb/SegmentLog.h"

namespace apb {

// Thread rule: none of its own; the owner (the client registry) serialises access to it,
// its log and the queue's own records.
class PendingSegments {
 public:
  // Past this many segment references the queue folds them all: a client holds at
  // most this many besides its own records and its cursor.
  static constexpr size_t kMaxHeld = 256;

  PendingSegments() = default;
  ~PendingSegments() { Detach(); }
  PendingSegments(const PendingSegments&) = delete;
  PendingSegments& operator=(const PendingSegments&) = delete;

  // Reads `log` from its end on (a client takes only the batches passed on after it
  // came), skipping the segments whose sender is `self`. Without a log nothing is ever
  // pending. The log must outlive the reader, or Detach be called first.
  void Attach(SegmentLog* log, uint64_t self);
  // Passes everything and leaves the log.
  void Detach();

  // Folds what the next batch of up to `wanted` records can reach into `own`. False
  // when a failure (out of memory) ended the fold: what was folded stays folded, the
  // rest stays pending.
  bool FoldForSelect(TAPBInfoList& own, int wanted);
  // Folds every pending record into `own`; false as above.
  bool FoldAll(TAPBInfoList& own);
  // Forgets everything pending and every segment sent whole: the cursor moves to the
  // log's end.
  void Clear();
  // The client's own batch was appended as entry `seq`: passed at once when nothing
  // else is before it, so that a client holds nothing of its own making.
  void SkipOwn(uint64_t seq);

  // The log entry this client reads next.
  uint64_t Cursor() const { return cursor_; }
  // Records it has yet to take: of the segments it holds, and of the log past its
  // cursor but its own (a key may be counted more than once until folded). What it
  // holds back of memory; O(1).
  uint64_t Records() const;
  // What counting the keys (Keys) costs, in visits of a pending record: one for each,
  // and kSegmentVisits for each segment they are in (held, or in the log past the
  // cursor), which costs a source of the merge and its first record cold. O(1).
  static constexpr uint64_t kSegmentVisits = 4;
  uint64_t KeyVisits() const;
  // The records `own` would hold with everything pending folded in: its keys and every
  // other key pending, each once (a fold leaves one record per key). Changes nothing.
  // Exact at no cost with nothing pending, or with `own` empty and everything pending
  // in one segment (its keys are unique). Otherwise it merges the pending segments'
  // keys when KeyVisits() is at most `budget`, which it takes off the budget:
  // O(P log S + K log N) for P pending records in S segments, K distinct pending keys
  // and N records of `own`, with O(S) scratch. Nullopt, at no cost and with the budget
  // unchanged, when the visits exceed the budget or the scratch cannot be had: then
  // own.Count() + Records() (what it holds back) is the bound to show.
  std::optional<uint64_t> Keys(const TAPBInfoList& own, uint64_t& budget) const noexcept;
  size_t HeldSegments() const { return held_.size(); }
  // The position (Segment::position plus its index there) of the first record a fold
  // passed over although its stamp was later than the one the queue kept (a later
  // stamp with the same mark; see TAPBInfoList::MergeIncoming): the client never had
  // it. UINT64_MAX when there was none (or since the last TakePassedOver).
  uint64_t PassedOverFrom() const { return passedOverFrom_; }
  // PassedOverFrom, and forgets it (the owner has made up for those records).
  uint64_t TakePassedOver() { return std::exchange(passedOverFrom_, UINT64_MAX); }
  bool Empty() const { return held_.empty() && (log_ == nullptr || cursor_ >= log_->End()); }

  // ---- segments sent whole ----
  struct SentSegment {
    SegmentRef segment;
    uint16_t id = 0;
    uint32_t tick = 0;
  };
  // Segments a client may hold sent whole; past it the next batch comes from the queue.
  static constexpr size_t kMaxSent = 64;
  // The segments the next batch can be sent from whole, in the order passed on (false
  // when it cannot): when `own` is empty, nothing is held, the records pending are
  // those of the segments past the cursor (but the client's own), at most `maxRecords`
  // of them, no two of those or of the segments already sent whole share a key, and
  // at most kMaxSent would be sent whole. The queue with everything folded would then
  // hold the records sent whole (outstanding) and these segments' (unsent, each key
  // once), so the batch is all of their records in key-text order. O(segments) for
  // queues in step (the key checks are cached on the segments).
  bool NextWhole(const TAPBInfoList& own, size_t maxRecords, std::vector<const Segment*>& group);
  // Sends the segments NextWhole named: the cursor passes them, and they are
  // outstanding under `id` since `tick`. Throws std::bad_alloc (then nothing changed).
  void SendWhole(uint16_t id, uint32_t tick);
  // `own` takes the records of every segment sent whole, outstanding under their ids
  // and ticks, as SelectUnsent would have left them. False (nothing changed) when a
  // failure (out of memory) ended it.
  bool Materialise(TAPBInfoList& own);
  // A positive answer naming `id`: with no other client's record pending, the
  // segments sent whole under it are dropped (the queue holds nothing else: the
  // answer has nothing more to remove) and it returns true; otherwise false and
  // nothing changed (the caller folds everything first).
  bool AcknowledgeSent(uint16_t id);
  bool SentUnder(uint16_t id) const;
  // A segment sent whole 5000 ms before `now` or earlier (its records are due again).
  bool SentExpired(uint32_t now) const;
  bool HasSent() const { return !sent_.empty(); }
  uint64_t SentRecords() const { return sentRecords_; }
  const std::vector<SentSegment>& Sent() const { return sent_; }

 private:
  struct Held {
    SegmentRef segment;
    size_t next = 0;  // records before this one are folded
  };
  // Takes a reference to every log entry past the cursor that is not the client's
  // own; folds everything when that makes too many. Throws std::bad_alloc.
  void CatchUp(TAPBInfoList& own);
  // Moves the cursor past one entry.
  void Advance();
  // Folds the records whose key-text order is at most `bound`, key by key, each key's
  // records of all held segments at once in the order passed on (one lookup per key).
  // Frees what is all folded. Throws std::bad_alloc; `next` names the first record
  // not folded.
  void FoldThrough(TAPBInfoList& own, KeyOrder bound);

  // Whether the key is in a segment sent whole.
  bool InSent(int64_t key) const;

  SegmentLog* log_ = nullptr;
  uint64_t self_ = 0;
  std::vector<SentSegment> sent_;  // in the order sent; no two share a key
  uint64_t sentRecords_ = 0;
  uint64_t cursor_ = 0;
  std::deque<Held> held_;
  uint64_t heldRecords_ = 0;  // records of held segments not yet folded
  uint64_t ownAhead_ = 0;     // records of its own segments past the cursor
  uint64_t passedOverFrom_ = UINT64_MAX;
};

}  // namespace apb
