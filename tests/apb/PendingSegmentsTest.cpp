// A send queue that takes other clients' batches from the shared log as far as it sends,
// against the eager queue that merges each batch at once: the same random stream of
// other clients' batches (and the client's own, which it must skip), write
// opportunities, positive and negative answers and ticks across the 5000 ms window must
// pick the same batches, with the same ids, in the same order.
#include "apb/PendingSegments.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "RecordMaker.h"
#include "platform/Tick.h"

namespace {

using apb::PendingSegments;
using apb::SegmentLog;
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

// A client's queue as the registry keeps it: its own records and what it has yet to
// take from the log, used the way the protocol uses them.
struct SharedQueue {
  SharedQueue(SegmentLog& log, uint64_t self) { pending.Attach(&log, self); }
  bool SelectUnsent(int maxCount, uint32_t& id, TAPBInfoList& dest) {
    return pending.FoldForSelect(own, maxCount) && own.SelectUnsent(maxCount, id, dest, false);
  }
  void RemoveAcknowledged(uint16_t id) {
    if (own.OutstandingCount() > 0 && !pending.FoldAll(own)) return;
    own.RemoveAcknowledged(id, false);
  }
  TAPBInfoList own;
  PendingSegments pending;
};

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

  SegmentLog log;
  uint64_t self = 7;
  auto model = std::make_unique<TAPBInfoList>();
  auto queue = std::make_unique<SharedQueue>(log, self);
  std::vector<uint32_t> sentIds;
  int32_t stampBase = 0;
  for (int step = 0; step < steps; ++step) {
    const int op = pick(0, 99);
    if (op < 40) {  // another client's pruned batch is passed on
      TAPBInfoList batch;
      const int n = pick(1, mix.maxBatch);
      stampBase += pick(0, 2);
      for (int i = 0; i < n; ++i) {
        batch.AddOrUpdate(
            R(pick(-mix.keySpace / 4, mix.keySpace), stampBase + pick(-mix.stampSpread, mix.stampSpread),
              static_cast<uint8_t>(pick(0, mix.marks - 1))),
            false);
      }
      // Now and then the client's own batch, which it must not be sent back.
      const bool own = pick(0, 9) == 0;
      if (!own) model->MergeIncoming(batch, false);
      const uint64_t seq = log.Append(apb::MakeSegment(batch, own ? self : 1));
      if (own) queue->pending.SkipOwn(seq);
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
      const uint16_t id = sentIds.empty() || pick(0, 9) == 0
                              ? static_cast<uint16_t>(pick(0, 70000))
                              : static_cast<uint16_t>(sentIds[pick(0, static_cast<int>(sentIds.size()) - 1)]);
      model->RemoveAcknowledged(id, false);
      queue->RemoveAcknowledged(id);
    } else if (op < 88) {  // a negative answer
      const uint16_t id = sentIds.empty() ? 1 : static_cast<uint16_t>(sentIds.back());
      model->ReleaseOutstanding(id, false);
      queue->own.ReleaseOutstanding(id, false);
    } else if (op < 98) {  // time passes; the resend sweep
      tick.Advance(static_cast<uint32_t>(pick(0, 3000)));
      model->ExpireOutstanding(false);
      queue->own.ExpireOutstanding(false);
    } else {  // the client disconnects and a new one takes its place
      model = std::make_unique<TAPBInfoList>();
      queue = std::make_unique<SharedQueue>(log, ++self);
      sentIds.clear();
    }
    if (sentIds.size() > 64) sentIds.erase(sentIds.begin(), sentIds.begin() + 32);
  }
  if (!queue->pending.FoldAll(queue->own)) return "the final fold failed";
  if (Describe(*model, true) != Describe(queue->own, true)) {
    return "final queues differ:\n  eager  " + Describe(*model, true) + "\n  shared " +
           Describe(queue->own, true);
  }
  return "";
}

