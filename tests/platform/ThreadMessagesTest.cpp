/*
 * Checks message queues that belong to threads, and a timer that posts its ticks to one. A worker
 * publishes its id, the main thread posts to that id, and the worker takes messages from its own
 * queue until the quit message. The later tests post to and read from the queue of the thread they
 * run on.
 */
#include "platform/ThreadMessages.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(ThreadMessagesTest, PostReachesTheOwningThreadInOrder) {
  platform::ThreadId id = 0;
  std::atomic<bool> ready{false};
  std::vector<uint32_t> got;
  std::thread t([&] {
    auto& q = platform::CurrentThreadQueue();
    id = platform::CurrentThreadId();
    // Set last: id is a plain variable, and this atomic store makes it visible to the main thread
    // once its wait loop sees true.
    ready = true;
    platform::ThreadMessage m;
    while (q.Get(m, 5000) && m.message != platform::kQuitMessage) got.push_back(m.message);
  });
  while (!ready) std::this_thread::yield();
  for (uint32_t i = 1; i <= 3; ++i) EXPECT_TRUE(platform::PostThreadMessage(id, 3000 + i, 0, 0));
  EXPECT_TRUE(platform::PostThreadMessage(id, platform::kQuitMessage, 0, 0));
  // The worker fills got without a lock, so it may be read only after the join.
  t.join();
  EXPECT_EQ(got, (std::vector<uint32_t>{3001, 3002, 3003}));
  // The thread has ended: its queue is gone and posts fail.
  EXPECT_FALSE(platform::PostThreadMessage(id, 3004, 0, 0));
}

TEST(ThreadMessagesTest, FullQueueRefusesAndUnknownThreadFails) {
  auto& q = platform::CurrentThreadQueue();
  const auto me = platform::CurrentThreadId();
  for (size_t i = 0; i < platform::MessageQueue::kCapacity; ++i)
    ASSERT_TRUE(platform::PostThreadMessage(me, 1, 0, 0));
  EXPECT_FALSE(platform::PostThreadMessage(me, 1, 0, 0));
  platform::ThreadMessage m;
  size_t n = 0;
  while (q.Peek(m)) ++n;
  EXPECT_EQ(n, platform::MessageQueue::kCapacity);
  EXPECT_FALSE(q.Get(m, 0));
  EXPECT_FALSE(platform::PostThreadMessage(0, 1, 0, 0));
}

}  // namespace

#include "platform/Timer.h"

namespace {

TEST(TimerTest, TicksArriveOnTheOwnerQueueWithoutPilingUp) {
  auto& q = platform::CurrentThreadQueue();
  platform::ThreadMessage m;
  // Drops messages left on this thread's queue, so that the first Get returns the timer's tick.
  while (q.Peek(m)) {
  }
  platform::Timer timer(42);
  timer.Start(5);
  ASSERT_TRUE(q.Get(m, 5000));
  EXPECT_EQ(m.message, platform::kTimerMessage);
  EXPECT_EQ(m.wParam, 42u);
  // Not handled yet: no second tick is queued however long we wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Get removed the only tick; 50 ms is about ten periods of 5 ms, yet none was added.
  EXPECT_EQ(q.Size(), 0u);
  timer.TickHandled();
  ASSERT_TRUE(q.Get(m, 5000));
  EXPECT_EQ(m.wParam, 42u);
  timer.Stop();
  // Acknowledging the outstanding tick after Stop must not start the ticks again.
  timer.TickHandled();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(q.Peek(m));
}

}  // namespace
