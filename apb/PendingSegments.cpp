// A send queue's cursor into the shared log, and the segments it has begun to fold.
#include "apb/PendingSegments.h"

#include <algorithm>
#include <functional>
#include <new>
#include <utility>
#include <vector>

#include "apb/InfoItem.h"

namespace apb {
namespace {

// Two segments share no key (both in ascending key-text order).
bool Disjoint(const Segment& a, const Segment& b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.records.size() && j < b.records.size()) {
    const KeyOrder x = KeyTextOrder(a.records[i].Key);
    const KeyOrder y = KeyTextOrder(b.records[j].Key);
    if (x == y) return false;
    if (x < y) {
      ++i;
    } else {
      ++j;
    }
  }
  return true;
}

// Disjoint, asked once per pair of segments: the answer is kept on the later one.
bool DisjointCached(const Segment& later, const Segment& earlier) {
  for (const auto& [segment, disjoint] : later.disjointFrom) {
    if (segment == &earlier) return disjoint;
  }
  const bool disjoint = Disjoint(later, earlier);
  // Queues in step ask about the same few; past this many the answer is not kept.
  constexpr size_t kMaxKept = 256;
  if (later.disjointFrom.size() < kMaxKept) later.disjointFrom.emplace_back(&earlier, disjoint);  // may throw
  return disjoint;
}

}  // namespace

void PendingSegments::Attach(SegmentLog* log, uint64_t self) {
  Detach();
  log_ = log;
  self_ = self;
  if (log_ == nullptr) return;
  log_->AddReader();
  cursor_ = log_->End();
}

void PendingSegments::Detach() {
  Clear();
  if (log_ != nullptr) log_->RemoveReader();
  log_ = nullptr;
}

void PendingSegments::Advance() {
  const SegmentRef& segment = log_->At(cursor_);
  if (segment->sender == self_ && self_ != 0) ownAhead_ -= segment->records.size();
  log_->Pass(cursor_++);  // may free the entry: `segment` is not used after
}

void PendingSegments::SkipOwn(uint64_t seq) {
  if (log_ == nullptr || seq < cursor_ || seq < log_->Begin() || seq >= log_->End()) return;
  ownAhead_ += log_->At(seq)->records.size();
  if (cursor_ == seq) Advance();
}

void PendingSegments::Clear() {
  held_.clear();
  heldRecords_ = 0;
  sent_.clear();
  sentRecords_ = 0;
  if (log_ == nullptr) return;
  while (cursor_ < log_->End()) Advance();
}

uint64_t PendingSegments::Records() const {
  return heldRecords_ + (log_ != nullptr ? log_->RecordsFrom(cursor_) : 0) - ownAhead_;
}

uint64_t PendingSegments::KeyVisits() const {
  const uint64_t segments = held_.size() + (log_ != nullptr ? log_->End() - cursor_ : 0) + sent_.size();
  return Records() + kSegmentVisits * segments;
}

std::optional<uint64_t> PendingSegments::Keys(const TAPBInfoList& own, uint64_t& budget) const noexcept {
  // The segments sent whole share no key with one another, and the queue holds
  // nothing of its own while there are any.
  const auto ownCount = static_cast<uint64_t>(own.Count()) + sentRecords_;
  if (Empty()) return ownCount;
  const uint64_t logEntries = log_ != nullptr ? log_->End() - cursor_ : 0;
  // One segment (or only the client's own past the cursor): its keys are unique.
  if (ownCount == 0 && held_.size() + logEntries <= 1) return Records();
  const uint64_t visits = KeyVisits();
  if (visits > budget) return std::nullopt;
  try {
    // Every pending record, key by key in key-text order (each segment is in that
    // order): a min-heap of (next key, source) over the held segments from their first
    // record not folded and the log's entries past the cursor but the client's own.
    struct Source {
      const Segment* segment;
      size_t next;
    };
    std::vector<Source> sources;
    sources.reserve(held_.size() + static_cast<size_t>(logEntries));
    for (const Held& h : held_) {
      if (h.next < h.segment->records.size()) sources.push_back(Source{h.segment.get(), h.next});
    }
    if (log_ != nullptr) {
      for (uint64_t seq = cursor_; seq < log_->End(); ++seq) {
        const Segment& segment = *log_->At(seq);
        if (segment.sender == self_ && self_ != 0) continue;
        sources.push_back(Source{&segment, 0});
      }
    }
    std::vector<std::pair<KeyOrder, size_t>> heap;
    heap.reserve(sources.size());
    const auto push = [&](size_t i) {
      const Source& s = sources[i];
      if (s.next == s.segment->records.size()) return;
      heap.emplace_back(KeyTextOrder(s.segment->records[s.next].Key), i);  // room reserved
      std::push_heap(heap.begin(), heap.end(), std::greater<>());
    };
    for (size_t i = 0; i < sources.size(); ++i) push(i);
    uint64_t keys = ownCount;
    bool any = false;
    KeyOrder last = 0;
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), std::greater<>());
      const auto [order, i] = heap.back();
      heap.pop_back();
      Source& s = sources[i];
      if (!any || order != last) {
        any = true;
        last = order;
        const int64_t key = s.segment->records[s.next].Key;
        if (own.FindKey(key) == nullptr && !InSent(key)) ++keys;
      }
      ++s.next;
      push(i);
    }
    budget -= visits;
    return keys;
  } catch (...) {
    return std::nullopt;
  }
}

