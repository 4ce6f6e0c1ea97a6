// A send queue that holds other clients' batches by reference until it must fold them.
#include "apb/SegmentQueue.h"

#include <algorithm>

namespace apb {

SegmentRef MakeSegment(const TAPBInfoList& batch) {
  if (batch.Count() == 0) return nullptr;
  auto segment = std::make_shared<Segment>();
  segment->records.reserve(static_cast<size_t>(batch.Count()));
  batch.ForEach([&segment](const TAPBInfoItem& r) {
    TAPBInfoItem copy;
    copy.Key = r.Key;
    copy.Stamp = r.Stamp;
    copy.Mark = r.Mark;
    segment->records.push_back(copy);
  });
  return segment;
}

void SegmentQueue::Push(SegmentRef segment) {
  if (!segment || segment->records.empty()) return;
  if (pending_.size() >= kMaxPendingSegments) {
    try {
      FoldAll();
    } catch (...) {
      // Out of memory: the references stay; the next push tries again.
    }
  }
  pendingRecords_ += segment->records.size();
  pending_.push_back(Entry{std::move(segment), 0});
}

void SegmentQueue::FoldRecord(const TAPBInfoItem& record) { own_.MergeIncomingRecord(record, false); }

void SegmentQueue::FoldThrough(KeyOrder bound) {
  for (Entry& e : pending_) {
    const std::vector<TAPBInfoItem>& records = e.segment->records;
    while (e.next < records.size() && KeyTextOrder(records[e.next].Key) <= bound) {
      FoldRecord(records[e.next]);  // may throw: `next` still names the record not folded
      ++e.next;
      --pendingRecords_;
    }
  }
  std::erase_if(pending_, [](const Entry& e) { return e.next == e.segment->records.size(); });
}

void SegmentQueue::FoldAll() {
  if (pending_.empty()) return;
  FoldThrough(~KeyOrder{0});
}

bool SegmentQueue::SelectUnsent(int maxCount, uint32_t& id, TAPBInfoList& dest) {
  const int wanted = std::max(maxCount, 1);  // SelectUnsent takes at least one record
  try {
    while (!pending_.empty()) {
      int64_t last = 0;
      if (own_.NthUnsentKey(wanted, last)) {
        // The batch ends at or before this key whatever the pending records hold
        // (folding only adds unsent records): fold exactly the keys it can reach.
        FoldThrough(KeyTextOrder(last));
        break;
      }
      // Too few unsent records of its own: fold the next stretch of keys, as far as
      // the entry whose next `wanted` records end first.
      KeyOrder bound = ~KeyOrder{0};
      for (const Entry& e : pending_) {
        const size_t end = std::min(e.next + static_cast<size_t>(wanted), e.segment->records.size());
        bound = std::min(bound, KeyTextOrder(e.segment->records[end - 1].Key));
      }
      FoldThrough(bound);
    }
  } catch (...) {
    return false;
  }
  return own_.SelectUnsent(maxCount, id, dest, false);
}

void SegmentQueue::RemoveAcknowledged(uint16_t id) {
  if (id == 0 || own_.OutstandingCount() == 0) return;
  try {
    FoldAll();
  } catch (...) {
    return;  // nothing removed: the records are sent again, as after a lost answer
  }
  own_.RemoveAcknowledged(id, false);
}

}  // namespace apb
