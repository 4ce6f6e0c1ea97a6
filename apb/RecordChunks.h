// Internal to the anti-passback core: the ordered container behind TAPBInfoList.
// Records are kept inline (24 bytes each) in chunks of up to kChunkCapacity records;
// each chunk is a contiguous array sorted by key-text order, and the chunks follow one
// another in that order. A lookup is a binary search over the chunks' first keys (a
// compact table that stays in cache), then over the chunk's fences (the key of every
// kSegment-th record, one cache line at the head of the chunk), then inside one
// segment whose cache lines are all fetched at once: a few memory round trips per
// lookup however large the list. An insert moves at most one chunk's records.
// Per-chunk counts of outstanding records let the send operations skip chunks that
// have nothing for them, and per-chunk start indexes (rebuilt lazily) give index access.
// A frozen copy (Freeze) shares the chunks' storage: a chunk that one still holds is
// copied before the container writes to it, so the frozen records never change and a
// copy of the whole list costs a reference per chunk.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "apb/InfoItem.h"

namespace apb {

// The records of a list at one moment, sharing their storage with the list (see
// RecordChunks::Freeze). Thread rule: filled, cleared and destroyed on the thread that
// changes the list (the storage's reference counts are that thread's alone); between
// those, any thread may read the records, which nothing writes while it holds them.
class FrozenRecords {
 public:
  FrozenRecords() = default;
  FrozenRecords(const FrozenRecords&) = delete;
  FrozenRecords& operator=(const FrozenRecords&) = delete;

  size_t Count() const { return count_; }
  // Calls f(const TAPBInfoItem* items, int n) for each run of records, in the list's order.
  template <class F>
  void ForEachRun(F&& f) const {
    for (const Run& r : runs_) f(r.items.get(), r.size);
  }
  // Lets go of the storage (the list writes to its chunks in place again).
  void Clear() noexcept {
    runs_.clear();
    count_ = 0;
  }

 private:
  friend class RecordChunks;
  struct Run {
    std::shared_ptr<const TAPBInfoItem> items;  // owns the chunk's storage
    int size = 0;
  };
  std::vector<Run> runs_;
  size_t count_ = 0;
};

// Thread rule: none of its own; TAPBInfoList serialises access.
class RecordChunks {
 public:
  static constexpr int kChunkCapacity = 256;
  static constexpr int kSegment = 16;
  static constexpr int kFences = kChunkCapacity / kSegment;

  // A record's place: chunk number and index inside the chunk.
  struct Pos {
    int chunk = 0;
    int index = 0;
  };

  RecordChunks() = default;
  RecordChunks(const RecordChunks&) = delete;
  RecordChunks& operator=(const RecordChunks&) = delete;

  int Count() const { return count_; }
  int Outstanding() const { return outstanding_; }
  int Unsent() const { return count_ - outstanding_; }

  // Where Prefetch found a key's place; valid while no record has moved since.
  struct Hint {
    int64_t key = 0;
    KeyOrder order = 0;  // KeyTextOrder(key)
    int chunk = -1;
    int segment = 0;
    uint64_t layout = 0;
  };

  // True when a record with this key is held (pos = its place); otherwise pos is
  // where it would be inserted. A hint for this key from Prefetch saves the search
  // for its segment when no record has moved since.
  bool Find(int64_t key, Pos& pos, const Hint* hint = nullptr) const;

  // Asks the memory system for everything a Find of these keys will read (the fence
  // line, then the segment of the record's place), so that a batch of lookups costs
  // about one memory round trip instead of several per key, and leaves a hint per
  // key in hints[0..n-1].
  void Prefetch(const int64_t* keys, int n, Hint* hints) const noexcept;

  const TAPBInfoItem& At(Pos pos) const { return chunks_[pos.chunk].block->items[pos.index]; }

  // Inserts a record with Key, Stamp and Mark of `item` (SendId 0, SendTick 0) at
  // the place Find returned for its key. Strong guarantee: on std::bad_alloc nothing changed.
  void Insert(Pos pos, const TAPBInfoItem& item);

  // Changes a held record, keeping the outstanding counts right.
  void Replace(Pos pos, int32_t stamp, uint8_t mark);  // and makes it unsent
  void MarkSent(Pos pos, uint16_t id, uint32_t tick);
  void MarkUnsent(Pos pos);

  // Chunk-wise walking for the send operations.
  int ChunkCount() const { return static_cast<int>(chunks_.size()); }
  int ChunkSize(int chunk) const { return chunks_[chunk].size; }
  int ChunkOutstanding(int chunk) const { return chunks_[chunk].outstanding; }

  // Removes, in index order, every record for which drop(record) is true. If drop
  // throws, the records from that one on stay and the exception passes on, with the
  // container consistent. Only chunks where `onlyOutstanding` finds an outstanding
  // record are looked at when it is set.
  template <class Pred>
  void RemoveIf(Pred&& drop, bool onlyOutstanding);

  // Index access in key-text order; index must be within 0..Count-1.
  const TAPBInfoItem& ItemAt(int index) const;

  template <class F>
  void ForEach(F&& f) const {
    for (const Chunk& c : chunks_) {
      for (int i = 0; i < c.size; ++i) f(static_cast<const TAPBInfoItem&>(c.block->items[i]));
    }
  }

  // Makes `into` a copy of every record, sharing the chunks' storage: O(chunks), no
  // record copied. Until `into` is cleared, a write to a chunk it holds copies that
  // chunk first (the one write that then throws std::bad_alloc). Throws std::bad_alloc
  // (then `into` is empty).
  void Freeze(FrozenRecords& into) const;

