// The passage register, a send queue or a batch: a sorted, locked list of passage
// records with one record per key, in ascending key-text order.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "apb/InfoItem.h"
#include "apb/RecordChunks.h"
#include "platform/ReentrantLock.h"
#include "platform/ThreadAnnotations.h"

namespace apb {

// Owns its records. Thread rule: every operation but Lock/Unlock takes a LockFlag:
// true takes the list's own re-entrant lock for the whole operation; false means the
// caller guarantees exclusive use (it holds this lock, or the client registry's lock
// for a send queue, or the list is private to it). Lock order: client registry
// first, then a send queue; the passage register's lock is never held together with
// the registry's.
class TAPBInfoList {
 public:
  // Batch ids run 1 .. kMaxBatchId and then 1 again; 0 and 65535 are never handed out.
  static constexpr uint16_t kMaxBatchId = 0xFFFE;

  TAPBInfoList() = default;
  ~TAPBInfoList() = default;
  TAPBInfoList(const TAPBInfoList&) = delete;
  TAPBInfoList& operator=(const TAPBInfoList&) = delete;

  void Lock() APB_ACQUIRE(lock_) { lock_.Lock(); }
  void Unlock() APB_RELEASE(lock_) { lock_.Unlock(); }
  // The list's lock, for a platform::LockGuard over several operations.
  platform::ReentrantLock& ListLock() APB_RETURN_CAPABILITY(lock_) { return lock_; }

  // Inserts a new record (unsent, whatever SendId/SendTick the argument holds) or
  // gives a held one a strictly later stamp, with its mark, making it unsent. True
  // only when a new record was inserted. Failures are swallowed (false).
  bool AddOrUpdate(const TAPBInfoItem& record, bool LockFlag);

  // A send queue takes a batch another client delivered: a held record takes the
  // batch record's stamp and mark (and becomes unsent) when the stamp is equal or
  // later AND the mark differs; an unknown key is inserted. The batch is unchanged.
  // The first failure ends the pass (swallowed).
  void MergeIncoming(const TAPBInfoList& batch, bool LockFlag);
  // The same rule for one record; throws std::bad_alloc when it cannot be inserted.
  void MergeIncomingRecord(const TAPBInfoItem& record, bool LockFlag);
  // The same rule for records of one key, taken one after the other in the order
  // given, with one lookup: the queue ends as MergeIncomingRecord of each in turn
  // leaves it. Throws std::bad_alloc (then nothing changed). Caller serialises.
  // Returns the index of the first record whose stamp the queue ends later than
  // (a later stamp with the mark the queue held, which the rule does not take),
  // or `count` when the queue ends holding the latest stamp given.
  size_t MergeIncomingSameKey(const TAPBInfoItem* const* records, size_t count);

  // The passage register takes a received batch: new keys are inserted, strictly
  // later stamps replace the held record; every other batch record is removed from
  // the batch, which then holds exactly the changes. The first failure ends the
  // pass (swallowed); the batch records from that one on stay.
  void MergeAndPrune(TAPBInfoList& batch, bool LockFlag);

  // What the register held of one key before a merge, so that the merge can be taken
  // back (when its records could not be stored, say).
  struct Prior {
    int64_t key = 0;
    bool held = false;  // false: the key was not in the list
    int32_t stamp = 0;
    uint8_t mark = 0;
  };
  // Appends to `priors` what the list holds now of every key of `batch`.
  void NotePriors(const TAPBInfoList& batch, std::vector<Prior>& priors, bool LockFlag);
  // Puts every key named in `priors` back as its first entry there describes it
  // (inserted, given its older stamp and mark, or removed). False when a failure
  // (out of memory) ended the pass.
  bool Restore(const std::vector<Prior>& priors, bool LockFlag);

  // Picks up to maxCount unsent records in key-text order (at least one when any is
  // unsent), marks them outstanding under the next batch id and the current tick,
  // and copies them (unsent) into dest. `id` is written only when a record was
  // picked. True unless a failure ended the pass (records already marked stay
  // outstanding). Costs O(1) when nothing is unsent.
  bool SelectUnsent(int maxCount, uint32_t& id, TAPBInfoList& dest, bool LockFlag);
  // The same without a list to copy to: f(const TAPBInfoItem&) sees each picked record
  // (already outstanding) in key-text order. Returns the records picked; a failure of f
  // passes to the caller, the records already picked staying outstanding. Caller
  // serialises.
  template <class F>
  int SelectUnsentEach(int maxCount, uint32_t& id, F&& f);

  // Deletes every record outstanding under `id`. Id 0 names no batch (it marks the
  // records that are not outstanding) and deletes nothing.
  void RemoveAcknowledged(uint16_t id, bool LockFlag);

  // Makes every record outstanding under `id` unsent.
  void ReleaseOutstanding(uint16_t id, bool LockFlag);

  // Makes every record that is no longer fresh (sent 5000 ms ago or earlier) unsent.
  // Costs O(1) when nothing is outstanding.
  void ExpireOutstanding(bool LockFlag);

