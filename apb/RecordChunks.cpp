// The chunked, key-text-ordered record container of TAPBInfoList.
#include "apb/RecordChunks.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace apb {

static_assert(std::is_trivially_copyable_v<TAPBInfoItem>, "records are moved with memmove");
static_assert(sizeof(TAPBInfoItem) == 24, "records are kept inline, 24 bytes each");

std::unique_ptr<TAPBInfoItem[]> RecordChunks::NewChunkItems() {
  return std::unique_ptr<TAPBInfoItem[]>(new TAPBInfoItem[kChunkCapacity]);
}

bool RecordChunks::Find(int64_t key, Pos& pos) const {
  if (chunks_.empty()) {
    pos = Pos{0, 0};
    return false;
  }
  const KeyOrder k = KeyTextOrder(key);
  // Past the last record: the common case of records arriving in order (loading the
  // state file, filling a batch) needs no search.
  const Chunk& last = chunks_.back();
  if (k > KeyTextOrder(last.items[last.size - 1].Key)) {
    pos = Pos{ChunkCount() - 1, last.size};
    return false;
  }
  // The last chunk whose first key is not above k (chunk 0 when k is below all).
  auto it = std::upper_bound(chunks_.begin(), chunks_.end(), k,
                             [](KeyOrder v, const Chunk& c) { return v < c.first; });
  const int chunk = it == chunks_.begin() ? 0 : static_cast<int>(it - chunks_.begin()) - 1;
  const Chunk& c = chunks_[chunk];
  int lo = 0;
  int hi = c.size;
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    if (KeyTextOrder(c.items[mid].Key) < k) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  pos = Pos{chunk, lo};
  return lo < c.size && c.items[lo].Key == key;
}

void RecordChunks::Insert(Pos pos, const TAPBInfoItem& item) {
  TAPBInfoItem record;
  record.Key = item.Key;
  record.Stamp = item.Stamp;
  record.Mark = item.Mark;

  if (chunks_.empty()) {
    Chunk c;
    c.items = NewChunkItems();
    chunks_.push_back(std::move(c));  // an empty vector: strong guarantee
    pos = Pos{0, 0};
  }
  Chunk* c = &chunks_[pos.chunk];
  if (c->size == kChunkCapacity) {
    // Full: use a neighbour's room when the record goes at this chunk's edge, else
    // open a chunk. Records arriving in order thus fill chunks completely.
    const int next = pos.chunk + 1;
    if (pos.index == c->size && next < ChunkCount() && chunks_[next].size < kChunkCapacity) {
      pos = Pos{next, 0};
    } else if (pos.index == 0 && pos.chunk > 0 && chunks_[pos.chunk - 1].size < kChunkCapacity) {
      pos = Pos{pos.chunk - 1, chunks_[pos.chunk - 1].size};
    } else {
      InsertSplitting(pos, record);
      return;
    }
    c = &chunks_[pos.chunk];
  }
  TAPBInfoItem* items = c->items.get();
  std::memmove(items + pos.index + 1, items + pos.index,
               static_cast<size_t>(c->size - pos.index) * sizeof(TAPBInfoItem));
  items[pos.index] = record;
  ++c->size;
  ++count_;
  if (pos.index == 0) c->first = KeyTextOrder(record.Key);
  Touched(pos.chunk + 1);
}

