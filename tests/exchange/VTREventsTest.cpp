// The event listener against the real Firebird server of the test run.
#include "exchange/VTREvents.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "FbTestDatabase.h"
#include "platform/ThreadMessages.h"

namespace exchange {
namespace {

using exchange_test::FbTestDatabase;
using Clock = std::chrono::steady_clock;

// Generous: the server is shared with other test processes.
constexpr auto kEventWait = std::chrono::seconds(20);

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = dbtest::ServerTarget();
    APB_REQUIRE_TARGET(server_);
    platform::SetMainThreadId(platform::CurrentThreadId());
    platform::CurrentThreadQueue();
    EventsEnabled = 1;
    PendingEvents = 0;
    db_ = std::make_unique<FbTestDatabase>(server_, "listener");
    listenerDb_ = db_->Attach();
  }
  void TearDown() override {
    StopListener();
    if (db_) FbTestDatabase::Detach(listenerDb_);
    db_.reset();
    EventsEnabled = 1;
  }

  void Fire(const std::string& name) {
    db_->Execute("EXECUTE BLOCK AS BEGIN POST_EVENT '" + name + "'; END");
  }

  // The next EventsMessage of this thread's queue; false when none came in time.
  static bool NextEventsMessage(platform::ThreadMessage& m, Clock::duration wait = kEventWait) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      if (!platform::CurrentThreadQueue().Get(m, static_cast<int>(left))) return false;
      if (m.message == EventsMessage) return true;
    }
  }

  // Starts on `names` and consumes the first completion: a fresh wait completes at
  // once (Firebird reports every name of a new registration as fired once), which
  // leaves the next wait queued.
  void StartAndSettle(const std::vector<std::string>& names) {
    ASSERT_TRUE(StartListener(names, listenerDb_));
    platform::ThreadMessage m;
    ASSERT_TRUE(NextEventsMessage(m));
    CollectEvents();
    ASSERT_TRUE(IsQueued());
    ASSERT_EQ(PendingEvents.load(), 0u);
  }

  dbtest::FbTarget server_;
  std::unique_ptr<FbTestDatabase> db_;
  database::NativeHandle listenerDb_ = 0;
};

TEST_F(ListenerTest, EmptyListReturnsTrueAndListensForNothing) {
  const uint64_t calls = ListenerLibraryCalls();
  EXPECT_TRUE(StartListener({}, listenerDb_));
  EXPECT_FALSE(IsListening());
  EXPECT_FALSE(IsQueued());
  EXPECT_EQ(EventNameCount(), 0);
  EXPECT_EQ(ListenerLibraryCalls(), calls);
  platform::ThreadMessage m;
  EXPECT_FALSE(NextEventsMessage(m, std::chrono::milliseconds(300)));
  EXPECT_EQ(CollectEvents(), 0u);  // not listening: the handler does nothing
  EXPECT_FALSE(IsQueued());
}

TEST_F(ListenerTest, StopWithNothingRegisteredCallsNothing) {
  const uint64_t calls = ListenerLibraryCalls();
  EXPECT_TRUE(StopListener());
  EXPECT_TRUE(StopListener());
  EXPECT_EQ(ListenerLibraryCalls(), calls);
}

// A wait can complete without any registered event: here the server ends the
// listener's attachment, and the client library fails the wait when the next call on
// that attachment (a liveness query) finds it gone. The message still goes out, so
// the handler runs.
TEST_F(ListenerTest, WaitWithoutFiredEventStillPostsMessage) {
  StartAndSettle({"?7"});
  db_->KillOtherAttachments();
  EXPECT_FALSE(FbTestDatabase::Ping(listenerDb_));
  platform::ThreadMessage m;
  ASSERT_TRUE(NextEventsMessage(m));
  EXPECT_EQ(m.wParam, 0u);
  EXPECT_EQ(m.lParam, 0);
  EXPECT_FALSE(IsQueued()) << "the completed wait is queued again by the handler, not by the callback";
  EXPECT_EQ(CollectEvents(), 0u);
  EXPECT_FALSE(IsQueued()) << "queueing on a lost attachment fails";
  // Nothing is outstanding, so nothing is cancelled: a cancel of the completed wait on
  // the lost attachment raced with the library's event thread and crashed inside it.
  const uint64_t calls = ListenerLibraryCalls();
  EXPECT_TRUE(StopListener());
  EXPECT_EQ(ListenerLibraryCalls() - calls, 2u) << "only the two buffers are freed";
  EXPECT_FALSE(IsListening());
}

