/*
 * Tests the record list in its roles as register and as send queue: taking records by stamp and
 * mark, pruning and restoring merges, handing out numbered batches, and settling them by
 * acknowledgement, release or expiry. A record with SendId 0 is unsent; SelectUnsent gives it a
 * batch id and a send tick, and later calls find it by that id. Most tests compare the whole
 * contents in key-text order with an expected list. The last one runs thousands of pseudo-random
 * operations against a simple map-based model. Time comes from a manual tick source, so expiry is
 * exact to the millisecond.
 */
#include "apb/InfoList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "RecordMaker.h"
#include "platform/Tick.h"

namespace {

using apb::TAPBInfoItem;
using apb::TAPBInfoList;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

using apb_test::R;

// A record as the tests compare it.
struct Rec {
  int64_t key;
  int32_t stamp;
  int mark;
  int sendId;
  // Compares the four fields above. The send tick is not among them, so tests that care about it
  // read it through FindKey.
  bool operator==(const Rec&) const = default;
};
// GoogleTest prints a mismatch through this operator, as key, stamp, mark and batch id.
std::ostream& operator<<(std::ostream& os, const Rec& r) {
  return os << "{" << r.key << "," << r.stamp << "," << r.mark << " id " << r.sendId << "}";
}

// Copies the records in the list's own iteration order, so comparing two results checks the order
// as well as the values.
std::vector<Rec> Contents(const TAPBInfoList& list) {
  std::vector<Rec> out;
  list.ForEach([&](const TAPBInfoItem& r) { out.push_back(Rec{r.Key, r.Stamp, r.Mark, r.SendId}); });
  return out;
}

// Goes through AddOrUpdate, so the input order does not matter, and of two records with one key
// the later stamp stays.
void Fill(TAPBInfoList& list, const std::vector<TAPBInfoItem>& records) {
  for (const auto& r : records) list.AddOrUpdate(r, false);
}

class InfoListTest : public ::testing::Test {
 protected:
  platform::ManualTickSource ticks_{1000};
  // Declared after ticks_, which it refers to: members are built in this order and destroyed in
  // reverse, so the source outlives its installation.
  platform::ScopedTickSource scopedTicks_{ticks_};
};

TEST_F(InfoListTest, AddOrUpdateTakesOnlyStrictlyLaterStamps) {
  struct Case {
    const char* what;
    std::optional<TAPBInfoItem> held;
    bool heldOutstanding;
    TAPBInfoItem incoming;
    bool inserted;
    Rec after;
  };
  // Carries a batch id and tick from elsewhere. The list must drop both, otherwise the new record
  // would count as sent and would not be selected.
  TAPBInfoItem withBookkeeping = R(5, 1, 1);
  withBookkeeping.SendId = 9;
  withBookkeeping.SendTick = 77;
  const Case cases[] = {
      {"new key", std::nullopt, false, R(5, 1, 1), true, {5, 1, 1, 0}},
      {"new key starts unsent whatever it carries", std::nullopt, false, withBookkeeping, true, {5, 1, 1, 0}},
      {"later stamp", R(5, 1, 1), false, R(5, 2, 7), false, {5, 2, 7, 0}},
      {"later stamp makes it unsent", R(5, 1, 1), true, R(5, 2, 7), false, {5, 2, 7, 0}},
      {"equal stamp", R(5, 2, 1), false, R(5, 2, 7), false, {5, 2, 1, 0}},
      {"earlier stamp", R(5, 2, 1), true, R(5, 1, 7), false, {5, 2, 1, 1}},
      {"negative stamps compare signed", R(-5, -7, 1), false, R(-5, -3, 2), false, {-5, -3, 2, 0}},
      {"negative is earlier than positive", R(-5, 3, 1), false, R(-5, -3, 2), false, {-5, 3, 1, 0}},
      {"smallest key",
       std::nullopt,
       false,
       R(kMin, std::numeric_limits<int32_t>::min(), 255),
       true,
       {kMin, std::numeric_limits<int32_t>::min(), 255, 0}},
  };
  for (const auto& c : cases) {
    TAPBInfoList list;
    if (c.held) {
      list.AddOrUpdate(*c.held, true);
      // AddOrUpdate discards a given SendId, so the way to an outstanding record is a real
      // selection. On a fresh list that is batch 1, which is why the "earlier stamp" case expects
      // id 1 to survive.
      if (c.heldOutstanding) {
        TAPBInfoList dest;
        uint32_t id = 0;
        list.SelectUnsent(100, id, dest, true);
      }
    }
    EXPECT_EQ(list.AddOrUpdate(c.incoming, true), c.inserted) << c.what;
    EXPECT_EQ(Contents(list), std::vector<Rec>{c.after}) << c.what;
    // Each record is either unsent or outstanding, so the two counters must add up to the total
    // after the update.
    EXPECT_EQ(list.UnsentCount() + list.OutstandingCount(), list.Count()) << c.what;
  }
}

TEST_F(InfoListTest, MergeAndPruneLeavesExactlyTheChanges) {
  struct Case {
    const char* what;
    std::vector<TAPBInfoItem> reg, batch;
    std::vector<Rec> regAfter, batchAfter;
  };
  // In the mixed case key -3 goes from stamp -10 to -9 and passes, key 7 is dropped because -1 is
  // earlier than 0, and kMin is dropped for an equal stamp. The expected rows are in text order:
  // "-3", "-922...", "10", "7", "9", "922...".
  const Case cases[] = {
      {"new keys pass",
       {},
       {R(1, 5, 1), R(2, 6, 2)},
       {{1, 5, 1, 0}, {2, 6, 2, 0}},
       {{1, 5, 1, 0}, {2, 6, 2, 0}}},
      {"equal stamp is pruned, even with another mark", {R(1, 5, 1)}, {R(1, 5, 2)}, {{1, 5, 1, 0}}, {}},
      {"earlier stamp is pruned", {R(1, 5, 1)}, {R(1, 4, 2)}, {{1, 5, 1, 0}}, {}},
      {"later stamp passes and replaces", {R(1, 5, 1)}, {R(1, 6, 2)}, {{1, 6, 2, 0}}, {{1, 6, 2, 0}}},
      {"mixed, negative keys and stamps",
       {R(-3, -10, 1), R(7, 0, 1), R(kMin, 5, 5)},
       {R(-3, -9, 2), R(7, -1, 2), R(kMin, 5, 6), R(kMax, -2, 3), R(10, 1, 1), R(9, 1, 1)},
       {{-3, -9, 2, 0}, {kMin, 5, 5, 0}, {10, 1, 1, 0}, {7, 0, 1, 0}, {9, 1, 1, 0}, {kMax, -2, 3, 0}},
       {{-3, -9, 2, 0}, {10, 1, 1, 0}, {9, 1, 1, 0}, {kMax, -2, 3, 0}}},
  };
  for (const auto& c : cases) {
    TAPBInfoList reg, batch;
    Fill(reg, c.reg);
    Fill(batch, c.batch);
    reg.MergeAndPrune(batch, true);
    EXPECT_EQ(Contents(reg), c.regAfter) << c.what;
    EXPECT_EQ(Contents(batch), c.batchAfter) << c.what;
  }
  TAPBInfoList self;
  Fill(self, {R(1, 1), R(2, 2)});
  // Merged with itself, a list finds an equal stamp for each of its records. Plain pruning would
  // empty it, yet both records must remain.
  self.MergeAndPrune(self, true);
  EXPECT_EQ(self.Count(), 2);
}

// Merges of several batches (the same key more than once among them) are taken back:
// the register holds exactly what it held before, new keys removed, replaced ones
// back at their older stamp and mark.
TEST_F(InfoListTest, RestoreTakesBackTheMergesOfSeveralBatches) {
  struct Case {
    const char* what;
    std::vector<TAPBInfoItem> reg;
    std::vector<std::vector<TAPBInfoItem>> batches;
  };
  // In the last case key 1 goes through stamps 5, 6 and 8 and must return to 5, the value before
  // the first merge, not to 6. Key 7 is inserted and then replaced, and must be gone. In the
  // second case the record (3, 0, 9) is too old to be merged, so key 3 keeps its stamp 1
  // throughout.
  const Case cases[] = {
      {"new keys into an empty register", {}, {{R(1, 5, 1), R(2, 6, 2)}}},
      {"replaced and new keys", {R(1, 5, 1), R(3, 1, 1)}, {{R(1, 6, 2), R(2, 1, 1)}, {R(3, 0, 9)}}},
      {"one key replaced twice, one inserted then replaced",
       {R(1, 5, 1), R(kMin, -4, 4)},
       {{R(1, 6, 2), R(7, 1, 1)}, {R(1, 8, 3), R(7, 2, 2), R(kMin, -3, 5)}, {R(kMax, 0, 0)}}},
  };
  for (const auto& c : cases) {
    TAPBInfoList reg;
    Fill(reg, c.reg);
    const std::vector<Rec> before = Contents(reg);
    std::vector<TAPBInfoList::Prior> priors;
    for (const auto& records : c.batches) {
      TAPBInfoList batch;
      Fill(batch, records);
      // Must run before the merge of the same batch, because the merge overwrites the stamps and
      // marks noted here. One vector collects the notes of all batches, oldest first.
      reg.NotePriors(batch, priors, true);
      reg.MergeAndPrune(batch, true);
    }
    // Without a visible change the comparison after Restore would prove nothing.
    ASSERT_NE(Contents(reg), before) << c.what;
    EXPECT_TRUE(reg.Restore(priors, true)) << c.what;
    EXPECT_EQ(Contents(reg), before) << c.what;
  }
  // Many keys over several chunks, half of them new.
  TAPBInfoList reg;
  for (int64_t k = 0; k < 20000; k += 2) reg.AddOrUpdate(R(k, 1), false);
  const std::vector<Rec> before = Contents(reg);
  TAPBInfoList batch;
  for (int64_t k = 0; k < 20000; ++k) batch.AddOrUpdate(R(k, 2), false);
  std::vector<TAPBInfoList::Prior> priors;
  reg.NotePriors(batch, priors, true);
  reg.MergeAndPrune(batch, true);
  // The 10000 even keys were replaced and the 10000 odd ones inserted, so Restore has to do both
  // kinds of undoing on interleaved keys.
  ASSERT_EQ(reg.Count(), 20000);
  EXPECT_TRUE(reg.Restore(priors, true));
  EXPECT_EQ(Contents(reg), before);
}

// A queue takes a record for a held key if the mark differs and the stamp is not earlier. Unlike
// AddOrUpdate, it accepts an equal stamp and passes over a later one with the same mark.
TEST_F(InfoListTest, MergeIncomingAtASendQueue) {
  struct Case {
    const char* what;
    TAPBInfoItem incoming;
    Rec after;
  };
  // The queue holds key 1 with stamp 10, mark 1, outstanding under id 1.
  const Case cases[] = {
      {"later stamp, same mark: ignored", R(1, 11, 1), {1, 10, 1, 1}},
      {"equal stamp, other mark: taken and unsent", R(1, 10, 2), {1, 10, 2, 0}},
      {"later stamp, other mark: taken", R(1, 11, 2), {1, 11, 2, 0}},
      {"earlier stamp, other mark: ignored", R(1, 9, 2), {1, 10, 1, 1}},
      {"negative stamp is earlier", R(1, -11, 2), {1, 10, 1, 1}},
  };
  for (const auto& c : cases) {
    TAPBInfoList queue, dest, batch;
    queue.AddOrUpdate(R(1, 10, 1), false);
    uint32_t id = 0;
    queue.SelectUnsent(100, id, dest, false);
    // The second record has a new key, so each case also shows that an ignored record does not
    // keep its neighbour from being inserted.
    Fill(batch, {c.incoming, R(-4, -4, 4)});
    queue.MergeIncoming(batch, true);
    EXPECT_EQ(Contents(queue), (std::vector<Rec>{{-4, -4, 4, 0}, c.after})) << c.what;
    // The incoming batch must stay whole, ignored records included; MergeAndPrune, in contrast,
    // shrinks its batch.
    EXPECT_EQ(Contents(batch), (std::vector<Rec>{{-4, -4, 4, 0}, {1, c.incoming.Stamp, c.incoming.Mark, 0}}));
  }
}

// Records of one key taken together with one lookup must leave the queue as taking
// them one by one does. The rule is not associative: from (10, mark 1) the records
// (11, 2) then (12, 1) end at (12, 1) unsent, while (12, 1) alone changes nothing.
TEST_F(InfoListTest, MergeIncomingSameKeyEndsAsOneRecordAfterAnother) {
  std::mt19937 rng(20261215);
  // Stamps 8 to 14 lie on both sides of the held stamp 10, and three marks make equal ones
  // frequent, so the branches of the rule are hit in many orders. The fixed seed makes each run
  // the same.
  std::uniform_int_distribution<int> stamp(8, 14), mark(0, 2), count(1, 5), start(0, 2);
  for (int round = 0; round < 3000; ++round) {
    std::vector<TAPBInfoItem> incoming;
    // Round 0 is not random: it plays the example above, with (11, 2) and (12, 1) arriving at a
    // record already sent with stamp 10 and mark 1.
    const int n = round == 0 ? 2 : count(rng);
    for (int i = 0; i < n; ++i)
      incoming.push_back(round == 0 ? R(7, 11 + i, 2 - i) : R(7, stamp(rng), mark(rng)));
    const int initial = round == 0 ? 2 : start(rng);  // 0: key absent, 1: held unsent, 2: held and sent
    TAPBInfoList oneByOne, together, dest;
    for (TAPBInfoList* q : {&oneByOne, &together}) {
      q->AddOrUpdate(R(3, 1, 1), false);  // a neighbour that must stay as it is
      if (initial > 0) q->AddOrUpdate(R(7, 10, 1), false);
      uint32_t id = 0;
      if (initial == 2) q->SelectUnsent(100, id, dest, false);
    }
    for (const auto& r : incoming) oneByOne.MergeIncomingRecord(r, false);
    // The pointers refer into incoming, which must not grow or move while they are in use.
    std::vector<const TAPBInfoItem*> pointers;
    for (const auto& r : incoming) pointers.push_back(&r);
    const size_t passedOver = together.MergeIncomingSameKey(pointers.data(), pointers.size());
    ASSERT_EQ(Contents(together), Contents(oneByOne)) << "round " << round << ", start " << initial;
    // It names the first record later than what the queue kept (the rule passed it over).
    const TAPBInfoItem* kept = together.FindKey(7);
    // Key 7 is present in any case: at least one record arrives, and the first one is inserted if
    // the queue did not hold the key.
    ASSERT_NE(kept, nullptr);
    size_t firstLater = incoming.size();
    // Walks backwards, so the last assignment leaves the lowest index; the size of incoming means
    // there is none. With (10, 1) held and only (12, 1) arriving, the queue keeps stamp 10 and the
    // answer is 0.
    for (size_t i = incoming.size(); i-- > 0;) {
      if (incoming[i].Stamp > kept->Stamp) firstLater = i;
    }
    ASSERT_EQ(passedOver, firstLater) << "round " << round << ", start " << initial;
    ASSERT_EQ(together.OutstandingCount(), oneByOne.OutstandingCount()) << "round " << round;
  }
}

TEST_F(InfoListTest, SelectUnsentHandsOutConsecutiveIdsInKeyTextOrder) {
  TAPBInfoList queue;
  std::vector<std::string> texts;
  for (int i = 0; i < 250; ++i) {
    // Alternating signs and growing lengths make the text order differ widely from both the
    // numeric and the insertion order.
    const int64_t key = (i % 2 == 0 ? 1 : -1) * static_cast<int64_t>(i) * 7919;
    queue.AddOrUpdate(R(key, i), false);
    texts.push_back(apb::KeyToText(key));
  }
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  ASSERT_EQ(queue.Count(), 250);

  size_t next = 0;
  const int expectedSizes[] = {100, 100, 50};
  for (uint32_t round = 1; round <= 3; ++round) {
    // A different tick per round (5001, 5002, 5003) shows that records are stamped with the time
    // of their own selection.
    ticks_.Set(5000 + round);
    TAPBInfoList dest;
    uint32_t id = 0;
    ASSERT_TRUE(queue.SelectUnsent(100, id, dest, false));
    EXPECT_EQ(id, round);
    EXPECT_EQ(queue.NextId(), round);
    ASSERT_EQ(dest.Count(), expectedSizes[round - 1]);
    for (int i = 0; i < dest.Count(); ++i) {
      // The batches continue each other: round 2 starts at text 100 and round 3 at text 200, with
      // no key skipped or sent twice.
      EXPECT_EQ(apb::KeyToText(dest.Item(i).Key), texts[next + i]);
      EXPECT_EQ(dest.Item(i).SendId, 0);  // the copies start unsent
      const TAPBInfoItem* held = queue.FindKey(dest.Item(i).Key);
      ASSERT_NE(held, nullptr);
      EXPECT_EQ(held->SendId, round);
      EXPECT_EQ(held->SendTick, 5000 + round);
    }
    next += dest.Count();
  }
  // Everything outstanding: true, nothing copied, id untouched, NextId unchanged.
  TAPBInfoList dest;
  // A value no batch has had so far, so that any write to id would show.
  uint32_t id = 12345;
  EXPECT_TRUE(queue.SelectUnsent(100, id, dest, true));
  EXPECT_EQ(dest.Count(), 0);
  EXPECT_EQ(id, 12345u);
  EXPECT_EQ(queue.NextId(), 3);
}

TEST_F(InfoListTest, BatchIdsWrapFrom65534To1) {
  TAPBInfoList queue;
  queue.AddOrUpdate(R(1, 1), false);
  uint32_t id = 0;
  for (uint32_t expected = 1; expected <= apb::TAPBInfoList::kMaxBatchId; ++expected) {
    TAPBInfoList dest;
    ASSERT_TRUE(queue.SelectUnsent(100, id, dest, false));
    ASSERT_EQ(id, expected);
    // Makes the single record unsent again; without this the next selection would find nothing and
    // hand out no id.
    queue.ReleaseOutstanding(static_cast<uint16_t>(id), false);
  }
  TAPBInfoList dest;
  ASSERT_TRUE(queue.SelectUnsent(100, id, dest, false));
  // The number after the highest is 1, not 0, because 0 marks an unsent record.
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(queue.NextId(), 1);
}

TEST_F(InfoListTest, AcknowledgementsAndReleases) {
  // Keys 1..5: batch 1 = {1,2}, batch 2 = {3,4}, key 5 unsent.
  auto make = [](TAPBInfoList& q) {
    // Selection follows key text, so the limit of 2 takes keys 1 and 2 first, then 3 and 4.
    for (int k = 1; k <= 5; ++k) q.AddOrUpdate(R(k, k), false);
    uint32_t id = 0;
    TAPBInfoList d1, d2;
    q.SelectUnsent(2, id, d1, false);
    q.SelectUnsent(2, id, d2, false);
  };
  struct Case {
    const char* what;
    bool positive;
    uint16_t id;
    std::vector<Rec> after;
  };
  // Id 0 is the dangerous input: key 5 carries it because it is unsent, so a bare comparison of
  // ids would delete a record that was never delivered.
  const Case cases[] = {
      {"positive 1 removes batch 1", true, 1, {{3, 3, 0, 2}, {4, 4, 0, 2}, {5, 5, 0, 0}}},
      {"positive 2 removes batch 2", true, 2, {{1, 1, 0, 1}, {2, 2, 0, 1}, {5, 5, 0, 0}}},
      {"positive 0 removes nothing (no unsent record is lost)",
       true,
       0,
       {{1, 1, 0, 1}, {2, 2, 0, 1}, {3, 3, 0, 2}, {4, 4, 0, 2}, {5, 5, 0, 0}}},
      {"positive unknown id removes nothing",
       true,
       77,
       {{1, 1, 0, 1}, {2, 2, 0, 1}, {3, 3, 0, 2}, {4, 4, 0, 2}, {5, 5, 0, 0}}},
      {"negative 1 releases batch 1",
       false,
       1,
       {{1, 1, 0, 0}, {2, 2, 0, 0}, {3, 3, 0, 2}, {4, 4, 0, 2}, {5, 5, 0, 0}}},
      {"negative 0 changes nothing",
       false,
       0,
       {{1, 1, 0, 1}, {2, 2, 0, 1}, {3, 3, 0, 2}, {4, 4, 0, 2}, {5, 5, 0, 0}}},
  };
  for (const auto& c : cases) {
    TAPBInfoList q;
    make(q);
    if (c.positive) {
      q.RemoveAcknowledged(c.id, true);
    } else {
      q.ReleaseOutstanding(c.id, true);
    }
    EXPECT_EQ(Contents(q), c.after) << c.what;
    EXPECT_EQ(q.UnsentCount() + q.OutstandingCount(), q.Count()) << c.what;
  }
}

TEST_F(InfoListTest, LateAcknowledgementAndReplacedRecordStay) {
  TAPBInfoList q;
  Fill(q, {R(1, 1), R(2, 2)});
  uint32_t id = 0;
  TAPBInfoList d;
  q.SelectUnsent(100, id, d, false);  // id 1
  // 5000 ms is the first count at which a sent record is stale, so the expiry below releases both
  // keys and the next selection takes them again.
  ticks_.Advance(5000);
  q.ExpireOutstanding(true);
  TAPBInfoList d2;
  q.SelectUnsent(100, id, d2, false);  // id 2
  q.RemoveAcknowledged(1, false);      // late: its records went out again under 2
  EXPECT_EQ(q.Count(), 2);

  TAPBInfoList batch;
  Fill(batch, {R(2, 3, 9)});
  // Stamp 3 is later than 2 and mark 9 differs from 0, so the queue takes the record and clears
  // its batch id. The acknowledgement of batch 2 then removes key 1 alone, and the newer state of
  // key 2 is still to be sent.
  q.MergeIncoming(batch, false);  // key 2 replaced after it was sent: unsent again
  q.RemoveAcknowledged(2, false);
  EXPECT_EQ(Contents(q), (std::vector<Rec>{{2, 3, 9, 0}}));
}

TEST_F(InfoListTest, ExpiryAcrossTheTickWrap) {
  TAPBInfoList q;
  q.AddOrUpdate(R(1, 1), false);
  // Sent 999 ticks before the highest value: at tick 4000 the count is 4999 and the record stays
  // outstanding, at 4001 it is 5000 and the record is released.
  ticks_.Set(0xFFFFFFFFu - 999);
  uint32_t id = 0;
  TAPBInfoList d;
  q.SelectUnsent(100, id, d, false);
  ticks_.Set(4000);
  q.ExpireOutstanding(true);
  EXPECT_EQ(q.OutstandingCount(), 1);
  ticks_.Set(4001);
  q.ExpireOutstanding(true);
  EXPECT_EQ(q.OutstandingCount(), 0);
  EXPECT_EQ(Contents(q), (std::vector<Rec>{{1, 1, 0, 0}}));
}

TEST_F(InfoListTest, IterationAndIndexFollowKeyText) {
  TAPBInfoList list;
  const int64_t keys[] = {9, 10, -1, -10, -2, 0, 100, kMin, kMax, 1};
  for (int64_t k : keys) list.AddOrUpdate(R(k, 0), true);
  // The minus sign sorts before the digits, and a prefix before the longer text: "-1", "-10",
  // "-2", then kMin as "-922...". For the same reason 9 comes right before kMax.
  const int64_t expected[] = {-1, -10, -2, kMin, 0, 1, 10, 100, 9, kMax};
  std::vector<int64_t> seen;
  list.ForEach([&](const TAPBInfoItem& r) { seen.push_back(r.Key); });
  EXPECT_EQ(seen, std::vector<int64_t>(std::begin(expected), std::end(expected)));
  for (int i = 0; i < list.Count(); ++i) EXPECT_EQ(list.Item(i).Key, expected[i]);
  EXPECT_THROW(list.Item(-1), std::out_of_range);
  // Valid indexes end at Count() - 1, and after Clear even index 0 must throw.
  EXPECT_THROW(list.Item(list.Count()), std::out_of_range);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_THROW(list.Item(0), std::out_of_range);
}

TEST_F(InfoListTest, DestroyingAQueueFreesItsRecords) {
  // The leak checker of the sanitizer build sees any record left behind.
  auto queue = std::make_unique<TAPBInfoList>();
  // The factor 31 keeps the keys distinct, so the list really holds 20000 records, from -100000 to
  // 519969.
  for (int i = 0; i < 20000; ++i) queue->AddOrUpdate(R(i * 31 - 100000, i), false);
  uint32_t id = 0;
  TAPBInfoList d;
  queue->SelectUnsent(100, id, d, false);
  EXPECT_EQ(queue->Count(), 20000);
  // Only a lower bound, as the list may also hold spare room and bookkeeping.
  EXPECT_GE(queue->MemoryBytes(), 20000 * sizeof(TAPBInfoItem));
  queue.reset();
}

// A plain reference of a send queue: key text -> record, in std::map order.
struct Model {
  struct M {
    int64_t key;
    int32_t stamp;
    uint8_t mark;
    uint16_t id;
    uint32_t tick;
  };
  // Strings in the map are ordered byte by byte, the order the list must reproduce from its
  // numeric keys.
  std::map<std::string, M> recs;
  // The id given out last; 0 until the first batch.
  uint16_t nextId = 0;

