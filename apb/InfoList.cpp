// Operations of the passage register, the send queues and the batches.
#include "apb/InfoList.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "platform/Tick.h"

namespace apb {
namespace {

// Takes the list's lock for the scope when asked to (the LockFlag rule).
class MaybeLock {
 public:
  MaybeLock(platform::ReentrantLock& lock, bool take) APB_NO_THREAD_SAFETY_ANALYSIS
      : lock_(take ? &lock : nullptr) {
    if (lock_ != nullptr) lock_->Lock();
  }
  ~MaybeLock() APB_NO_THREAD_SAFETY_ANALYSIS {
    if (lock_ != nullptr) lock_->Unlock();
  }
  MaybeLock(const MaybeLock&) = delete;
  MaybeLock& operator=(const MaybeLock&) = delete;

 private:
  platform::ReentrantLock* lock_;
};

using Pos = RecordChunks::Pos;

// The keys of a batch in its order, for prefetching; empty if there is no memory for it.
std::vector<int64_t> KeysOf(const RecordChunks& batch) noexcept {
  std::vector<int64_t> keys;
  try {
    keys.reserve(static_cast<size_t>(batch.Count()));
    batch.ForEach([&keys](const TAPBInfoItem& r) { keys.push_back(r.Key); });
  } catch (...) {
    keys.clear();
  }
  return keys;
}

// Prefetches for the records of a batch a group ahead of the one being merged.
class BatchPrefetcher {
 public:
  BatchPrefetcher(const RecordChunks& target, const RecordChunks& batch)
      : target_(target), keys_(KeysOf(batch)) {}
  // Called before the batch record with this running index is merged; the hint for
  // its Find in the target.
  const RecordChunks::Hint* Before(size_t index) noexcept {
    if (index >= keys_.size()) return nullptr;
    if (index % kGroup == 0) {
      const size_t n = std::min(kGroup, keys_.size() - index);
      target_.Prefetch(keys_.data() + index, static_cast<int>(n), hints_);
    }
    return &hints_[index % kGroup];
  }