  // Reading; the caller holds the lock when others may use the list.
  int Count() const { return records_.Count(); }
  int UnsentCount() const { return records_.Unsent(); }
  int OutstandingCount() const { return records_.Outstanding(); }
  // Record at an index of key-text order; std::out_of_range outside 0..Count-1.
  const TAPBInfoItem& Item(int index) const {
    if (index < 0 || index >= records_.Count()) throw std::out_of_range("TAPBInfoList index out of bounds");
    return records_.ItemAt(index);
  }
  // The key of the n-th (from 1) unsent record in key-text order; false when fewer
  // than n are unsent.
  bool NthUnsentKey(int n, int64_t& key) const;
  // The held record of a key, or nullptr.
  const TAPBInfoItem* FindKey(int64_t key) const;
  // Calls f(const TAPBInfoItem&) for every record in ascending key-text order.
  template <class F>
  void ForEach(F&& f) const {
    records_.ForEach(f);
  }
  // Makes `into` a copy of every record that shares their storage with the list
  // (RecordChunks::Freeze): O(chunks); while `into` holds them, a change copies the
  // chunk it writes to first. The caller holds the lock when others may use the list.
  // Throws std::bad_alloc (then `into` is empty).
  void Freeze(FrozenRecords& into) const { records_.Freeze(into); }
  // Calls f(const TAPBInfoItem&) for the records after `after` in key-text order (from
  // the first when `fromStart`) until f returns false; true when it reached the end.
  // O(log chunks) to find the start.
  template <class F>
  bool ForEachAfter(bool fromStart, KeyOrder after, F&& f) const {
    int lo = 0;
    int hi = records_.ChunkCount();
    if (!fromStart) {
      // The first chunk whose last record is past `after`.
      while (lo < hi) {
        const int mid = (lo + hi) / 2;
        const TAPBInfoItem& last = records_.At(RecordChunks::Pos{mid, records_.ChunkSize(mid) - 1});
        if (KeyTextOrder(last.Key) <= after) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
    }
    for (int c = lo; c < records_.ChunkCount(); ++c) {
      for (int i = 0; i < records_.ChunkSize(c); ++i) {
        const TAPBInfoItem& r = records_.At(RecordChunks::Pos{c, i});
        if (!fromStart && KeyTextOrder(r.Key) <= after) continue;
        if (!f(r)) return c == records_.ChunkCount() - 1 && i == records_.ChunkSize(c) - 1;
      }
    }
    return true;
  }
  // A catch-up value read from the register: inserted (unsent) when the key is not
  // held, replacing a held record only when its stamp is strictly later, whatever the
  // marks (so an older stamp never replaces a newer one). True when it changed the
  // list. Throws std::bad_alloc (then nothing changed). Caller serialises.
  bool MergeCatchUpRecord(const TAPBInfoItem& record);
  // The last batch id handed out; 0 before the first.
  uint16_t NextId() const { return nextId_; }
  // Hands out the next batch id as SelectUnsent does for a batch whose records this
  // list does not hold itself (they are sent from a segment shared with other queues).
  uint16_t TakeBatchId() {
    nextId_ = nextId_ < kMaxBatchId ? static_cast<uint16_t>(nextId_ + 1) : uint16_t{1};
    return nextId_;
  }
  // Inserts a record of a key not held, outstanding under `id` since `tick`, as
  // SelectUnsent would have left it: what a batch sent from a shared segment becomes
  // when the queue must hold it itself. Returns false (nothing changed) when the key
  // is held. Throws std::bad_alloc (then nothing changed). Caller serialises.
  bool InsertSent(const TAPBInfoItem& record, uint16_t id, uint32_t tick);

  // Frees every record (the caller holds the lock when others may use the list).
  void Clear() noexcept { records_.Clear(); }

  size_t MemoryBytes() const { return sizeof(*this) + records_.MemoryBytes(); }

 private:
  // The tick a selection stamps its records with.
  static uint32_t SelectionTick();
  // Inserts or updates without locking or catching; throws on failure.
  bool AddOrUpdateUnlocked(const TAPBInfoItem& record);

  platform::ReentrantLock lock_;
  RecordChunks records_;
  uint16_t nextId_ = 0;
};

template <class F>
int TAPBInfoList::SelectUnsentEach(int maxCount, uint32_t& id, F&& f) {
  if (records_.Unsent() == 0) return 0;
  int taken = 0;
  bool started = false;
  uint32_t tick = 0;
  for (int c = 0; c < records_.ChunkCount(); ++c) {
    if (records_.ChunkOutstanding(c) == records_.ChunkSize(c)) continue;
    for (int i = 0; i < records_.ChunkSize(c); ++i) {
      const RecordChunks::Pos pos{c, i};
      const TAPBInfoItem& r = records_.At(pos);
      if (r.SendId != 0) continue;
      if (!started) {
        nextId_ = nextId_ < kMaxBatchId ? static_cast<uint16_t>(nextId_ + 1) : uint16_t{1};
        id = nextId_;
        tick = SelectionTick();
        started = true;
      }
      records_.MarkSent(pos, nextId_, tick);
      f(r);
      if (++taken >= maxCount) return taken;
    }
  }
  return taken;
}

}  // namespace apb