void PendingSegments::CatchUp(TAPBInfoList& own) {
  if (log_ == nullptr) return;
  while (cursor_ < log_->End()) {
    const SegmentRef& segment = log_->At(cursor_);
    if (segment->sender != self_ || self_ == 0) {
      if (held_.size() >= kMaxHeld) FoldThrough(own, ~KeyOrder{0});
      held_.push_back(Held{segment, 0});
      heldRecords_ += segment->records.size();
    }
    Advance();
  }
}

void PendingSegments::FoldThrough(TAPBInfoList& own, KeyOrder bound) {
  // Key by key in key-text order, each key with its records of every held segment
  // in the order they were passed on (the order of held_), so that one lookup in the
  // queue serves every batch that brought the key. Distinct keys do not affect one
  // another, so this leaves the queue as folding segment after segment would.
  const auto keyAt = [this](size_t i) { return KeyTextOrder(held_[i].segment->records[held_[i].next].Key); };
  const auto hasNext = [this](size_t i) { return held_[i].next < held_[i].segment->records.size(); };
  // Scratch kept by the thread between folds (a fold runs several times per client
  // and period): min-heap of (next key, held index), where equal keys come out in
  // held order, and the records of the key being folded with their segments.
  thread_local std::vector<std::pair<KeyOrder, size_t>> heap;
  thread_local std::vector<const TAPBInfoItem*> same;
  thread_local std::vector<size_t> from;
  heap.clear();
  heap.reserve(held_.size());
  same.reserve(held_.size());
  from.reserve(held_.size());
  const auto push = [&](size_t i) {
    if (!hasNext(i)) return;
    const KeyOrder key = keyAt(i);
    if (key > bound) return;
    heap.emplace_back(key, i);  // room reserved: cannot throw
    std::push_heap(heap.begin(), heap.end(), std::greater<>());
  };
  for (size_t i = 0; i < held_.size(); ++i) push(i);
  while (!heap.empty()) {
    const KeyOrder key = heap.front().first;
    same.clear();
    from.clear();
    while (!heap.empty() && heap.front().first == key) {
      std::pop_heap(heap.begin(), heap.end(), std::greater<>());
      const size_t i = heap.back().second;
      heap.pop_back();
      same.push_back(&held_[i].segment->records[held_[i].next]);
      from.push_back(i);
    }
    // May throw: no `next` has moved.
    const size_t passedOver = own.MergeIncomingSameKey(same.data(), same.size());
    if (passedOver < same.size()) {
      const Held& h = held_[from[passedOver]];
      passedOverFrom_ = std::min(passedOverFrom_, h.segment->position + h.next);
    }
    for (const size_t i : from) {
      ++held_[i].next;
      --heldRecords_;
      push(i);
    }
  }
  std::erase_if(held_, [](const Held& h) { return h.next == h.segment->records.size(); });
}

bool PendingSegments::FoldAll(TAPBInfoList& own) {
  if (!Materialise(own)) return false;
  try {
    CatchUp(own);
    if (!held_.empty()) FoldThrough(own, ~KeyOrder{0});
    return true;
  } catch (...) {
    return false;
  }
}