  std::vector<Rec> Contents() const {
    std::vector<Rec> out;
    for (const auto& [text, m] : recs) out.push_back(Rec{m.key, m.stamp, m.mark, m.id});
    return out;
  }
  // Counted afresh on each call, as a check on the counter the list reports.
  int Outstanding() const {
    int n = 0;
    for (const auto& [text, m] : recs) n += m.id != 0 ? 1 : 0;
    return n;
  }
};

// Random operations on a list and on the reference must agree at every step. Enough
// keys to make the list split, merge and drop many chunks.
TEST_F(InfoListTest, MatchesAReferenceModelUnderRandomOperations) {
  std::mt19937_64 rng(20240613);
  std::vector<int64_t> pool;
  for (int i = 0; i < 30000; ++i) {
    // Mixes full-range values, small positive and negative ones, and numbers of varying length.
    // The pool is finite, so operations often meet a key that is already held.
    switch (i % 4) {
      case 0:
        pool.push_back(static_cast<int64_t>(rng()));
        break;
      case 1:
        pool.push_back(static_cast<int64_t>(rng() % 200000));
        break;
      case 2:
        pool.push_back(-static_cast<int64_t>(rng() % 200000));
        break;
      default:
        pool.push_back(static_cast<int64_t>(rng() >> (rng() % 64)));
        break;
    }
  }
  pool.push_back(kMin);
  pool.push_back(kMax);
  auto randomRecord = [&] {
    // Stamps from -20 to 20 and three marks make ties common, and ties are where the merge rules
    // differ.
    TAPBInfoItem r =
        R(pool[rng() % pool.size()], static_cast<int32_t>(rng() % 41) - 20, static_cast<uint8_t>(rng() % 3));
    r.SendId = static_cast<uint16_t>(rng());  // must be ignored
    return r;
  };
  TAPBInfoList list;
  Model model;

  for (int step = 0; step < 4000; ++step) {
    const int op = static_cast<int>(rng() % 7);
    if (op == 0) {
      const TAPBInfoItem r = randomRecord();
      const std::string text = apb::KeyToText(r.Key);
      auto it = model.recs.find(text);
      const bool expectInserted = it == model.recs.end();
      if (expectInserted) {
        model.recs[text] = {r.Key, r.Stamp, r.Mark, 0, 0};
      } else if (it->second.stamp < r.Stamp) {
        it->second = {r.Key, r.Stamp, r.Mark, 0, 0};
      }
      ASSERT_EQ(list.AddOrUpdate(r, true), expectInserted) << step;
    } else if (op == 1 || op == 2) {
      TAPBInfoList batch;
      Model batchModel;
      const int n = 1 + static_cast<int>(rng() % 300);
      for (int i = 0; i < n; ++i) {
        const TAPBInfoItem r = randomRecord();
        batch.AddOrUpdate(r, false);
        auto [it, added] =
            batchModel.recs.try_emplace(apb::KeyToText(r.Key), Model::M{r.Key, r.Stamp, r.Mark, 0, 0});
        // Within a batch the rule is AddOrUpdate's: a repeated key is replaced only by a strictly
        // later stamp.
        if (!added && it->second.stamp < r.Stamp) it->second = {r.Key, r.Stamp, r.Mark, 0, 0};
      }
      ASSERT_EQ(Contents(batch), batchModel.Contents());
      if (op == 1) {
        for (const auto& [text, b] : batchModel.recs) {
          auto it = model.recs.find(text);
          if (it == model.recs.end()) {
            model.recs[text] = b;
          } else if (b.stamp >= it->second.stamp && b.mark != it->second.mark) {
            it->second = b;
          }
        }
        list.MergeIncoming(batch, true);
        ASSERT_EQ(Contents(batch), batchModel.Contents()) << "the batch is not changed";
      } else {
        // Collects what must be left in the batch: new keys and later stamps. Records the register
        // already holds at the same or a later stamp are skipped.
        Model kept;
        for (const auto& [text, b] : batchModel.recs) {
          auto it = model.recs.find(text);
          if (it == model.recs.end()) {
            model.recs[text] = b;
          } else if (it->second.stamp >= b.stamp) {
            continue;
          } else {
            it->second = b;
          }
          kept.recs[text] = b;
        }
        list.MergeAndPrune(batch, true);
        ASSERT_EQ(Contents(batch), kept.Contents()) << step;
      }
    } else if (op == 3) {
      const int maxCount = 1 + static_cast<int>(rng() % 700);
      Model picked;
      bool started = false;
      for (auto& [text, m] : model.recs) {
        if (m.id != 0) continue;
        // The id advances at the first unsent record found, so a selection with nothing to send
        // uses up no number.
        if (!started) {
          model.nextId = model.nextId < 65534 ? model.nextId + 1 : 1;
          started = true;
        }
        m.id = model.nextId;
        m.tick = platform::GetTickCount();
        picked.recs[text] = {m.key, m.stamp, m.mark, 0, 0};
        if (static_cast<int>(picked.recs.size()) >= maxCount) break;
      }
      TAPBInfoList dest;
      uint32_t id = 0;
      ASSERT_TRUE(list.SelectUnsent(maxCount, id, dest, true));
      ASSERT_EQ(Contents(dest), picked.Contents());
      // With nothing selected the list leaves id alone, so there is no value to compare.
      if (started) {
        ASSERT_EQ(id, model.nextId);
      }
      ASSERT_EQ(list.NextId(), model.nextId);
    } else if (op == 4 || op == 5) {
      // Draws from 0 up to the latest id, which includes 0 itself and batches settled long ago;
      // for those nothing may change.
      const auto id = static_cast<uint16_t>(model.nextId == 0 ? 0 : rng() % (model.nextId + 1u));
      for (auto it = model.recs.begin(); it != model.recs.end();) {
        if (id != 0 && it->second.id == id) {
          if (op == 4) {
            // erase returns the following element, so the increment at the end of the loop must be
            // skipped.
            it = model.recs.erase(it);
            continue;
          }
          it->second.id = 0;
          it->second.tick = 0;
        }
        ++it;
      }
      if (op == 4) {
        list.RemoveAcknowledged(id, true);
      } else {
        list.ReleaseOutstanding(id, true);
      }
    } else {
      // A single step stays below the 5000 ms window, so records survive some passes and go stale
      // in later ones, for example after 2999 and 2001.
      ticks_.Advance(static_cast<uint32_t>(rng() % 3000));
      for (auto& [text, m] : model.recs) {
        apb::TAPBInfoItem probe;
        probe.SendId = m.id;
        probe.SendTick = m.tick;
        // The model borrows IsFresh from the code under test. What is checked here is that the
        // list applies it to the right records, not the rule itself.
        if (!apb::IsFresh(probe, platform::GetTickCount())) {
          m.id = 0;
          m.tick = 0;
        }
      }
      list.ExpireOutstanding(true);
    }
    ASSERT_EQ(list.Count(), static_cast<int>(model.recs.size())) << step;
    ASSERT_EQ(list.OutstandingCount(), model.Outstanding()) << step;
    // Counts are compared after every step, the full contents only every 97 steps and after the
    // last one.
    if (step % 97 == 0 || step == 3999) {
      const std::vector<Rec> expected = model.Contents();
      ASSERT_EQ(Contents(list), expected) << step;
      for (int k = 0; k < 50 && !expected.empty(); ++k) {
        const int i = static_cast<int>(rng() % expected.size());
        // Looking up by position must agree with iteration, also where the index falls into a
        // later chunk.
        const TAPBInfoItem& r = list.Item(i);
        ASSERT_EQ((Rec{r.Key, r.Stamp, r.Mark, r.SendId}), expected[i]) << step << " index " << i;
      }
    }
  }
  // More records than two chunks can hold means that the list ends with at least three; a smaller
  // one would have tested little of the chunk handling.
  EXPECT_GT(list.Count(), 2 * apb::RecordChunks::kChunkCapacity);
}

}  // namespace
