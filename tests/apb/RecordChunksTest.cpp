/*
 * Exercises a container that keeps records sorted by the decimal text of their keys, spread over
 * chunks of limited size. Most tests insert keys through InsertKey, note them in a plain vector as
 * the model, change the container and let ExpectConsistent compare the two. Find links the
 * operations: it yields the position that Insert, Replace, MarkSent and At then work on, so a
 * position is looked up again after each change that may move records. Random data comes from
 * fixed seeds, which makes failures repeatable.
 */
#include "apb/RecordChunks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using apb::RecordChunks;
using apb::TAPBInfoItem;
// Test sizes are multiples of the capacity, so they go on crossing chunk boundaries if it changes.
constexpr int kCap = RecordChunks::kChunkCapacity;

// The key must be absent: the failed Find supplies the place where Insert puts the record. A fatal
// assertion in here leaves just this helper, and the calling test runs on.
void InsertKey(RecordChunks& c, int64_t key) {
  RecordChunks::Pos pos;
  ASSERT_FALSE(c.Find(key, pos)) << key;
  TAPBInfoItem r;
  r.Key = key;
  r.Stamp = static_cast<int32_t>(key % 1000);
  c.Insert(pos, r);
}

// Gives the keys in the container's own order, unsorted, so that callers can check that order.
std::vector<int64_t> Keys(const RecordChunks& c) {
  std::vector<int64_t> keys;
  c.ForEach([&](const TAPBInfoItem& r) { keys.push_back(r.Key); });
  return keys;
}

// Everything that must hold after any change: text order, findability, index access, counts.
void ExpectConsistent(const RecordChunks& c, std::vector<int64_t> expected) {
  // The model is taken by value and sorted here, so callers may pass keys in the order they
  // inserted them.
  std::sort(expected.begin(), expected.end(),
            [](int64_t a, int64_t b) { return apb::KeyTextOrder(a) < apb::KeyTextOrder(b); });
  ASSERT_EQ(Keys(c), expected);
  ASSERT_EQ(c.Count(), static_cast<int>(expected.size()));
  int outstanding = 0;
  for (int i = 0; i < c.Count(); ++i) {
    // The same record must be reached by its overall index and by a search for its key; a wrong
    // chunk size or offset would make the two disagree.
    ASSERT_EQ(c.ItemAt(i).Key, expected[i]);
    RecordChunks::Pos pos;
    ASSERT_TRUE(c.Find(expected[i], pos));
    ASSERT_EQ(c.At(pos).Key, expected[i]);
    // A nonzero SendId marks a record as outstanding. Recounting from the records checks the total
    // that the container keeps for itself.
    outstanding += c.At(pos).SendId != 0 ? 1 : 0;
  }
  ASSERT_EQ(c.Outstanding(), outstanding);
  for (int k = 0; k < c.ChunkCount(); ++k) ASSERT_GT(c.ChunkSize(k), 0) << "no empty chunk stays";
}

// Ten capacities of keys must fit exactly ten chunks from either direction. Splitting each full
// chunk in halves would leave a trail of half-full ones, about twice as many.
TEST(RecordChunksTest, RecordsArrivingInOrderFillWholeChunks) {
  struct Case {
    const char* what;
    bool descending;
  };
  for (const Case& c : {Case{"ascending", false}, Case{"descending", true}}) {
    std::vector<int64_t> keys;
    for (int i = 0; i < 10 * kCap; ++i)
      keys.push_back(1000000 + i);  // same length: text order = number order
    if (c.descending) std::reverse(keys.begin(), keys.end());
    RecordChunks chunks;
    for (int64_t k : keys) InsertKey(chunks, k);
    EXPECT_EQ(chunks.ChunkCount(), 10) << c.what;
    ExpectConsistent(chunks, keys);
  }
}

TEST(RecordChunksTest, RandomInsertsSplitAndStayDense) {
  std::mt19937_64 rng(7);
  RecordChunks chunks;
  std::vector<int64_t> keys;
  for (int i = 0; i < 40 * kCap; ++i) {
    const int64_t k = static_cast<int64_t>(rng());
    RecordChunks::Pos pos;
    // A repeated random key is skipped, because InsertKey requires an absent one.
    if (chunks.Find(k, pos)) continue;
    InsertKey(chunks, k);
    keys.push_back(k);
  }
  ExpectConsistent(chunks, keys);
  // Splitting in halves keeps every chunk at least half full.
  EXPECT_LE(chunks.ChunkCount(), static_cast<int>(keys.size()) / (kCap / 2) + 1);
}

