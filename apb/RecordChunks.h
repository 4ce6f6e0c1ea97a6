// Internal to the anti-passback core: the ordered container behind TAPBInfoList.
// Records are kept inline (24 bytes each) in chunks of up to kChunkCapacity records;
// each chunk is a contiguous array sorted by key-text order, and the chunks follow one
// another in that order. Lookups are a binary search over the chunks' first keys and
// then inside one chunk; an insert moves at most one chunk's records. Per-chunk counts
// of outstanding records let the send operations skip chunks that have nothing for
// them, and per-chunk start indexes (rebuilt lazily) give index access.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "apb/InfoItem.h"

namespace apb {

// Thread rule: none of its own; TAPBInfoList serialises access.
class RecordChunks {
 public:
  static constexpr int kChunkCapacity = 256;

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

  // True when a record with this key is held (pos = its place); otherwise pos is
  // where it would be inserted.
  bool Find(int64_t key, Pos& pos) const;

  const TAPBInfoItem& At(Pos pos) const { return chunks_[pos.chunk].items[pos.index]; }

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
      for (int i = 0; i < c.size; ++i) f(c.items[i]);
    }
  }

  void Clear() noexcept;

  // Bytes held by the records and the chunk table (for memory figures).
  size_t MemoryBytes() const;

 private:
  struct Chunk {
    std::unique_ptr<TAPBInfoItem[]> items;  // kChunkCapacity slots
    KeyOrder first = 0;                      // order of items[0].Key
    int32_t size = 0;
    int32_t outstanding = 0;
    mutable int32_t start = 0;  // index of items[0] in the whole list, valid below startsValid_
  };

  static std::unique_ptr<TAPBInfoItem[]> NewChunkItems();
  void InsertSplitting(Pos pos, const TAPBInfoItem& record);
  void Touched(int chunk) const {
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
  int count_ = 0;
  int outstanding_ = 0;
  mutable int startsValid_ = 0;  // chunks below this index have a valid `start`
};

template <class Pred>
int RecordChunks::CompactChunk(int chunk, Pred& drop) {
  Chunk& c = chunks_[chunk];
  TAPBInfoItem* items = c.items.get();
  int write = 0;
  int read = 0;
  int removedOutstanding = 0;
  try {
    for (; read < c.size; ++read) {
      if (drop(static_cast<const TAPBInfoItem&>(items[read]))) {
        if (items[read].SendId != 0) ++removedOutstanding;
        continue;
      }
      if (write != read) items[write] = items[read];
      ++write;
    }
  } catch (...) {
    // Keep the record that failed and everything after it.
    for (; read < c.size; ++read, ++write) items[write] = items[read];
    const int removed = c.size - write;
    c.size = write;
    c.outstanding -= removedOutstanding;
    count_ -= removed;
    outstanding_ -= removedOutstanding;
    throw;
  }
  const int removed = c.size - write;
  c.size = write;
  c.outstanding -= removedOutstanding;
  count_ -= removed;
  outstanding_ -= removedOutstanding;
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