TEST_F(ListenerTest, FiredEventSetsItsBitAndIsDispatchedOnceWhilePending) {
  StartAndSettle({"?1", "?2", "?3"});
  Fire("?2");
  platform::ThreadMessage m;
  ASSERT_TRUE(NextEventsMessage(m));
  EXPECT_EQ(m.lParam, 0b010);
  // The handler has not run yet; another wait is queued and the event fires again.
  QueueEvents();
  Fire("?2");
  ASSERT_TRUE(NextEventsMessage(m));
  EXPECT_EQ(m.lParam, 0b010) << "merged with the bit still pending";
  // Two messages, one pending bit: the first run takes it, the second finds nothing.
  EXPECT_EQ(CollectEvents(), 0b010u);
  EXPECT_EQ(CollectEvents(), 0u);
}

TEST_F(ListenerTest, SixteenNamesRegisterOnlyFifteen) {
  std::vector<std::string> names;
  for (int i = 0; i < 16; ++i) names.push_back("?" + std::to_string(i));
  StartAndSettle(names);
  EXPECT_EQ(EventNameCount(), 15);
  EXPECT_EQ(EventName(14), "?14");
  EXPECT_EQ(EventName(15), "");
  EXPECT_EQ(EventName(-1), "");
  Fire("?15");  // not registered: never reported
  Fire("?14");
  platform::ThreadMessage m;
  ASSERT_TRUE(NextEventsMessage(m));
  EXPECT_EQ(static_cast<uint32_t>(m.lParam), 1u << 14);
}

TEST_F(ListenerTest, LongNameIsCutTo63Bytes) {
  const std::string name(80, 'E');
  StartAndSettle({name});
  EXPECT_EQ(EventName(0), name.substr(0, 63));
  Fire(name.substr(0, 63));
  platform::ThreadMessage m;
  ASSERT_TRUE(NextEventsMessage(m));
  EXPECT_EQ(m.lParam, 1);
}

