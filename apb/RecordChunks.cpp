// The chunked, key-text-ordered record container of TAPBInfoList.
#include "apb/RecordChunks.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace apb {

static_assert(std::is_trivially_copyable_v<TAPBInfoItem>, "records are moved with memmove");
static_assert(sizeof(TAPBInfoItem) == 24, "records are kept inline, 24 bytes each");
static_assert(RecordChunks::kFences * sizeof(int64_t) % 64 == 0, "the fences fill whole cache lines");

void RecordChunks::CopyShared(Chunk& c) {
  if (c.block.use_count() > 1)
    c.block = std::make_shared<Block>(*c.block);  // the frozen copy keeps the old one
  c.frozen = false;
}

bool RecordChunks::TryOwn(int chunk) noexcept {
  try {
    Own(chunk);
    return true;
  } catch (...) {
    return false;
  }
}

void RecordChunks::Freeze(FrozenRecords& into) const {
  into.Clear();
  into.runs_.reserve(chunks_.size());
  for (const Chunk& c : chunks_) {
    // The run points at the chunk's records and owns its whole block.
    into.runs_.push_back(
        FrozenRecords::Run{std::shared_ptr<const TAPBInfoItem>(c.block, c.block->items), c.size});
  }
  for (const Chunk& c : chunks_) c.frozen = true;  // once nothing above can throw
  into.count_ = static_cast<size_t>(count_);
}

void RecordChunks::Refresh(int chunk) noexcept {
  Chunk& c = chunks_[static_cast<size_t>(chunk)];
  const Block& b = *c.block;
  firsts_[static_cast<size_t>(chunk)] = KeyTextOrder(b.items[0].Key);
  for (int j = 0; j * kSegment < c.size; ++j) c.block->fence[j] = b.items[j * kSegment].Key;
}

// The searched key against stored keys, in text order. A stored key's KeyTextOrder
// costs a few dozen instructions, and a search compares against nine stored keys; but
// two non-negative keys with the same number of digits have texts of the same length,
// which compare like the numbers: one subtraction tells whether that holds, and then
// one integer comparison decides. Every other key takes the general path.
class RecordChunks::Probe {
 public:
  Probe(int64_t key, KeyOrder order) : key_(key), order_(order) {
    if (key < 0) return;  // span_ 0: always the general path
    const int digits = detail::DecimalDigits(static_cast<uint64_t>(key));
    low_ = digits == 1 ? 0 : detail::kPow10[digits - 1];
    // Non-negative int64 keys have at most 19 digits, the largest being INT64_MAX.
    const uint64_t high = digits == 19 ? uint64_t{1} << 63 : detail::kPow10[digits];
    span_ = high - low_;
  }
  KeyOrder Order() const { return order_; }
  // Text of x below the key's text. A negative x wraps far above the span.
  bool Above(int64_t x) const {
    return static_cast<uint64_t>(x) - low_ < span_ ? x < key_ : KeyTextOrder(x) < order_;
  }
  // Text of x not above the key's text.
  bool NotBelow(int64_t x) const {
    return static_cast<uint64_t>(x) - low_ < span_ ? x <= key_ : KeyTextOrder(x) <= order_;
  }

 private:
  int64_t key_;
  KeyOrder order_;
  uint64_t low_ = 0;   // smallest number with the key's digit count (non-negative keys)
  uint64_t span_ = 0;  // how many numbers have that digit count
};

// The searches below are branch-free (a conditional move per step): the comparisons
// of random keys are unpredictable, and a mispredicted branch per step would cost more
// than the step itself.

int RecordChunks::SegmentOf(const Chunk& c, const Probe& k) noexcept {
  // The last segment whose fence is not above k holds the place (segment 0 when k is
  // below all): every record before it is below k, every one after it above.
  const int64_t* fence = c.block->fence;
  int base = 0;
  int n = (c.size + kSegment - 1) / kSegment;
  while (n > 1) {
    const int half = n / 2;
    base = k.NotBelow(fence[base + half]) ? base + half : base;
    n -= half;
  }
  return base;
}

