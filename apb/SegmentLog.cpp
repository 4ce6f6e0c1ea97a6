// The shared log of accepted batches.
#include "apb/SegmentLog.h"

namespace apb {

SegmentRef MakeSegment(const TAPBInfoList& batch, uint64_t sender, size_t* liveRecords, uint64_t position) {
  if (batch.Count() == 0) return nullptr;
  auto segment = std::make_unique<Segment>();
  segment->sender = sender;
  segment->position = position;
  segment->records.reserve(static_cast<size_t>(batch.Count()));
  batch.ForEach([&segment](const TAPBInfoItem& r) {
    // Only these three fields are taken over, so send state in the source batch never reaches the
    // shared segment.
    TAPBInfoItem copy;
    copy.Key = r.Key;
    copy.Stamp = r.Stamp;
    copy.Mark = r.Mark;
    segment->records.push_back(copy);
  });
  const size_t count = segment->records.size();
  if (liveRecords == nullptr) return SegmentRef(std::move(segment));
  // Counted before the reference is made: if making it fails, the deleter runs and
  // takes the count off again.
  *liveRecords += count;
  return SegmentRef(segment.release(), [liveRecords, count](const Segment* s) {
    delete s;
    *liveRecords -= count;
  });
}

uint64_t SegmentLog::Append(SegmentRef segment) {
  // Read before the move below empties `segment`.
  const uint64_t count = segment->records.size();
  // The total grows only after this succeeds, so a throw leaves the log's counts as they were.
  entries_.push_back(Entry{std::move(segment), appendedRecords_, readers_});
  appendedRecords_ += count;
  const uint64_t seq = End() - 1;
  DropPassed();
  return seq;
}

void SegmentLog::Pass(uint64_t seq) {
  if (seq < begin_ || seq >= End()) return;
  Entry& e = entries_[static_cast<size_t>(seq - begin_)];
  if (e.readers > 0) --e.readers;
  DropPassed();
}

void SegmentLog::DropPassed() {
  // Only the front is dropped, which keeps numbering contiguous; End() stays the same because
  // begin_ rises as the size falls.
  while (!entries_.empty() && entries_.front().readers == 0) {
    entries_.pop_front();
    ++begin_;
  }
}

uint64_t SegmentLog::RecordsFrom(uint64_t seq) const {
  if (seq < begin_) seq = begin_;
  if (seq >= End()) return 0;
  // Subtracting running totals avoids a walk: after batches of 3, 5 and 2 records, entry 1 has
  // recordsBefore 3, giving 10 - 3 = 7.
  return appendedRecords_ - entries_[static_cast<size_t>(seq - begin_)].recordsBefore;
}

void SegmentLog::Clear() {
  // Must precede the clear, since End() depends on the entry count; later entries continue the
  // numbering.
  begin_ = End();
  entries_.clear();
}

}  // namespace apb
