#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "apb/InfoList.h"
#include "apb/RecordChunks.h"

// A frozen copy of a list shares the list's chunks: every kind of change the list can
// make must leave the frozen records as they were at the freeze, and leave the list as
// the same change leaves a list that was never frozen.
namespace {

using apb::FrozenRecords;
using apb::TAPBInfoItem;
using apb::TAPBInfoList;

// Every field of a record; of the send tick only whether it is set (two lists sent to a
// tick apart would differ).
using Row = std::tuple<int64_t, int32_t, int, int, bool>;

std::vector<Row> RowsOf(const TAPBInfoList& list) {
  std::vector<Row> rows;
  list.ForEach([&rows](const TAPBInfoItem& r) {
    rows.emplace_back(r.Key, r.Stamp, r.Mark, r.SendId, r.SendTick != 0);
  });
  return rows;
}

std::vector<Row> RowsOf(const FrozenRecords& frozen) {
  std::vector<Row> rows;
  frozen.ForEachRun([&rows](const TAPBInfoItem* items, int n) {
    for (int i = 0; i < n; ++i)
      rows.emplace_back(items[i].Key, items[i].Stamp, items[i].Mark, items[i].SendId, items[i].SendTick != 0);
  });
  return rows;
}

// Keys 1000..3599 in order: ten full chunks (1000..1255, 1256..1511, ...) and a last
// one with room (3560..3599; four-digit keys sort as numbers); "15005" sorts between
// 1500 and 1501, "0" before them all.
void Fill(TAPBInfoList& list) {
  for (int64_t key = 1000; key < 3600; ++key) list.AddOrUpdate(TAPBInfoItem{key, 10, 1, 0, 0}, false);
}

TAPBInfoList& BatchOf(TAPBInfoList& batch, const std::vector<TAPBInfoItem>& records) {
  for (const TAPBInfoItem& r : records) batch.AddOrUpdate(r, false);
  return batch;
}

TEST(FrozenRecordsTest, NoChangeOfTheListReachesAFrozenCopy) {
  struct Change {
    const char* name;
    std::function<void(TAPBInfoList&)> apply;
  };
  const std::vector<Change> changes = {
      {"a later stamp for a held key",
       [](TAPBInfoList& l) {
         l.AddOrUpdate({1500, 20, 2, 0, 0}, false);
       }},
      {"a new key inside a full chunk (split)",
       [](TAPBInfoList& l) {
         l.AddOrUpdate({15005, 1, 1, 0, 0}, false);
       }},
      {"a new key at a full chunk's start",
       [](TAPBInfoList& l) {
         l.AddOrUpdate({0, 1, 1, 0, 0}, false);
       }},
      {"a new key at the end of a chunk with room",
       [](TAPBInfoList& l) {
         l.AddOrUpdate({35995, 1, 1, 0, 0}, false);
       }},
      {"a new key inside a chunk with room",
       [](TAPBInfoList& l) {
         l.AddOrUpdate({35605, 1, 1, 0, 0}, false);
       }},
      {"a full chunk split, then its lower half grown at its end",
       [](TAPBInfoList& l) {
         l.AddOrUpdate({15005, 1, 1, 0, 0}, false);  // 1256..1511 split: 1384.. go to a new chunk
         l.AddOrUpdate({13835, 1, 1, 0, 0}, false);  // after 1383, the lower half's last
       }},
      {"a full chunk split, then its upper half removed down to a few (merged back)",
       [](TAPBInfoList& l) {
         l.AddOrUpdate({15005, 1, 1, 0, 0}, false);
         std::vector<TAPBInfoList::Prior> gone;  // keys "not held before": taking them back removes them
         for (int64_t key = 1384; key < 1500; ++key) gone.push_back({key, false, 0, 0});
         l.Restore(gone, false);
       }},
      {"records sent (marked outstanding)",
       [](TAPBInfoList& l) {
         TAPBInfoList sent;
         uint32_t id = 0;
         l.SelectUnsent(300, id, sent, false);
       }},
      {"records sent, some released",
       [](TAPBInfoList& l) {
         TAPBInfoList sent;
         uint32_t first = 0;
         uint32_t second = 0;
         l.SelectUnsent(300, first, sent, false);
         l.SelectUnsent(300, second, sent, false);
         l.ReleaseOutstanding(static_cast<uint16_t>(first), false);
       }},
      {"records acknowledged (removed, small chunks merged)",
       [](TAPBInfoList& l) {
         for (int i = 0; i < 9; ++i) {
           TAPBInfoList sent;
           uint32_t id = 0;
           l.SelectUnsent(i % 2 == 0 ? 230 : 20, id, sent, false);
           if (i % 2 == 0) l.RemoveAcknowledged(static_cast<uint16_t>(id), false);
         }
       }},
      {"a batch merged and pruned",
       [](TAPBInfoList& l) {
         TAPBInfoList batch;
         l.MergeAndPrune(BatchOf(batch, {{1200, 30, 2, 0, 0}, {1201, 5, 2, 0, 0}, {12015, 1, 1, 0, 0}}),
                         false);
       }},
      {"a merge taken back (keys removed and put back)",
       [](TAPBInfoList& l) {
         // Two keys taken back (one put back, one removed), a third kept.
         TAPBInfoList back;
         BatchOf(back, {{1300, 30, 2, 0, 0}, {13005, 1, 1, 0, 0}});
         std::vector<TAPBInfoList::Prior> priors;
         l.NotePriors(back, priors, false);
         TAPBInfoList batch;
         l.MergeAndPrune(BatchOf(batch, {{1300, 30, 2, 0, 0}, {13005, 1, 1, 0, 0}, {2500, 40, 2, 0, 0}}),
                         false);
         l.Restore(priors, false);
       }},
      {"a queue's merge rule",
       [](TAPBInfoList& l) {
         TAPBInfoList batch;
         l.MergeIncoming(BatchOf(batch, {{1400, 10, 2, 0, 0}, {14005, 1, 1, 0, 0}}), false);
       }},
      {"everything cleared", [](TAPBInfoList& l) { l.Clear(); }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    TAPBInfoList list;
    TAPBInfoList twin;  // never frozen
    Fill(list);
    Fill(twin);
    FrozenRecords frozen;
    list.Freeze(frozen);
    const std::vector<Row> atFreeze = RowsOf(list);
    ASSERT_EQ(frozen.Count(), atFreeze.size());
    ASSERT_EQ(RowsOf(frozen), atFreeze);
    change.apply(list);
    change.apply(twin);
    EXPECT_EQ(RowsOf(frozen), atFreeze) << "the change reached the frozen copy";
    EXPECT_EQ(RowsOf(list), RowsOf(twin)) << "the list differs from one never frozen";
    EXPECT_NE(RowsOf(twin), atFreeze) << "the change changed nothing";
    // Let go: the list goes on as before, and a second freeze sees the change.
    frozen.Clear();
    change.apply(list);
    change.apply(twin);
    EXPECT_EQ(RowsOf(list), RowsOf(twin));
    list.Freeze(frozen);
    EXPECT_EQ(RowsOf(frozen), RowsOf(list));
  }
}

// A frozen copy outlives its list.
TEST(FrozenRecordsTest, AFrozenCopyKeepsItsRecordsWhenTheListIsGone) {
  FrozenRecords frozen;
  std::vector<Row> atFreeze;
  {
    TAPBInfoList list;
    Fill(list);
    list.Freeze(frozen);
    atFreeze = RowsOf(list);
  }
  EXPECT_EQ(RowsOf(frozen), atFreeze);
}

}  // namespace