int RecordChunks::LowerBound(const Chunk& c, int segment, const Probe& k) noexcept {
  const TAPBInfoItem* items = c.block->items;
  const int first = segment * kSegment;
  int n = std::min(kSegment, static_cast<int>(c.size) - first);  // at least 1
  const TAPBInfoItem* base = items + first;
  while (n > 1) {
    const int half = n / 2;
    base = k.Above(base[half].Key) ? base + half : base;
    n -= half;
  }
  return static_cast<int>(base - items) + (k.Above(base->Key) ? 1 : 0);
}

int RecordChunks::ChunkOf(KeyOrder k) const noexcept {
  const KeyOrder* base = firsts_.data();
  size_t n = firsts_.size();
  while (n > 1) {
    const size_t half = n / 2;
    base = base[half] <= k ? base + half : base;
    n -= half;
  }
  return static_cast<int>(base - firsts_.data());
}

namespace {

void PrefetchSpan(const void* from, const void* to) {
  for (const char* p = static_cast<const char*>(from); p < static_cast<const char*>(to); p += 64) {
    __builtin_prefetch(p);
  }
}

}  // namespace

void RecordChunks::Prefetch(const int64_t* keys, int n, Hint* hints) const noexcept {
  for (int i = 0; i < n; ++i) hints[i] = Hint{};
  if (chunks_.empty()) return;
  for (int i = 0; i < n; ++i) {
    hints[i].key = keys[i];
    hints[i].order = KeyTextOrder(keys[i]);
    hints[i].chunk = ChunkOf(hints[i].order);
    PrefetchSpan(chunks_[hints[i].chunk].block->fence, chunks_[hints[i].chunk].block->fence + kFences);
  }
  for (int i = 0; i < n; ++i) {
    const Chunk& c = chunks_[hints[i].chunk];
    hints[i].segment = SegmentOf(c, Probe(hints[i].key, hints[i].order));
    hints[i].layout = layout_;
    const int first = hints[i].segment * kSegment;
    PrefetchSpan(c.block->items + first,
                 c.block->items + std::min(first + kSegment, static_cast<int>(c.size)));
  }
}

bool RecordChunks::Find(int64_t key, Pos& pos, const Hint* hint) const {
  if (chunks_.empty()) {
    pos = Pos{0, 0};
    return false;
  }
  const bool hinted = hint != nullptr && hint->chunk >= 0 && hint->layout == layout_ && hint->key == key;
  const Probe k(key, hinted ? hint->order : KeyTextOrder(key));
  int chunk = 0;
  int segment = 0;
  if (hinted) {
    chunk = hint->chunk;
    segment = hint->segment;
  } else {
    // Past the last record: the common case of records arriving in order (loading the
    // state file, filling a batch) needs no search.
    const Chunk& last = chunks_.back();
    if (k.Above(last.block->items[last.size - 1].Key)) {
      pos = Pos{ChunkCount() - 1, last.size};
      return false;
    }
    chunk = ChunkOf(k.Order());
    segment = SegmentOf(chunks_[chunk], k);
  }
  const Chunk& c = chunks_[chunk];
  // A held key is in this segment: an update finds it by equality alone, with no text
  // order computed and no comparison waiting for the one before.
  const int first = segment * kSegment;
  const int n = std::min(kSegment, static_cast<int>(c.size) - first);
  const TAPBInfoItem* items = c.block->items + first;
  int match = -1;
  for (int i = 0; i < n; ++i) match = items[i].Key == key ? i : match;
  if (match >= 0) {
    pos = Pos{chunk, first + match};
    return true;
  }
  pos = Pos{chunk, LowerBound(c, segment, k)};
  return false;
}