bool PendingSegments::FoldForSelect(TAPBInfoList& own, int wanted) {
  wanted = std::max(wanted, 1);  // SelectUnsent takes at least one record
  if (!Materialise(own)) return false;
  try {
    CatchUp(own);
    while (!held_.empty()) {
      int64_t last = 0;
      if (own.NthUnsentKey(wanted, last)) {
        // The batch ends at or before this key whatever the pending records hold
        // (folding only adds unsent records): fold exactly the keys it can reach.
        FoldThrough(own, KeyTextOrder(last));
        break;
      }
      // Too few unsent records of its own: fold the next stretch of keys, as far as
      // the segment whose next `wanted` records end first.
      KeyOrder bound = ~KeyOrder{0};
      for (const Held& h : held_) {
        const size_t end = std::min(h.next + static_cast<size_t>(wanted), h.segment->records.size());
        bound = std::min(bound, KeyTextOrder(h.segment->records[end - 1].Key));
      }
      FoldThrough(own, bound);
    }
    return true;
  } catch (...) {
    return false;
  }
}

bool PendingSegments::InSent(int64_t key) const {
  const KeyOrder order = KeyTextOrder(key);
  for (const SentSegment& sent : sent_) {
    const std::vector<TAPBInfoItem>& r = sent.segment->records;
    const auto it = std::lower_bound(r.begin(), r.end(), order, [](const TAPBInfoItem& item, KeyOrder o) {
      return KeyTextOrder(item.Key) < o;
    });
    if (it != r.end() && it->Key == key) return true;
  }
  return false;
}

bool PendingSegments::NextWhole(const TAPBInfoList& own, size_t maxRecords,
                                std::vector<const Segment*>& group) {
  group.clear();
  if (log_ == nullptr || own.Count() != 0 || !held_.empty() || sent_.size() >= kMaxSent) return false;
  const uint64_t pending = Records();
  if (pending == 0 || pending > maxRecords) return false;
  try {
    // Every entry past the cursor but the client's own holds its pending records.
    for (uint64_t seq = cursor_; seq < log_->End(); ++seq) {
      const Segment& segment = *log_->At(seq);
      if (segment.sender == self_ && self_ != 0) continue;
      if (sent_.size() + group.size() >= kMaxSent) return false;
      group.push_back(&segment);
    }
    // Each pair asked once (cached); past this many the batch comes from the queue.
    constexpr size_t kMaxPairs = 512;
    if (group.size() * (sent_.size() + group.size()) > kMaxPairs) return false;
    for (size_t i = 0; i < group.size(); ++i) {
      for (const SentSegment& sent : sent_) {
        if (!DisjointCached(*group[i], *sent.segment)) return false;
      }
      for (size_t j = 0; j < i; ++j) {
        if (!DisjointCached(*group[i], *group[j])) return false;
      }
    }
  } catch (const std::bad_alloc&) {
    group.clear();
    return false;
  }
  return !group.empty();
}

void PendingSegments::SendWhole(uint16_t id, uint32_t tick) {
  size_t count = 0;
  for (uint64_t seq = cursor_; seq < log_->End(); ++seq) {
    const Segment& segment = *log_->At(seq);
    if (segment.sender != self_ || self_ == 0) ++count;
  }
  sent_.reserve(sent_.size() + count);  // may throw: nothing changed yet
  // Everything past the cursor is one of them or the client's own.
  while (cursor_ < log_->End()) {
    const SegmentRef& segment = log_->At(cursor_);
    if (segment->sender != self_ || self_ == 0) {
      sentRecords_ += segment->records.size();
      sent_.push_back(SentSegment{segment, id, tick});  // room reserved
    }
    Advance();  // may free the entry: `segment` is not used after
  }
}

bool PendingSegments::Materialise(TAPBInfoList& own) {
  if (sent_.empty()) return true;
  try {
    for (const SentSegment& sent : sent_) {
      for (const TAPBInfoItem& r : sent.segment->records) own.InsertSent(r, sent.id, sent.tick);
    }
  } catch (const std::bad_alloc&) {
    own.Clear();  // it held nothing before: as it was
    return false;
  }
  sent_.clear();
  sentRecords_ = 0;
  return true;
}

bool PendingSegments::AcknowledgeSent(uint16_t id) {
  if (Records() != 0) return false;
  for (auto it = sent_.begin(); it != sent_.end();) {
    if (it->id == id) {
      sentRecords_ -= it->segment->records.size();
      it = sent_.erase(it);
    } else {
      ++it;
    }
  }
  return true;
}

bool PendingSegments::SentUnder(uint16_t id) const {
  return std::any_of(sent_.begin(), sent_.end(), [id](const SentSegment& s) { return s.id == id; });
}

bool PendingSegments::SentExpired(uint32_t now) const {
  TAPBInfoItem probe;
  for (const SentSegment& s : sent_) {
    probe.SendId = s.id;
    probe.SendTick = s.tick;
    if (!IsFresh(probe, now)) return true;
  }
  return false;
}

}  // namespace apb