TEST(PendingSegmentsTest, SendsExactlyWhatTheEagerQueueSends) {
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
TEST(PendingSegmentsTest, APositiveAnswerFoldsFirst) {
  platform::ManualTickSource tick(1000);
  platform::ScopedTickSource useTick(tick);
  SegmentLog log;
  SharedQueue queue(log, 5);
  TAPBInfoList first, later, sent;
  first.AddOrUpdate(R(7, 10, 1), false);
  later.AddOrUpdate(R(7, 12, 1), false);
  log.Append(apb::MakeSegment(first, 1));
  uint32_t id = 0;
  ASSERT_TRUE(queue.SelectUnsent(100, id, sent));
  ASSERT_EQ(Describe(sent, false), "7,10,1 ");
  log.Append(apb::MakeSegment(later, 1));
  queue.RemoveAcknowledged(static_cast<uint16_t>(id));
  EXPECT_EQ(queue.own.Count(), 0);
  EXPECT_EQ(queue.pending.Records(), 0u);
  EXPECT_TRUE(queue.pending.Empty());
}

// Every queue reads the same segment; its records exist once, counted once. A queue
// that never picks a batch holds a cursor only; one that picks holds references to
// what it has begun to take, up to the bound.
TEST(PendingSegmentsTest, QueuesShareOneSegmentAndBoundTheirReferences) {
  size_t live = 0;
  SegmentLog log;
  std::vector<std::unique_ptr<SharedQueue>> queues;
  for (uint64_t c = 1; c <= 2000; ++c) queues.push_back(std::make_unique<SharedQueue>(log, c));
  TAPBInfoList batch;
  for (int k = 0; k < 5000; ++k) batch.AddOrUpdate(R(k, 1, 1), false);
  queues[0]->pending.SkipOwn(log.Append(apb::MakeSegment(batch, 1, &live)));
  EXPECT_EQ(live, 5000u);
  EXPECT_TRUE(queues[0]->pending.Empty()) << "a client's own batch is not pending for it";
  EXPECT_EQ(queues[1]->pending.Records(), 5000u);
  EXPECT_EQ(queues[1]->pending.HeldSegments(), 0u);

  // A write opportunity folds only what the batch reaches.
  uint32_t id = 0;
  TAPBInfoList sent;
  ASSERT_TRUE(queues[1]->SelectUnsent(100, id, sent));
  EXPECT_EQ(sent.Count(), 100);
  EXPECT_LT(queues[1]->own.Count(), 200);
  EXPECT_GT(queues[1]->pending.Records(), 4800u);
  EXPECT_EQ(queues[1]->pending.HeldSegments(), 1u);
  EXPECT_EQ(log.At(0).use_count(), 2);

  // The log keeps it while one reader has yet to pass it; the queue that began to
  // take it keeps it after that.
  for (size_t c = 2; c < queues.size(); ++c) queues[c].reset();
  EXPECT_EQ(log.End() - log.Begin(), 0u) << "every reader has passed it";
  EXPECT_EQ(live, 5000u) << "the queue that began to take it still holds it";
  queues.clear();
  EXPECT_EQ(live, 0u) << "a segment outlived every queue that held it";

  SharedQueue reader(log, 3);
  TAPBInfoList dest;
  for (size_t i = 0; i < PendingSegments::kMaxHeld + 10; ++i) {
    TAPBInfoList one;
    one.AddOrUpdate(R(static_cast<int64_t>(i) * 2 + 1, 1, 1), false);
    one.AddOrUpdate(R(static_cast<int64_t>(i) * 2 + 2, 1, 1), false);
    log.Append(apb::MakeSegment(one, 1));
  }
  ASSERT_TRUE(reader.SelectUnsent(1, id, dest));
  EXPECT_LE(reader.pending.HeldSegments(), PendingSegments::kMaxHeld);
  EXPECT_EQ(static_cast<uint64_t>(reader.own.Count()) + reader.pending.Records(),
            2 * (PendingSegments::kMaxHeld + 10));
}

}  // namespace