 private:
  static constexpr size_t kGroup = 16;
  const RecordChunks& target_;
  std::vector<int64_t> keys_;
  RecordChunks::Hint hints_[kGroup];
};

}  // namespace

bool TAPBInfoList::AddOrUpdateUnlocked(const TAPBInfoItem& record) {
  Pos pos;
  if (records_.Find(record.Key, pos)) {
    if (records_.At(pos).Stamp < record.Stamp) records_.Replace(pos, record.Stamp, record.Mark);
    return false;
  }
  records_.Insert(pos, record);
  return true;
}

bool TAPBInfoList::AddOrUpdate(const TAPBInfoItem& record, bool LockFlag) {
  MaybeLock guard(lock_, LockFlag);
  try {
    return AddOrUpdateUnlocked(record);
  } catch (...) {
    return false;
  }
}

void TAPBInfoList::MergeIncoming(const TAPBInfoList& batch, bool LockFlag) {
  if (&batch == this) return;  // a list merged into itself would change nothing
  MaybeLock guard(lock_, LockFlag);
  try {
    BatchPrefetcher prefetch(records_, batch.records_);
    size_t index = 0;
    batch.records_.ForEach([this, &prefetch, &index](const TAPBInfoItem& b) {
      const RecordChunks::Hint* hint = prefetch.Before(index++);
      Pos pos;
      if (records_.Find(b.Key, pos, hint)) {
        // An equal stamp with another mark is taken; a later stamp with the same mark is not.
        const TAPBInfoItem& e = records_.At(pos);
        if (b.Stamp >= e.Stamp && b.Mark != e.Mark) records_.Replace(pos, b.Stamp, b.Mark);
      } else {
        records_.Insert(pos, b);
      }
    });
  } catch (...) {
    // The first failure ends the pass; what was merged before it stays.
  }
}

void TAPBInfoList::MergeIncomingRecord(const TAPBInfoItem& record, bool LockFlag) {
  MaybeLock guard(lock_, LockFlag);
  Pos pos;
  if (records_.Find(record.Key, pos)) {
    const TAPBInfoItem& e = records_.At(pos);
    if (record.Stamp >= e.Stamp && record.Mark != e.Mark) records_.Replace(pos, record.Stamp, record.Mark);
  } else {
    records_.Insert(pos, record);
  }
}

size_t TAPBInfoList::MergeIncomingSameKey(const TAPBInfoItem* const* records, size_t count) {
  if (count == 0) return 0;
  Pos pos;
  const bool held = records_.Find(records[0]->Key, pos);
  // The value the key would have after each record in turn; only the last counts.
  TAPBInfoItem value = held ? records_.At(pos) : *records[0];
  bool changed = !held;
  for (size_t i = held ? 0 : 1; i < count; ++i) {
    const TAPBInfoItem& r = *records[i];
    if (r.Stamp >= value.Stamp && r.Mark != value.Mark) {
      value.Stamp = r.Stamp;
      value.Mark = r.Mark;
      changed = true;
    }
  }
  if (changed) {
    if (held) {
      records_.Replace(pos, value.Stamp, value.Mark);
    } else {
      records_.Insert(pos, value);
    }
  }
  for (size_t i = 0; i < count; ++i) {
    if (records[i]->Stamp > value.Stamp) return i;
  }
  return count;
}

void TAPBInfoList::MergeAndPrune(TAPBInfoList& batch, bool LockFlag) {
  if (&batch == this) return;  // would prune every record of the list
  MaybeLock guard(lock_, LockFlag);
  try {
    BatchPrefetcher prefetch(records_, batch.records_);
    size_t index = 0;
    batch.records_.RemoveIf(
        [this, &prefetch, &index](const TAPBInfoItem& b) {
          const RecordChunks::Hint* hint = prefetch.Before(index++);
          Pos pos;
          if (!records_.Find(b.Key, pos, hint)) {
            records_.Insert(pos, b);
            return false;
          }
          if (records_.At(pos).Stamp >= b.Stamp) return true;  // nothing new: not passed on
          records_.Replace(pos, b.Stamp, b.Mark);
          return false;
        },
        false);
  } catch (...) {
    // The first failure ends the pass; the batch keeps the records from that one on.
  }
}

void TAPBInfoList::NotePriors(const TAPBInfoList& batch, std::vector<Prior>& priors, bool LockFlag) {
  if (&batch == this) return;
  MaybeLock guard(lock_, LockFlag);
  priors.reserve(priors.size() + static_cast<size_t>(batch.Count()));
  batch.records_.ForEach([this, &priors](const TAPBInfoItem& b) {
    Pos pos;
    if (records_.Find(b.Key, pos)) {
      const TAPBInfoItem& held = records_.At(pos);
      priors.push_back(Prior{b.Key, true, held.Stamp, held.Mark});
    } else {
      priors.push_back(Prior{b.Key, false, 0, 0});
    }
  });
}

bool TAPBInfoList::Restore(const std::vector<Prior>& priors, bool LockFlag) {
  MaybeLock guard(lock_, LockFlag);
  try {
    std::unordered_set<int64_t> seen;
    std::unordered_set<int64_t> drop;
    for (const Prior& p : priors) {
      if (!seen.insert(p.key).second)
        continue;  // a later merge of the same key: the first prior is the older
      Pos pos;
      const bool found = records_.Find(p.key, pos);
      if (p.held) {
        if (found) {
          records_.Replace(pos, p.stamp, p.mark);
        } else {
          TAPBInfoItem item;
          item.Key = p.key;
          item.Stamp = p.stamp;
          item.Mark = p.mark;
          records_.Insert(pos, item);
        }
      } else if (found) {
        drop.insert(p.key);
      }
    }
    if (!drop.empty()) {
      records_.RemoveIf([&drop](const TAPBInfoItem& r) { return drop.count(r.Key) > 0; }, false);
    }
  } catch (...) {
    return false;
  }
  return true;
}

bool TAPBInfoList::SelectUnsent(int maxCount, uint32_t& id, TAPBInfoList& dest, bool LockFlag) {
  if (&dest == this) return false;
  MaybeLock guard(lock_, LockFlag);
  try {
    SelectUnsentEach(maxCount, id, [&dest](const TAPBInfoItem& r) {
      dest.AddOrUpdateUnlocked(r);
    });  // the copy starts unsent
    return true;
  } catch (...) {
    return false;
  }
}

void TAPBInfoList::RemoveAcknowledged(uint16_t id, bool LockFlag) {
  // Id 0 marks the records that are not outstanding: removing "its" records would
  // delete records never delivered.
  if (id == 0) return;
  MaybeLock guard(lock_, LockFlag);
  if (records_.Outstanding() == 0) return;
  records_.RemoveIf([id](const TAPBInfoItem& r) { return r.SendId == id; }, true);
}

void TAPBInfoList::ReleaseOutstanding(uint16_t id, bool LockFlag) {
  if (id == 0) return;  // records with SendId 0 are unsent already
  MaybeLock guard(lock_, LockFlag);
  for (int c = 0; c < records_.ChunkCount() && records_.Outstanding() > 0; ++c) {
    if (records_.ChunkOutstanding(c) == 0) continue;
    for (int i = 0; i < records_.ChunkSize(c); ++i) {
      const Pos pos{c, i};
      if (records_.At(pos).SendId == id) records_.MarkUnsent(pos);
    }
  }
}

void TAPBInfoList::ExpireOutstanding(bool LockFlag) {
  MaybeLock guard(lock_, LockFlag);
  if (records_.Outstanding() == 0) return;
  const uint32_t now = platform::GetTickCount();
  for (int c = 0; c < records_.ChunkCount() && records_.Outstanding() > 0; ++c) {
    if (records_.ChunkOutstanding(c) == 0) continue;
    for (int i = 0; i < records_.ChunkSize(c); ++i) {
      const Pos pos{c, i};
      if (!IsFresh(records_.At(pos), now)) records_.MarkUnsent(pos);
    }
  }
}

bool TAPBInfoList::NthUnsentKey(int n, int64_t& key) const {
  if (n < 1 || records_.Unsent() < n) return false;
  for (int c = 0; c < records_.ChunkCount(); ++c) {
    const int unsent = records_.ChunkSize(c) - records_.ChunkOutstanding(c);
    if (unsent < n) {
      n -= unsent;
      continue;
    }
    for (int i = 0; i < records_.ChunkSize(c); ++i) {
      const TAPBInfoItem& r = records_.At(Pos{c, i});
      if (r.SendId == 0 && --n == 0) {
        key = r.Key;
        return true;
      }
    }
  }
  return false;
}

bool TAPBInfoList::MergeCatchUpRecord(const TAPBInfoItem& record) {
  Pos pos;
  if (!records_.Find(record.Key, pos)) {
    records_.Insert(pos, record);
    return true;
  }
  if (records_.At(pos).Stamp >= record.Stamp) return false;
  records_.Replace(pos, record.Stamp, record.Mark);
  return true;
}

uint32_t TAPBInfoList::SelectionTick() { return platform::GetTickCount(); }

bool TAPBInfoList::InsertSent(const TAPBInfoItem& record, uint16_t id, uint32_t tick) {
  Pos pos;
  if (records_.Find(record.Key, pos)) return false;
  records_.Insert(pos, record);
  if (records_.Find(record.Key, pos)) records_.MarkSent(pos, id, tick);  // it may have moved chunks
  return true;
}

const TAPBInfoItem* TAPBInfoList::FindKey(int64_t key) const {
  Pos pos;
  return records_.Find(key, pos) ? &records_.At(pos) : nullptr;
}

}  // namespace apb