  void Clear() noexcept;

  // Bytes held by the records and the chunk table (for memory figures).
  size_t MemoryBytes() const;

 private:
  // The records of one chunk with their fences: fence[j] is the key of items[j * kSegment].
  struct alignas(64) Block {
    int64_t fence[kFences];
    TAPBInfoItem items[kChunkCapacity];
  };
  struct Chunk {
    std::shared_ptr<Block> block;  // shared only with frozen copies
    // A frozen copy took the block (it may have let go since): the next write looks at
    // the block's owners, so that a write to a chunk no save froze reads no more than before.
    mutable bool frozen = false;
    int32_t size = 0;
    int32_t outstanding = 0;
    mutable int32_t start = 0;  // index of items[0] in the whole list, valid below startsValid_
  };

  // After the records of a chunk moved: its first key and fences again. REQUIRES: the
  // chunk's own block (Own).
  void Refresh(int chunk) noexcept;
  // Before a write to a chunk's block: a copy of it when a frozen copy shares it.
  // Throws std::bad_alloc (then nothing changed). Returns the chunk's records. Inline:
  // every write asks, and only writes during a save copy.
  TAPBInfoItem* Own(int chunk) {
    Chunk& c = chunks_[static_cast<size_t>(chunk)];
    if (c.frozen) [[unlikely]]
      CopyShared(c);
    return c.block->items;
  }
  // A frozen chunk before a write: its own copy when a frozen copy still holds it.
  static void CopyShared(Chunk& c);
  // The same that fails (false) instead of throwing.
  bool TryOwn(int chunk) noexcept;
  // Room for one more chunk in both chunk tables (the only step of a split that can fail).
  void ReserveChunk();
  // A searched key with what its comparisons need (defined in the .cpp).
  class Probe;
  // First index of the chunk's segment whose key text is not below the probe's.
  static int LowerBound(const Chunk& c, int segment, const Probe& k) noexcept;
  // The segment of a chunk that holds the place of the probe's key.
  static int SegmentOf(const Chunk& c, const Probe& k) noexcept;
  // The chunk that holds the place of k (0 when k is below all); chunks_ not empty.
  int ChunkOf(KeyOrder k) const noexcept;
  void InsertSplitting(Pos pos, const TAPBInfoItem& record);
  // Records moved in this chunk or a chunk was added or removed here: later start
  // indexes and every hint are stale.
  void Touched(int chunk) noexcept {
    ++layout_;
    if (startsValid_ > chunk) startsValid_ = chunk;
  }
  void RemoveChunk(int chunk) noexcept;
  // After records left chunk `chunk` (not empty): refreshes its first key and, when it
  // has become small, moves its records to the end of the previous chunk. Returns the
  // index of the chunk that follows it.
  int SettleAfterRemoval(int chunk) noexcept;
  // Compacts one chunk; returns the number of records removed. See RemoveIf.
  template <class Pred>
  int CompactChunk(int chunk, Pred& drop);

  std::vector<Chunk> chunks_;
  // Order of each chunk's first key: a compact table for the search of a key's chunk,
  // parallel to chunks_.
  std::vector<KeyOrder> firsts_;
  int count_ = 0;
  uint64_t layout_ = 0;  // changes whenever records move
  int outstanding_ = 0;
  mutable int startsValid_ = 0;  // chunks below this index have a valid `start`
};

template <class Pred>
int RecordChunks::CompactChunk(int chunk, Pred& drop) {
  Chunk& c = chunks_[chunk];
  TAPBInfoItem* items = c.block->items;
  bool owned = false;  // the block is written only from the first record dropped on
  int write = 0;
  int read = 0;
  int removedOutstanding = 0;
  try {
    for (; read < c.size; ++read) {
      if (drop(static_cast<const TAPBInfoItem&>(items[read]))) {
        if (!owned) {
          items = Own(chunk);
          owned = true;
        }
        if (items[read].SendId != 0) ++removedOutstanding;
        continue;
      }
      if (write != read) items[write] = items[read];
      ++write;
    }
  } catch (...) {
    // Keep the record that failed and everything after it (nothing moved unless owned).
    for (; read < c.size; ++read, ++write) {
      if (write != read) items[write] = items[read];
    }
    const int removed = c.size - write;
    c.size = write;
    c.outstanding -= removedOutstanding;
    count_ -= removed;
    outstanding_ -= removedOutstanding;
    if (removed > 0 && c.size > 0) Refresh(chunk);
    throw;
  }
  const int removed = c.size - write;
  c.size = write;
  c.outstanding -= removedOutstanding;
  count_ -= removed;
  outstanding_ -= removedOutstanding;
  if (removed > 0 && c.size > 0) Refresh(chunk);
  return removed;
}

template <class Pred>
void RecordChunks::RemoveIf(Pred&& drop, bool onlyOutstanding) {
  int chunk = 0;
  while (chunk < ChunkCount()) {
    if (onlyOutstanding && chunks_[chunk].outstanding == 0) {
      ++chunk;
      continue;
    }
    int removed = 0;
    try {
      removed = CompactChunk(chunk, drop);
    } catch (...) {
      if (chunks_[chunk].size == 0) {
        RemoveChunk(chunk);
      } else {
        SettleAfterRemoval(chunk);
      }
      throw;
    }
    if (removed == 0) {
      ++chunk;
    } else if (chunks_[chunk].size == 0) {
      RemoveChunk(chunk);  // the next chunk now has this index
    } else {
      chunk = SettleAfterRemoval(chunk);
    }
  }
}

}  // namespace apb
