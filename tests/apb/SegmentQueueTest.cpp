// The queue over shared segments against the eager queue it replaces: the same random
// stream of other clients' batches, write opportunities, positive and negative answers
// and ticks across the 5000 ms window must pick the same batches, with the same ids,
// in the same order.
#include "apb/SegmentQueue.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "RecordMaker.h"
#include "platform/Tick.h"

namespace {

using apb::SegmentQueue;
using apb::TAPBInfoItem;
using apb::TAPBInfoList;
using apb_test::R;

std::string Describe(const TAPBInfoList& list, bool withSendState) {
  std::string text;
  list.ForEach([&](const TAPBInfoItem& r) {
    text += std::to_string(r.Key) + "," + std::to_string(r.Stamp) + "," + std::to_string(r.Mark);
    if (withSendState) text += "@" + std::to_string(r.SendId) + "/" + std::to_string(r.SendTick);
    text += " ";
  });
  return text;
}

struct Mix {
  const char* name;
  int keySpace;     // few keys: every batch meets records the queue holds
  int maxBatch;     // records per batch from other clients
  int stampSpread;  // small: equal stamps, and older ones, are common
  int marks;        // few marks: "same mark, later stamp" (not taken) is common
  int selectMax;    // records per batch sent
};

// One seeded run: returns "" or what differed first.
std::string RunDifferential(const Mix& mix, uint32_t seed, int steps) {
  platform::ManualTickSource tick(0xFFFFF000u + seed % 4096);  // crosses the 32-bit wrap
  platform::ScopedTickSource useTick(tick);
  std::mt19937 random(seed);
  auto pick = [&random](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };

  auto model = std::make_unique<TAPBInfoList>();
  auto queue = std::make_unique<SegmentQueue>();
  std::vector<uint32_t> sentIds;
  int32_t stampBase = 0;
  for (int step = 0; step < steps; ++step) {
    const int op = pick(0, 99);
    if (op < 40) {  // another client's pruned batch is passed on
      TAPBInfoList batch;
      const int n = pick(1, mix.maxBatch);
      stampBase += pick(0, 2);
      for (int i = 0; i < n; ++i) {
        batch.AddOrUpdate(R(pick(-mix.keySpace / 4, mix.keySpace), stampBase + pick(-mix.stampSpread, mix.stampSpread),
                            static_cast<uint8_t>(pick(0, mix.marks - 1))),
                          false);
      }
      model->MergeIncoming(batch, false);
      queue->Push(apb::MakeSegment(batch));
    } else if (op < 65) {  // a write opportunity
      TAPBInfoList fromModel, fromQueue;
      uint32_t modelId = 0, queueId = 0;
      const int maxCount = pick(0, 3) == 0 ? pick(0, 5) : mix.selectMax;
      const bool a = model->SelectUnsent(maxCount, modelId, fromModel, false);
      const bool b = queue->SelectUnsent(maxCount, queueId, fromQueue);
      if (a != b || modelId != queueId || Describe(fromModel, false) != Describe(fromQueue, false)) {
        return "step " + std::to_string(step) + ": batch " + std::to_string(modelId) + " [" +
               Describe(fromModel, false) + "] against " + std::to_string(queueId) + " [" +
               Describe(fromQueue, false) + "]";
      }
      if (fromModel.Count() > 0) sentIds.push_back(modelId);
    } else if (op < 80) {  // a positive answer, mostly for a recent batch
      const uint16_t id = sentIds.empty() || pick(0, 9) == 0 ? static_cast<uint16_t>(pick(0, 70000))
                                                            : static_cast<uint16_t>(sentIds[pick(0, static_cast<int>(sentIds.size()) - 1)]);
      model->RemoveAcknowledged(id, false);
      queue->RemoveAcknowledged(id);
    } else if (op < 88) {  // a negative answer
      const uint16_t id = sentIds.empty() ? 1 : static_cast<uint16_t>(sentIds.back());
      model->ReleaseOutstanding(id, false);
      queue->ReleaseOutstanding(id);
    } else if (op < 98) {  // time passes; the resend sweep
      tick.Advance(static_cast<uint32_t>(pick(0, 3000)));
      model->ExpireOutstanding(false);
      queue->ExpireOutstanding();
    } else {  // the client disconnects and a new one takes its place
      model = std::make_unique<TAPBInfoList>();
      queue = std::make_unique<SegmentQueue>();
      sentIds.clear();
    }
    if (sentIds.size() > 64) sentIds.erase(sentIds.begin(), sentIds.begin() + 32);
  }
  queue->FoldAll();
  if (Describe(*model, true) != Describe(queue->Own(), true)) {
    return "final queues differ:\n  eager  " + Describe(*model, true) + "\n  shared " + Describe(queue->Own(), true);
  }
  return "";
}

TEST(SegmentQueueTest, SendsExactlyWhatTheEagerQueueSends) {
  const Mix mixes[] = {
      {"few keys, few marks", 12, 6, 2, 2, 3},
      {"many keys, full batches", 600, 250, 3, 3, 100},
      {"small batches, long pending lists", 2000, 2, 1, 2, 100},
      {"one mark: later stamps are never taken", 40, 10, 3, 1, 4},
  };
  for (const Mix& mix : mixes) {
    for (uint32_t seed = 1; seed <= 40; ++seed) {
      const std::string diff = RunDifferential(mix, seed, 3000);
      ASSERT_EQ(diff, "") << mix.name << ", seed " << seed;
    }
  }
}

// The case that forbids folding after a positive answer: a held record, outstanding,
// meets a later stamp with the same mark (not taken). Eagerly it is removed by the
// answer and the later stamp is never sent; a fold after the removal would insert it.
TEST(SegmentQueueTest, APositiveAnswerFoldsFirst) {
  platform::ManualTickSource tick(1000);
  platform::ScopedTickSource useTick(tick);
  SegmentQueue queue;
  TAPBInfoList first, later, sent;
  first.AddOrUpdate(R(7, 10, 1), false);
  later.AddOrUpdate(R(7, 12, 1), false);
  queue.Push(apb::MakeSegment(first));
  uint32_t id = 0;
  ASSERT_TRUE(queue.SelectUnsent(100, id, sent));
  ASSERT_EQ(Describe(sent, false), "7,10,1 ");
  queue.Push(apb::MakeSegment(later));
  queue.RemoveAcknowledged(static_cast<uint16_t>(id));
  EXPECT_TRUE(queue.Empty());
  EXPECT_EQ(queue.PendingRecords(), 0u);
}

// Every queue holds the same segment; the records exist once. A queue that never
// picks a batch keeps references only (up to the bound, then its own copy).
TEST(SegmentQueueTest, QueuesShareOneSegmentAndBoundTheirReferences) {
  TAPBInfoList batch;
  for (int k = 0; k < 5000; ++k) batch.AddOrUpdate(R(k, 1, 1), false);
  std::vector<SegmentQueue> queues(2000);
  apb::SegmentRef segment = apb::MakeSegment(batch);
  for (SegmentQueue& q : queues) q.Push(segment);
  EXPECT_EQ(segment.use_count(), 2001);
  EXPECT_EQ(queues[0].OwnCount(), 0);
  EXPECT_EQ(queues[0].PendingRecords(), 5000u);

  // A write opportunity folds only what the batch reaches.
  uint32_t id = 0;
  TAPBInfoList sent;
  ASSERT_TRUE(queues[0].SelectUnsent(100, id, sent));
  EXPECT_EQ(sent.Count(), 100);
  EXPECT_LT(queues[0].OwnCount(), 200);
  EXPECT_GT(queues[0].PendingRecords(), 4800u);

  queues.clear();
  EXPECT_EQ(segment.use_count(), 1) << "a segment outlived every queue that held it";

  SegmentQueue reader;
  for (size_t i = 0; i < SegmentQueue::kMaxPendingSegments + 10; ++i) {
    TAPBInfoList one;
    one.AddOrUpdate(R(static_cast<int64_t>(i), 1, 1), false);
    reader.Push(apb::MakeSegment(one));
    ASSERT_LE(reader.PendingSegments(), SegmentQueue::kMaxPendingSegments);
  }
  EXPECT_EQ(static_cast<size_t>(reader.OwnCount()) + reader.PendingRecords(), SegmentQueue::kMaxPendingSegments + 10);
}

}  // namespace