TEST_F(ListenerTest, AfterEventsDisabledNothingIsPostedOrQueued) {
  StartAndSettle({"?0"});
  EventsEnabled = 0;
  Fire("?0");
  // The completion arrives (the wait stops being queued) but posts nothing.
  const auto deadline = Clock::now() + kEventWait;
  while (IsQueued() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(IsQueued());
  platform::ThreadMessage m;
  EXPECT_FALSE(NextEventsMessage(m, std::chrono::milliseconds(300)));
  EXPECT_EQ(PendingEvents.load(), 0u);
  EXPECT_EQ(CollectEvents(), 0u);
  EXPECT_FALSE(IsQueued()) << "no further wait while events are disabled";
}

TEST_F(ListenerTest, RestartCancelsThePreviousNames) {
  StartAndSettle({"?1"});
  StartAndSettle({"?2"});
  EXPECT_EQ(EventNameCount(), 1);
  EXPECT_EQ(EventName(0), "?2");
  Fire("?1");
  Fire("?2");
  platform::ThreadMessage m;
  ASSERT_TRUE(NextEventsMessage(m));
  EXPECT_EQ(m.lParam, 1) << "bit 0 now stands for ?2; ?1 is no longer listened for";
}

TEST_F(ListenerTest, StopAfterLostAttachmentFreesAndAllowsRestart) {
  StartAndSettle({"?1"});
  FbTestDatabase::Detach(listenerDb_);
  EXPECT_FALSE(StopListener()) << "the cancel fails on a detached handle";
  EXPECT_FALSE(IsListening());
  EXPECT_TRUE(StopListener());
  listenerDb_ = db_->Attach();
  StartAndSettle({"?1"});
  Fire("?1");
  platform::ThreadMessage m;
  ASSERT_TRUE(NextEventsMessage(m));
  EXPECT_EQ(m.lParam, 1);
}

// A wait that has completed (its message is here) and is not queued again yet leaves
// nothing to cancel: stopping succeeds.
TEST_F(ListenerTest, StopAfterACompletedWaitSucceeds) {
  StartAndSettle({"?1"});
  Fire("?1");
  platform::ThreadMessage m;
  ASSERT_TRUE(NextEventsMessage(m));
  const uint64_t calls = ListenerLibraryCalls();
  EXPECT_TRUE(StopListener());
  EXPECT_EQ(ListenerLibraryCalls() - calls, 2u)
      << "a completed wait is not cancelled; the two buffers are freed";
  EXPECT_FALSE(IsListening());
  PendingEvents = 0;  // the fired bit was never collected
}

// Stopping and restarting while events keep firing on another attachment must neither
// deadlock (the callback runs under a library mutex that the cancel also takes) nor
// touch freed buffers.
TEST_F(ListenerTest, StopAndStartWhileEventsFire) {
  std::atomic<bool> done{false};
  std::string fireError;
  std::thread firer([&] {
    try {
      while (!done) Fire("?1");
    } catch (const std::exception& e) {
      fireError = e.what();
    }
  });
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(StartListener({"?1"}, listenerDb_));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    CollectEvents();
    EXPECT_TRUE(StopListener());
  }
  done = true;
  firer.join();
  EXPECT_EQ(fireError, "");
}

// Every buffer isc_event_block hands the listener goes back with isc_free, over many
// cycles of every kind: stop after a settled wait, stop after a completed wait, a
// restart on other names while listening, and a stop after the attachment was lost.
TEST_F(ListenerTest, EveryEventBufferIsFreedOverManyCycles) {
  const ListenerBufferCounts before = ListenerBuffers();
  ASSERT_EQ(before.allocated, before.freed) << "buffers held before the test";
  constexpr int kCycles = 60;
  int starts = 0;
  for (int i = 0; i < kCycles; ++i) {
    SCOPED_TRACE(i);
    switch (i % 4) {
      case 0:  // settled wait, then stop
        StartAndSettle({"?1"});
        ++starts;
        EXPECT_TRUE(StopListener());
        break;
      case 1: {  // a wait that has completed, then stop
        StartAndSettle({"?1", "?2"});
        ++starts;
        Fire("?2");
        platform::ThreadMessage m;
        ASSERT_TRUE(NextEventsMessage(m));
        EXPECT_TRUE(StopListener());
        PendingEvents = 0;
        break;
      }
      case 2:  // a restart while listening replaces the buffers
        StartAndSettle({"?1"});
        StartAndSettle({"?3"});
        starts += 2;
        EXPECT_TRUE(StopListener());
        break;
      case 3:  // the attachment is lost: the cancel fails, the buffers still go
        StartAndSettle({"?1"});
        ++starts;
        FbTestDatabase::Detach(listenerDb_);
        EXPECT_FALSE(StopListener());
        listenerDb_ = db_->Attach();
        break;
    }
    // Late completions of the stopped waits are dropped; none may reach the next cycle.
    platform::ThreadMessage m;
    while (platform::CurrentThreadQueue().Peek(m)) {
    }
    const ListenerBufferCounts now = ListenerBuffers();
    ASSERT_EQ(now.allocated - before.allocated, 2u * static_cast<uint64_t>(starts))
        << "two buffers per start";
    ASSERT_EQ(now.freed - before.freed, now.allocated - before.allocated) << "a buffer was not freed";
  }
}

}  // namespace
}  // namespace exchange