void RecordChunks::Insert(Pos pos, const TAPBInfoItem& item) {
  TAPBInfoItem record;
  record.Key = item.Key;
  record.Stamp = item.Stamp;
  record.Mark = item.Mark;

  if (chunks_.empty()) {
    Chunk c;
    c.block = std::make_shared<Block>();
    ReserveChunk();
    chunks_.push_back(std::move(c));
    firsts_.push_back(0);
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
  TAPBInfoItem* items = Own(pos.chunk);
  std::memmove(items + pos.index + 1, items + pos.index,
               static_cast<size_t>(c->size - pos.index) * sizeof(TAPBInfoItem));
  items[pos.index] = record;
  ++c->size;
  ++count_;
  Refresh(pos.chunk);
  Touched(pos.chunk + 1);
}

// The chunk at pos is full. A record at its end or start gets a chunk of its own next
// to it; otherwise the chunk is split in halves and the record joins its half.
void RecordChunks::InsertSplitting(Pos pos, const TAPBInfoItem& record) {
  const bool split = pos.index != 0 && pos.index != kChunkCapacity;
  if (split) Own(pos.chunk);  // its upper half leaves it
  Chunk fresh;
  fresh.block = std::make_shared<Block>();
  ReserveChunk();
  const int at = pos.index == 0 ? pos.chunk : pos.chunk + 1;
  chunks_.insert(chunks_.begin() + at, std::move(fresh));
  firsts_.insert(firsts_.begin() + at, KeyOrder{0});
  Touched(at);
  if (pos.index == 0 || pos.index == kChunkCapacity) {
    Chunk& c = chunks_[at];
    c.block->items[0] = record;
    c.size = 1;
    ++count_;
    Refresh(at);
    return;
  }
  Chunk& left = chunks_[pos.chunk];
  Chunk& right = chunks_[pos.chunk + 1];
  const int half = kChunkCapacity / 2;
  std::memcpy(right.block->items, left.block->items + half,
              static_cast<size_t>(kChunkCapacity - half) * sizeof(TAPBInfoItem));
  right.size = kChunkCapacity - half;
  left.size = half;
  int moved = 0;
  for (int i = 0; i < right.size; ++i) moved += right.block->items[i].SendId != 0 ? 1 : 0;
  right.outstanding = moved;
  left.outstanding -= moved;
  Refresh(pos.chunk);
  Refresh(pos.chunk + 1);
  if (pos.index <= half) {
    Insert(pos, record);
  } else {
    Insert(Pos{pos.chunk + 1, pos.index - half}, record);
  }
}

void RecordChunks::Replace(Pos pos, int32_t stamp, uint8_t mark) {
  TAPBInfoItem& it = Own(pos.chunk)[pos.index];
  Chunk& c = chunks_[pos.chunk];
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
  TAPBInfoItem& it = Own(pos.chunk)[pos.index];
  Chunk& c = chunks_[pos.chunk];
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
  return c.block->items[index - c.start];
}

void RecordChunks::ReserveChunk() {
  // Geometric growth, as push_back would; once both have room, inserting moves only.
  if (chunks_.size() == chunks_.capacity()) chunks_.reserve(std::max<size_t>(16, chunks_.capacity() * 2));
  if (firsts_.size() == firsts_.capacity()) firsts_.reserve(std::max<size_t>(16, firsts_.capacity() * 2));
}

void RecordChunks::RemoveChunk(int chunk) noexcept {
  chunks_.erase(chunks_.begin() + chunk);
  firsts_.erase(firsts_.begin() + chunk);
  Touched(chunk);
}

int RecordChunks::SettleAfterRemoval(int chunk) noexcept {
  Chunk& c = chunks_[chunk];
  Touched(chunk + 1);
  if (chunk > 0 && c.size < kChunkCapacity / 4) {
    Chunk& prev = chunks_[chunk - 1];
    // Without the memory for a copy of a frozen neighbour the small chunk stays.
    if (prev.size + c.size <= kChunkCapacity * 3 / 4 && TryOwn(chunk - 1)) {
      std::memcpy(prev.block->items + prev.size, c.block->items,
                  static_cast<size_t>(c.size) * sizeof(TAPBInfoItem));
      prev.size += c.size;
      prev.outstanding += c.outstanding;
      Refresh(chunk - 1);
      RemoveChunk(chunk);
      return chunk;
    }
  }
  return chunk + 1;
}

void RecordChunks::Clear() noexcept {
  ++layout_;
  chunks_.clear();
  firsts_.clear();
  count_ = 0;
  outstanding_ = 0;
  startsValid_ = 0;
}

size_t RecordChunks::MemoryBytes() const {
  return chunks_.capacity() * sizeof(Chunk) + firsts_.capacity() * sizeof(KeyOrder) +
         chunks_.size() * sizeof(Block);
}

}  // namespace apb