// Of 20 * kCap records about 0.4 * kCap survive, few enough for one chunk. Without merging they
// would stay scattered over the old chunks, which the limit of four rules out.
TEST(RecordChunksTest, RemoveIfMergesSmallChunksAndDropsEmptyOnes) {
  RecordChunks chunks;
  std::vector<int64_t> keys;
  for (int i = 0; i < 20 * kCap; ++i) {
    keys.push_back(5000000 + i);
    InsertKey(chunks, keys.back());
  }
  // Keep every 50th record: most chunks shrink far below a quarter.
  chunks.RemoveIf([](const TAPBInfoItem& r) { return r.Key % 50 != 0; }, false);
  std::vector<int64_t> kept;
  for (int64_t k : keys) {
    if (k % 50 == 0) kept.push_back(k);
  }
  ExpectConsistent(chunks, kept);
  EXPECT_LE(chunks.ChunkCount(), 4);
  chunks.RemoveIf([](const TAPBInfoItem&) { return true; }, false);
  EXPECT_EQ(chunks.Count(), 0);
  EXPECT_EQ(chunks.ChunkCount(), 0);
}

TEST(RecordChunksTest, AFailingPredicateKeepsTheRestAndTheOrder) {
  // The failure points are the first and second record, both sides of the first chunk boundary,
  // the middle of a later chunk and the very last record.
  for (int failAt : {0, 1, kCap - 1, kCap, 3 * kCap + 17, 5 * kCap - 1}) {
    RecordChunks chunks;
    std::vector<int64_t> keys;
    for (int i = 0; i < 5 * kCap; ++i) {
      keys.push_back(7000000 + i);
      InsertKey(chunks, keys.back());
    }
    int seen = 0;
    auto drop = [&](const TAPBInfoItem&) {
      // Records are offered in order and the ones before failAt are dropped. The record on which
      // the predicate throws is kept with all that follow: failAt 1 loses just the first key.
      if (seen++ == failAt) throw std::runtime_error("failure");
      return true;
    };
    EXPECT_THROW(chunks.RemoveIf(drop, false), std::runtime_error);
    ExpectConsistent(chunks, std::vector<int64_t>(keys.begin() + failAt, keys.end()));
  }
}

TEST(RecordChunksTest, OutstandingCountsFollowEveryChange) {
  RecordChunks chunks;
  std::vector<int64_t> keys;
  for (int i = 0; i < 3 * kCap; ++i) {
    keys.push_back(100000 + i);
    InsertKey(chunks, keys.back());
  }
  RecordChunks::Pos pos;
  // Every third of 3 * kCap records is marked, which makes kCap outstanding ones with SendId 5.
  for (int i = 0; i < 3 * kCap; i += 3) {
    ASSERT_TRUE(chunks.Find(keys[i], pos));
    chunks.MarkSent(pos, 5, 1);
  }
  EXPECT_EQ(chunks.Outstanding(), kCap);
  // The replaced record lowers the count from kCap to kCap - 1; the one marked again under id 6
  // leaves it there.
  ASSERT_TRUE(chunks.Find(keys[0], pos));
  chunks.Replace(pos, 99, 1);  // a replaced record is unsent
  ASSERT_TRUE(chunks.Find(keys[3], pos));
  chunks.MarkSent(pos, 6, 1);  // re-marking keeps it counted once
  EXPECT_EQ(chunks.Outstanding(), kCap - 1);
  // Splitting a chunk full of outstanding records moves the counts with them.
  for (int i = 0; i < kCap; ++i) InsertKey(chunks, 100000 * 10 + 2 * i + 1);
  ExpectConsistent(chunks, [&] {
    std::vector<int64_t> all = keys;
    for (int i = 0; i < kCap; ++i) all.push_back(100000 * 10 + 2 * i + 1);
    return all;
  }());
  // The records with id 5 go, and the one moved to id 6 above remains as the single outstanding
  // record.
  chunks.RemoveIf([](const TAPBInfoItem& r) { return r.SendId == 5; }, true);
  EXPECT_EQ(chunks.Outstanding(), 1);
}