// The chunk at pos is full. A record at its end or start gets a chunk of its own next
// to it; otherwise the chunk is split in halves and the record joins its half.
void RecordChunks::InsertSplitting(Pos pos, const TAPBInfoItem& record) {
  Chunk fresh;
  fresh.items = NewChunkItems();
  chunks_.reserve(chunks_.size() + 1);  // the only other step that can fail
  const int at = pos.index == 0 ? pos.chunk : pos.chunk + 1;
  chunks_.insert(chunks_.begin() + at, std::move(fresh));
  Touched(at);
  if (pos.index == 0 || pos.index == kChunkCapacity) {
    Chunk& c = chunks_[at];
    c.items[0] = record;
    c.size = 1;
    c.first = KeyTextOrder(record.Key);
    ++count_;
    return;
  }
  Chunk& left = chunks_[pos.chunk];
  Chunk& right = chunks_[pos.chunk + 1];
  const int half = kChunkCapacity / 2;
  std::memcpy(right.items.get(), left.items.get() + half, static_cast<size_t>(kChunkCapacity - half) * sizeof(TAPBInfoItem));
  right.size = kChunkCapacity - half;
  left.size = half;
  int moved = 0;
  for (int i = 0; i < right.size; ++i) moved += right.items[i].SendId != 0 ? 1 : 0;
  right.outstanding = moved;
  left.outstanding -= moved;
  right.first = KeyTextOrder(right.items[0].Key);
  if (pos.index <= half) {
    Insert(pos, record);
  } else {
    Insert(Pos{pos.chunk + 1, pos.index - half}, record);
  }
}

void RecordChunks::Replace(Pos pos, int32_t stamp, uint8_t mark) {
  Chunk& c = chunks_[pos.chunk];
  TAPBInfoItem& it = c.items[pos.index];
  if (it.SendId != 0) {
    --c.outstanding;
    --outstanding_;
  }
  it.Stamp = stamp;
  it.Mark = mark;
  it.SendId = 0;
  it.SendTick = 0;
}

void RecordChunks::MarkSent(Pos pos, uint16_t id, uint32_t tick) {
  Chunk& c = chunks_[pos.chunk];
  TAPBInfoItem& it = c.items[pos.index];
  const int delta = (id != 0 ? 1 : 0) - (it.SendId != 0 ? 1 : 0);
  c.outstanding += delta;
  outstanding_ += delta;
  it.SendId = id;
  it.SendTick = tick;
}

void RecordChunks::MarkUnsent(Pos pos) { MarkSent(pos, 0, 0); }

const TAPBInfoItem& RecordChunks::ItemAt(int index) const {
  if (startsValid_ < ChunkCount()) {
    int start = startsValid_ == 0 ? 0 : chunks_[startsValid_ - 1].start + chunks_[startsValid_ - 1].size;
    for (int i = startsValid_; i < ChunkCount(); ++i) {
      chunks_[i].start = start;
      start += chunks_[i].size;
    }
    startsValid_ = ChunkCount();
  }
  auto it = std::upper_bound(chunks_.begin(), chunks_.end(), index,
                             [](int v, const Chunk& c) { return v < c.start; });
  const Chunk& c = *(it - 1);
  return c.items[index - c.start];
}

void RecordChunks::RemoveChunk(int chunk) noexcept {
  chunks_.erase(chunks_.begin() + chunk);
  Touched(chunk);
}

int RecordChunks::SettleAfterRemoval(int chunk) noexcept {
  Chunk& c = chunks_[chunk];
  c.first = KeyTextOrder(c.items[0].Key);
  Touched(chunk + 1);
  if (chunk > 0 && c.size < kChunkCapacity / 4) {
    Chunk& prev = chunks_[chunk - 1];
    if (prev.size + c.size <= kChunkCapacity * 3 / 4) {
      std::memcpy(prev.items.get() + prev.size, c.items.get(), static_cast<size_t>(c.size) * sizeof(TAPBInfoItem));
      prev.size += c.size;
      prev.outstanding += c.outstanding;
      RemoveChunk(chunk);
      return chunk;
    }
  }
  return chunk + 1;
}

void RecordChunks::Clear() noexcept {
  chunks_.clear();
  count_ = 0;
  outstanding_ = 0;
  startsValid_ = 0;
}

size_t RecordChunks::MemoryBytes() const {
  return chunks_.capacity() * sizeof(Chunk) + chunks_.size() * kChunkCapacity * sizeof(TAPBInfoItem);
}

}  // namespace apb