// Keys whose digit counts differ compare by text, keys with equal digit counts as
// numbers: the searches take a shortcut for the second, so the boundaries between digit
// counts, the signs and the extremes are where they could go wrong. The decimal texts
// themselves are the oracle here.
TEST(RecordChunksTest, FindAndOrderFollowTheTextAcrossDigitCountBoundaries) {
  std::vector<int64_t> held;
  std::vector<int64_t> absent;
  int64_t p = 1;
  // The step to the next power stops after 19 digits, because 10^19 does not fit into int64_t.
  for (int digits = 1; digits <= 19; ++digits, p = digits <= 19 ? p * 10 : p) {
    // p = 10^(digits-1): the smallest number with this many digits.
    for (int64_t k : {p - 1, p, p + 1, 2 * p, p + p / 2}) {
      held.push_back(k);
      if (k != 0) held.push_back(-k);
    }
    absent.push_back(p + 2);
    absent.push_back(-(p + 2));
    absent.push_back(3 * p);
  }
  // The extremes are added by hand: the minimum has no positive counterpart in int64_t, so the
  // negation above could not produce it.
  held.push_back(std::numeric_limits<int64_t>::max());
  held.push_back(std::numeric_limits<int64_t>::min());
  absent.push_back(std::numeric_limits<int64_t>::max() - 1);
  absent.push_back(std::numeric_limits<int64_t>::min() + 1);
  // Small powers yield duplicates (for p = 1 the list is 0, 1, 2, 2, 1), and InsertKey accepts a
  // key once. The numeric order also serves the binary search below.
  std::sort(held.begin(), held.end());
  held.erase(std::unique(held.begin(), held.end()), held.end());
  // Guards the test data: a key in both lists would make the later absence checks meaningless.
  for (int64_t a : absent) ASSERT_FALSE(std::binary_search(held.begin(), held.end(), a)) << a;

  std::vector<int64_t> order = held;
  std::shuffle(order.begin(), order.end(), std::mt19937_64(3));
  RecordChunks chunks;
  for (int64_t k : order) InsertKey(chunks, k);
  // In text order the minus sign sorts before digits and "10" before "2". Negative keys of equal
  // length run by growing magnitude, so -10 comes before -11.
  std::vector<int64_t> byText = held;
  std::sort(byText.begin(), byText.end(),
            [](int64_t a, int64_t b) { return std::to_string(a) < std::to_string(b); });
  ASSERT_EQ(Keys(chunks), byText);
  ExpectConsistent(chunks, held);

  // An absent key's place lies between the held keys whose texts enclose its text.
  for (int64_t a : absent) {
    RecordChunks::Pos pos;
    ASSERT_FALSE(chunks.Find(a, pos)) << a;
    const auto after = std::upper_bound(byText.begin(), byText.end(), a, [](int64_t x, int64_t y) {
      return std::to_string(x) < std::to_string(y);
    });
    // Adding the sizes of the earlier chunks turns the position into an overall index. The end of
    // one chunk and the start of the next give the same sum, so either answer passes.
    int index = pos.index;
    for (int k = 0; k < pos.chunk; ++k) index += chunks.ChunkSize(k);
    EXPECT_EQ(index, after - byText.begin()) << a;
  }
}

TEST(RecordChunksTest, HintsGiveTheSameAnswerOrAreIgnoredWhenStale) {
  std::mt19937_64 rng(11);
  RecordChunks chunks;
  std::vector<int64_t> held;
  for (int i = 0; i < 8 * kCap; ++i) {
    // Held keys lie from -50000 to 49999, which leaves room for the later inserts from 60000 up to
    // be new.
    const int64_t k = static_cast<int64_t>(rng() % 100000) - 50000;
    RecordChunks::Pos pos;
    if (chunks.Find(k, pos)) continue;
    InsertKey(chunks, k);
    held.push_back(k);
  }
  // Held keys, absent keys, both ends.
  std::vector<int64_t> probes(held.begin(), held.begin() + 40);
  // The wider range makes about half of these probes fall outside the held keys.
  for (int i = 0; i < 40; ++i) probes.push_back(static_cast<int64_t>(rng() % 200000) - 100000);
  probes.push_back(std::numeric_limits<int64_t>::min());
  probes.push_back(std::numeric_limits<int64_t>::max());
  std::vector<RecordChunks::Hint> hints(probes.size());
  chunks.Prefetch(probes.data(), static_cast<int>(probes.size()), hints.data());
  for (size_t i = 0; i < probes.size(); ++i) {
    RecordChunks::Pos plain, hinted;
    const bool found = chunks.Find(probes[i], plain);
    ASSERT_EQ(chunks.Find(probes[i], hinted, &hints[i]), found) << probes[i];
    ASSERT_EQ(hinted.chunk, plain.chunk);
    ASSERT_EQ(hinted.index, plain.index);
    RecordChunks::Pos other;
    // Each probe borrows its neighbour's hint, the last one the first's. A hint may speed up a
    // search but must not change its result.
    ASSERT_EQ(chunks.Find(probes[i], other, &hints[(i + 1) % hints.size()]), found)
        << "a hint for another key";
    ASSERT_EQ(other.index, plain.index);
  }
  // After records moved, every hint is stale and ignored.
  for (int i = 0; i < 3 * kCap; ++i) {
    const int64_t k = 60000 + i;
    InsertKey(chunks, k);
    held.push_back(k);
  }
  for (size_t i = 0; i < probes.size(); ++i) {
    RecordChunks::Pos plain, hinted;
    // The plain search is repeated because the inserts may have shifted positions, and a probe
    // absent before may now be held.
    const bool found = chunks.Find(probes[i], plain);
    ASSERT_EQ(chunks.Find(probes[i], hinted, &hints[i]), found);
    ASSERT_EQ(hinted.chunk, plain.chunk);
    ASSERT_EQ(hinted.index, plain.index);
  }
  ExpectConsistent(chunks, held);
  // With no chunks at all there is nothing to point a hint at, yet the search given that hint must
  // still simply report the key as absent.
  RecordChunks empty;
  RecordChunks::Hint h;
  const int64_t key = 5;
  empty.Prefetch(&key, 1, &h);
  RecordChunks::Pos pos;
  EXPECT_FALSE(empty.Find(key, pos, &h));
}

}  // namespace
