#include "apb/ClientsList.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "FakeConnection.h"
#include "apb/Crc.h"
#include "apb/Protocol.h"
#include "platform/Tick.h"

namespace {

using apb::LineList;
using apb::TAPBClientsList;
using apbtest::FakeConnection;

apb::TAPBInfoList& BatchOf(apb::TAPBInfoList& batch, std::initializer_list<int64_t> keys) {
  for (int64_t k : keys) {
    apb::TAPBInfoItem r;
    r.Key = k;
    r.Stamp = 1;
    batch.AddOrUpdate(r, false);
  }
  return batch;
}

class ClientsListTest : public ::testing::Test {
 protected:
  FakeConnection& Connect(int handle) {
    conns_.push_back(std::make_unique<FakeConnection>(handle));
    EXPECT_TRUE(list_.AddClient(conns_.back().get()));
    return *conns_.back();
  }
  // Handles in registry order.
  std::vector<int> Order() {
    std::vector<int> handles;
    list_.Lock();
    for (int i = 0; i < list_.Count(); ++i) handles.push_back(list_.SocketAt(i)->SocketHandle());
    list_.Unlock();
    return handles;
  }
  // Number of records the client would be sent, by taking batches until none is left.
  int Pending(int handle) {
    int n = 0;
    LineList out;
    while (list_.TakeBatch(handle, out)) {
      n += static_cast<int>(out.size()) - 4;
      out.clear();
    }
    return n;
  }

  platform::ManualTickSource ticks_{50};
  platform::ScopedTickSource scoped_{ticks_};
  std::vector<std::unique_ptr<FakeConnection>> conns_;
  TAPBClientsList list_;
};

TEST_F(ClientsListTest, RegistryOrderIsTheHandlesText) {
  for (int h : {9, 10, 100, 2, -1, 11}) Connect(h);
  EXPECT_EQ(Order(), (std::vector<int>{-1, 10, 100, 11, 2, 9}));
  list_.Lock();
  EXPECT_EQ(list_.SocketAt(-1), nullptr);
  EXPECT_EQ(list_.SocketAt(list_.Count()), nullptr);
  list_.Unlock();
  list_.RemoveClient(100);
  list_.RemoveClient(12345);  // unknown: nothing
  EXPECT_EQ(Order(), (std::vector<int>{-1, 10, 11, 2, 9}));
}

TEST_F(ClientsListTest, AddingAKnownHandleKeepsTheFirstItem) {
  FakeConnection& first = Connect(5);
  list_.ClearTimeFlags(5);
  apb::TAPBInfoList batch;
  list_.Broadcast(99, BatchOf(batch, {1, 2}));
  FakeConnection second(5);
  EXPECT_TRUE(list_.AddClient(&second));
  EXPECT_EQ(list_.Count(), 1);
  list_.Lock();
  EXPECT_EQ(list_.SocketAt(0), &first);
  list_.Unlock();
  bool due = true, set = true;
  ASSERT_TRUE(list_.GetTimeFlags(5, due, set));
  EXPECT_FALSE(due);
  EXPECT_FALSE(set);
  EXPECT_EQ(Pending(5), 2);
  EXPECT_FALSE(list_.AddClient(nullptr));
}

TEST_F(ClientsListTest, UnknownHandlesGetTheNotFoundResults) {
  Connect(1);
  LineList out;
  bool due = false, set = false;
  EXPECT_EQ(list_.Feed(2, {"BEGIN", "1"}), apb::kStatusFailure);
  EXPECT_FALSE(list_.TakeAnswer(2, out));
  EXPECT_FALSE(list_.TakeBatch(2, out));
  EXPECT_FALSE(list_.CopyReceived(2, out));
  EXPECT_FALSE(list_.GetTimeFlags(2, due, set));
  list_.ClearTimeFlags(2);
  list_.HandleAnswer(2, {"ANSWER", "1", "0", "8687", "END"});
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(list_.GetTimeFlags(1, due, set));
  EXPECT_TRUE(due && set) << "a new client is due a TIMESET";
}

TEST_F(ClientsListTest, BroadcastSkipsOnlyTheSender) {
  for (int h : {1, 2, 3}) Connect(h);
  struct Case {
    int from;
    std::vector<int> pending;  // of clients 1, 2, 3
  };
  const Case cases[] = {{2, {2, 0, 2}}, {7, {2, 2, 2}}};  // 7 is not registered: everybody gets it
  int64_t key = 0;
  for (const auto& c : cases) {
    apb::TAPBInfoList batch;  // new keys each time: the queues already hold the earlier ones
    list_.Broadcast(c.from, BatchOf(batch, {++key, ++key}));
    EXPECT_EQ(batch.Count(), 2) << "the batch is not changed";
    for (int h = 1; h <= 3; ++h) EXPECT_EQ(Pending(h), c.pending[h - 1]) << "from " << c.from << " to " << h;
  }
}

TEST_F(ClientsListTest, TimeFlags) {
  Connect(1);
  Connect(2);
  list_.ClearTimeFlags(1);
  list_.MarkAllTimeDue();
  bool due = false, set = false;
  ASSERT_TRUE(list_.GetTimeFlags(1, due, set));
  EXPECT_TRUE(due);
  EXPECT_FALSE(set) << "after a day change: TIME";
  ASSERT_TRUE(list_.GetTimeFlags(2, due, set));
  EXPECT_TRUE(due);
  EXPECT_TRUE(set) << "no time message sent yet: still TIMESET";
}

TEST_F(ClientsListTest, SweepResendsUnansweredBatchesUnderNewIds) {
  Connect(1);
  apb::TAPBInfoList batch;
  list_.Broadcast(0, BatchOf(batch, {10, 20}));
  std::vector<std::string> ids;
  for (int round = 0; round < 3; ++round) {
    LineList out;
    ASSERT_TRUE(list_.TakeBatch(1, out));
    ids.push_back(out[1]);
    out.clear();
    EXPECT_FALSE(list_.TakeBatch(1, out));
    ticks_.Advance(4999);
    list_.Sweep();
    EXPECT_FALSE(list_.TakeBatch(1, out)) << "still inside the resend window";
    ticks_.Advance(1);
    list_.Sweep();
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(ClientsListTest, RemovingAClientFreesItsRecords) {
  Connect(1);
  Connect(2);
  apb::TAPBInfoList batch;
  for (int k = 0; k < 5000; ++k) BatchOf(batch, {k});
  list_.Broadcast(0, batch);
  LineList out;
  list_.TakeBatch(1, out);  // some outstanding, the rest unsent
  list_.RemoveClient(1);    // the sanitizer build's leak check sees anything left
  EXPECT_EQ(list_.Count(), 1);
  EXPECT_EQ(Pending(2), 5000) << "nothing is passed on to anyone else";
}

TEST_F(ClientsListTest, CopyReceivedAppendsTheStoredLines) {
  Connect(1);
  LineList msg = {"BEGIN", "4", "1,2,3"};
  apb::CloseMessage(msg);
  EXPECT_EQ(list_.Feed(1, msg), 0);
  LineList out = {"kept"};
  ASSERT_TRUE(list_.CopyReceived(1, out));
  EXPECT_EQ(out, (LineList{"kept", "BEGIN", "4", "1,2,3"}));
}

// ---- bounds of the send queues ----

// The answer a client gives to the batch it was sent last; "" when it was sent none.
std::string Acknowledge(TAPBClientsList& list, int handle, int result) {
  LineList out;
  if (!list.TakeBatch(handle, out)) return "";
  LineList answer = {"ANSWER", out[1], std::to_string(result)};
  apb::CloseMessage(answer);
  list.HandleAnswer(handle, answer);
  return out[1];
}

// Records per client with a non-empty queue, from the registry's own report.
std::map<int, size_t> Queues(TAPBClientsList& list) {
  std::map<int, size_t> queues;
  for (const auto& r : list.StalledClients(platform::GetTickCount(), 0)) queues[r.handle] = r.records;
  return queues;
}

// The count of queued records follows every operation that changes a queue: merges
// (new keys, replaced ones, ignored ones), positive and negative answers, answers to
// unknown or stale ids, resends, removals. With eager queues it is the sum of the
// queues. With shared segments a record many queues have yet to take counts once (and
// a segment one queue has half taken counts whole, as it is held whole), so the test
// holds it to 0 whenever the queues are all empty: after every client has taken and
// acknowledged everything, and when every client has gone.
TEST_F(ClientsListTest, QueuedRecordsFollowEveryChangeOfTheQueues) {
  for (const bool eager : {true, false}) {
    SCOPED_TRACE(eager ? "eager queues" : "shared segments");
    list_.SetEagerQueues(eager);
    std::mt19937 random(7);
    std::set<int> connected;
    for (int step = 0; step < 3000; ++step) {
      const int handle = static_cast<int>(random() % 8);
      switch (random() % 6) {
        case 0:
          if (connected.insert(handle).second) Connect(handle);
          break;
        case 1:
          list_.RemoveClient(handle);
          connected.erase(handle);
          break;
        case 2: {
          apb::TAPBInfoList batch;
          for (int i = static_cast<int>(random() % 150); i > 0; --i) {
            apb::TAPBInfoItem r;
            r.Key = static_cast<int64_t>(random() % 400);
            r.Stamp = static_cast<int32_t>(random() % 4);
            r.Mark = static_cast<uint8_t>(random() % 2);
            batch.AddOrUpdate(r, false);
          }
          list_.Broadcast(static_cast<int>(random() % 9), batch);
          break;
        }
        case 3:
          Acknowledge(list_, handle, random() % 3 == 0 ? 1 : 0);
          break;
        case 4: {
          LineList answer = {"ANSWER", std::to_string(random() % 5), "0"};  // mostly stale or unknown
          apb::CloseMessage(answer);
          list_.HandleAnswer(handle, answer);
          break;
        }
        default:
          ticks_.Advance(2500);
          list_.Sweep();
          break;
      }
      size_t sum = 0;
      for (const auto& [h, n] : Queues(list_)) sum += n;
      if (eager || sum == 0) {
        ASSERT_EQ(list_.QueuedRecords(), sum) << "step " << step;
      }
      if (step % 500 == 499) {  // everyone takes and acknowledges everything
        for (int h : connected) {
          while (!Acknowledge(list_, h, 0).empty()) {
          }
        }
        ASSERT_EQ(list_.QueuedRecords(), 0u) << "step " << step;
      }
    }
    for (int h : connected) list_.RemoveClient(h);
    ASSERT_EQ(list_.QueuedRecords(), 0u);
  }
}

// Past the budget the largest queue goes at once (not necessarily the one being
// filled), and of equal ones the one that has waited longest for an answer; the
// dropped client takes no more records, is reported once, and not at all when it
// has gone before the report was taken.
TEST_F(ClientsListTest, TheBudgetDropsTheLargestQueueAndOfEqualOnesTheLongestWaiting) {
  list_.SetEagerQueues(true);          // each queue counts its own copy (see the next test)
  for (int h : {2, 3, 4}) Connect(h);  // 1, not registered, reaches them all
  list_.SetQueueBudget(10);
  int64_t key = 0;
  auto broadcast = [&](int from, int count) {
    apb::TAPBInfoList batch;
    for (int i = 0; i < count; ++i) BatchOf(batch, {++key});
    list_.Broadcast(from, batch);
  };
  broadcast(1, 3);  // 2, 3, 4: 3 each
  ASSERT_NE(Acknowledge(list_, 3, 0), "");
  ASSERT_NE(Acknowledge(list_, 4, 0), "");
  ticks_.Advance(1000);
  broadcast(2, 1);  // 3 and 4 start waiting again, 2 has waited since the first
  EXPECT_EQ(Queues(list_), (std::map<int, size_t>{{2, 3}, {3, 1}, {4, 1}}));
  EXPECT_TRUE(list_.TakeOverBudget().empty());

  broadcast(3, 2);  // 2 to 5, 4 to 3: 9 in all
  broadcast(1, 1);  // 2 to 6, then 3 to 2 passes the budget: 2, the largest, goes
  auto dropped = list_.TakeOverBudget();
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].handle, 2);
  EXPECT_EQ(dropped[0].records, 6u);
  EXPECT_EQ(dropped[0].waitedMs, 1000u);
  EXPECT_EQ(Queues(list_), (std::map<int, size_t>{{3, 2}, {4, 4}}));
  EXPECT_EQ(list_.QueuedRecords(), 6u);
  broadcast(1, 1);
  EXPECT_EQ(Pending(2), 0) << "a dropped client takes no more records";
  EXPECT_TRUE(list_.TakeOverBudget().empty()) << "each drop is reported once";

  // 3 answers and then waits again, 4 refuses what it is sent (that takes nothing):
  // with equal queues, 4 has waited longer and goes, although 3 is being filled.
  ticks_.Advance(10);
  ASSERT_NE(Acknowledge(list_, 3, 0), "");
  ASSERT_NE(Acknowledge(list_, 4, 1), "");
  ticks_.Advance(10);
  list_.SetQueueBudget(9);
  broadcast(4, 5);  // 3 to 5, like 4
  EXPECT_EQ(Queues(list_), (std::map<int, size_t>{{3, 5}}));
  // Then 3, which is gone before the report is taken: its handle may already name
  // another connection.
  list_.SetQueueBudget(3);
  broadcast(1, 1);
  EXPECT_TRUE(Queues(list_).empty());
  EXPECT_EQ(list_.QueuedRecords(), 0u);
  list_.RemoveClient(3);
  dropped = list_.TakeOverBudget();
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].handle, 4);
}

// Records that wait without an answer that takes any of them make the client stalled
// once the timeout has passed, across the wrap of the tick counter; a positive
// answer restarts the wait, a refusal or an answer to an unknown id does not, and a
// client with nothing queued is never stalled.
// With shared segments a batch that many clients have yet to take counts once; the
// records a client has taken into its own queue count for it alone, and dropping it
// frees them, but not what the others still need.
TEST_F(ClientsListTest, TheBudgetCountsSharedRecordsOnce) {
  for (int h : {2, 3, 4}) Connect(h);
  list_.SetQueueBudget(10);
  apb::TAPBInfoList six, one;
  list_.Broadcast(1, BatchOf(six, {1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(list_.QueuedRecords(), 6u) << "three queues, one segment";
  EXPECT_TRUE(list_.TakeOverBudget().empty());
  LineList sent;
  ASSERT_TRUE(list_.TakeBatch(2, sent));  // 2 takes the six into its own queue
  EXPECT_EQ(list_.QueuedRecords(), 12u);
  list_.Broadcast(1, BatchOf(one, {7}));  // 13: the largest queue goes (all hold 7; 2 is first)
  const auto dropped = list_.TakeOverBudget();
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].handle, 2);
  EXPECT_EQ(dropped[0].records, 7u);
  EXPECT_EQ(list_.QueuedRecords(), 7u) << "what 3 and 4 have yet to take stays, once";
  EXPECT_EQ(Pending(3), 7);
  EXPECT_EQ(Pending(4), 7);
}

// Clients sent a segment whole hold it outstanding without records of their own: the
// budget counts its records once however many hold it, each one's status figures and
// its rank for the budget count them for it, and the last answer frees them.
TEST_F(ClientsListTest, ASegmentSentWholeCountsOnceForTheBudgetAndWholeForEachClient) {
  FakeConnection& a = Connect(2);
  FakeConnection& b = Connect(3);
  apb::TAPBInfoList five;
  list_.Broadcast(1, BatchOf(five, {1, 2, 3, 4, 5}));
  list_.WriteDue(a, {});
  list_.WriteDue(b, {});
  ASSERT_EQ(list_.WholeBatches(), 2u);
  EXPECT_EQ(list_.QueuedRecords(), 5u) << "two clients, one segment";
  for (const auto& f : list_.Figures()) {
    EXPECT_EQ(f.waiting, 5u) << f.handle;
    EXPECT_TRUE(f.waitingExact) << f.handle;
    EXPECT_EQ(f.outstanding, 5u) << f.handle;
    EXPECT_EQ(f.batchId, 1u) << f.handle;
  }
  ticks_.Advance(10);
  const auto stalled = list_.StalledClients(ticks_.Now(), 5);
  ASSERT_EQ(stalled.size(), 2u);
  EXPECT_EQ(stalled[0].records, 5u);
  const auto answer = [this](int handle, const char* result) {
    LineList body = {"ANSWER", "1", result};
    apb::CloseMessage(body);
    return list_.Receive(handle, apb::JoinLines(body)).recordsReleased;
  };
  EXPECT_EQ(answer(2, "0"), 0u);
  EXPECT_EQ(list_.QueuedRecords(), 5u) << "3 still holds the segment";
  EXPECT_EQ(answer(3, "4"), 5u) << "a negative answer makes its five due again";
  EXPECT_EQ(list_.QueuedRecords(), 5u) << "3's own records now; no one holds the segment";
  EXPECT_EQ(Pending(2), 0);
  EXPECT_EQ(Pending(3), 5);
  // The budget ranks 3 (five of its own, outstanding) first.
  list_.SetQueueBudget(4);
  apb::TAPBInfoList one;
  list_.Broadcast(1, BatchOf(one, {9}));
  const auto dropped = list_.TakeOverBudget();
  ASSERT_FALSE(dropped.empty());
  EXPECT_EQ(dropped[0].handle, 3);
}

TEST_F(ClientsListTest, StalledClientsAreThoseWhoseRecordsWaitUnanswered) {
  constexpr uint32_t kTimeout = 300000;
  ticks_.Set(0xFFFFFFFFu - 1000);
  for (int h : {1, 2, 3, 4}) Connect(h);  // 1 only reports
  apb::TAPBInfoList batch;
  list_.Broadcast(1, BatchOf(batch, {1, 2}));
  auto stalled = [&] {
    std::set<int> handles;
    for (const auto& r : list_.StalledClients(platform::GetTickCount(), kTimeout)) handles.insert(r.handle);
    return handles;
  };
  for (int round = 0; round < 4; ++round) {
    ticks_.Advance(kTimeout / 4);
    // 2 answers every batch; 3 refuses; 4 answers an id it was never sent.
    apb::TAPBInfoList more;
    list_.Broadcast(1, BatchOf(more, {100 + round}));
    Acknowledge(list_, 2, 0);
    Acknowledge(list_, 3, 2);
    LineList bogus = {"ANSWER", "999", "0"};
    apb::CloseMessage(bogus);
    list_.HandleAnswer(4, bogus);
    EXPECT_TRUE(stalled().empty()) << round;
  }
  ticks_.Advance(1);  // a wait across the wrap counts one millisecond less (TickDiff)
  EXPECT_EQ(stalled(), (std::set<int>{3, 4}));
  const auto reports = list_.StalledClients(platform::GetTickCount(), kTimeout);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].records, 6u);
  EXPECT_EQ(reports[0].waitedMs, kTimeout);
}

// ---- the client's session: one read in, what the server must do out ----

std::string MessageText(LineList body) {
  apb::CloseMessage(body);
  return apb::JoinLines(body);
}

std::vector<int64_t> KeysOf(const apb::TAPBInfoList& batch) {
  std::vector<int64_t> keys;
  batch.ForEach([&](const apb::TAPBInfoItem& r) { keys.push_back(r.Key); });
  return keys;
}

TEST_F(ClientsListTest, ReceiveReturnsTheAnswersOwedAndTheAcceptedBatchesUnmerged) {
  const std::string good8 = MessageText({"BEGIN", "8", "5,1,1", "3,2,0", "5,4,2"});
  const std::string good9 = MessageText({"BEGIN", "9", "6,6,6"});
  struct Case {
    const char* what;
    std::vector<std::string> reads;  // the outcome of the last one is checked
    bool replyOwed;
    std::string firstAnswer;
    std::string moreAnswers;
    std::vector<std::vector<int64_t>> batches;
    std::array<uint32_t, 5> answersByStatus;  // the acknowledgements in the answers, by status
  };
  const Case cases[] = {
      {"nothing complete yet", {good8.substr(0, 12)}, false, "", "", {}, {}},
      {"completed by a later read",
       {good8.substr(0, 12), good8.substr(12)},
       true,
       MessageText({"ANSWER", "8", "0"}),
       "",
       {{3, 5}},
       {1, 0, 0, 0, 0}},
      {"an acknowledgement from the client is never answered",
       {MessageText({"ANSWER", "1", "0"})},
       false,
       "",
       "",
       {},
       {}},
      {"lines that continue no batch: a reply without an acknowledgement",
       {MessageText({"5,5,5"})},
       true,
       "",
       "",
       {},
       {}},
      {"three in one read, the last refused",
       {good8 + good9 + MessageText({"BEGIN", "10", "x"})},
       true,
       MessageText({"ANSWER", "8", "0"}),
       MessageText({"ANSWER", "9", "0"}) + MessageText({"ANSWER", "10", "2"}),
       {{3, 5}, {6}},
       {2, 0, 1, 0, 0}},
      {"a refused one first",
       {MessageText({"BEGIN", "0", "7,7,7"}) + good9},
       true,
       MessageText({"ANSWER", "0", "2"}),
       MessageText({"ANSWER", "9", "0"}),
       {{6}},
       {1, 0, 1, 0, 0}},
      {"a bad checksum",
       {"BEGIN\r\n3\r\n1,1,1\r\n0\r\nEND\r\n"},
       true,
       MessageText({"ANSWER", "3", "4"}),
       "",
       {},
       {0, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    TAPBClientsList list;
    FakeConnection sender(1), other(2);
    list.AddClient(&sender);
    list.AddClient(&other);
    apb::ReadOutcome read;
    for (const std::string& bytes : c.reads) read = list.Receive(1, bytes);
    EXPECT_EQ(read.replyOwed, c.replyOwed) << c.what;
    EXPECT_EQ(read.firstAnswer, c.firstAnswer) << c.what;
    EXPECT_EQ(read.moreAnswers, c.moreAnswers) << c.what;
    std::vector<std::vector<int64_t>> batches;
    for (const auto& batch : read.batches) batches.push_back(KeysOf(*batch));
    EXPECT_EQ(batches, c.batches) << c.what;
    EXPECT_EQ(read.answersByStatus, c.answersByStatus) << c.what;
    if (const apb::TAPBInfoItem* r = read.batches.empty() ? nullptr : read.batches[0]->FindKey(5)) {
      EXPECT_EQ(r->Stamp, 4) << c.what << ": one record per key, the latest";
    }
    // Nothing is passed on, sent or left owed: that is the caller's to do.
    EXPECT_EQ(list.QueuedRecords(), 0u) << c.what;
    EXPECT_TRUE(sender.sent.empty() && other.sent.empty()) << c.what;
    LineList owed;
    EXPECT_FALSE(list.TakeAnswer(1, owed)) << c.what;
  }
}

TEST_F(ClientsListTest, ReceiveActsOnTheClientsAcknowledgementsInOrder) {
  Connect(1);
  Connect(2);
  apb::TAPBInfoList batch;
  list_.Broadcast(1, BatchOf(batch, {1, 2}));
  LineList sent;
  ASSERT_TRUE(list_.TakeBatch(2, sent));  // id 1
  EXPECT_EQ(list_.QueuedRecords(), 2u);
  // A report and the acknowledgement of batch 1 in one read.
  const apb::ReadOutcome read =
      list_.Receive(2, MessageText({"BEGIN", "4", "9,9,9"}) + MessageText({"ANSWER", "1", "0"}));
  EXPECT_EQ(list_.QueuedRecords(), 0u);
  EXPECT_EQ(read.firstAnswer, MessageText({"ANSWER", "4", "0"}));
  EXPECT_TRUE(read.moreAnswers.empty());
  ASSERT_EQ(read.batches.size(), 1u);
}

// What the server counts as resent: records of a batch the client refused, and
// records whose resend window passed; an acknowledgement releases nothing.
TEST_F(ClientsListTest, ReceiveAndSweepCountTheRecordsMadeSendableAgain) {
  Connect(1);
  Connect(2);
  apb::TAPBInfoList batch;
  list_.Broadcast(1, BatchOf(batch, {1, 2, 3}));
  LineList sent;
  ASSERT_TRUE(list_.TakeBatch(2, sent));  // id 1
  EXPECT_EQ(list_.Receive(2, MessageText({"ANSWER", "7", "1"})).recordsReleased, 0u) << "no such batch";
  EXPECT_EQ(list_.Receive(2, MessageText({"ANSWER", "1", "3"})).recordsReleased, 3u);
  EXPECT_EQ(list_.Sweep(), 0u) << "nothing outstanding";
  sent.clear();
  ASSERT_TRUE(list_.TakeBatch(2, sent));  // id 2, the same three
  EXPECT_EQ(list_.Receive(2, MessageText({"ANSWER", "2", "0"})).recordsReleased, 0u);
  EXPECT_EQ(list_.QueuedRecords(), 0u);

  apb::TAPBInfoList more;
  list_.Broadcast(1, BatchOf(more, {4, 5}));
  sent.clear();
  ASSERT_TRUE(list_.TakeBatch(2, sent));
  ticks_.Advance(4999);
  EXPECT_EQ(list_.Sweep(), 0u) << "inside the resend window";
  ticks_.Advance(1);
  EXPECT_EQ(list_.Sweep(), 2u);
  EXPECT_EQ(list_.Sweep(), 0u) << "already sendable";
}

TEST_F(ClientsListTest, ReceiveForAnUnknownClientDoesNothing) {
  const apb::ReadOutcome read = list_.Receive(7, MessageText({"BEGIN", "4", "9,9,9"}));
  EXPECT_FALSE(read.replyOwed);
  EXPECT_TRUE(read.firstAnswer.empty() && read.moreAnswers.empty() && read.batches.empty());
  EXPECT_EQ(list_.ReceivedBytesHeld(7), 0u);
}

TEST_F(ClientsListTest, TheReaderGoesWithTheClient) {
  Connect(1);
  list_.Receive(1, "BEGIN\r\n4\r\n9,9");
  EXPECT_GT(list_.ReceivedBytesHeld(1), 0u);
  list_.RemoveClient(1);
  Connect(1);  // the handle comes back for a new connection: nothing of the old one
  EXPECT_EQ(list_.ReceivedBytesHeld(1), 0u);
  const apb::ReadOutcome read =
      list_.Receive(1, ",9\r\n" + apb::CrcText("BEGIN\r\n4\r\n9,9,9\r\n") + "\r\nEND\r\n");
  EXPECT_TRUE(read.batches.empty()) << "the rest of the old connection's message was taken";
}

TEST_F(ClientsListTest, WriteDueSendsTimeAnswerAndBatchAndSaysWhenTheBatchWasFull) {
  FakeConnection& a = Connect(1);
  Connect(2);
  apb::TAPBInfoList batch;
  for (int64_t k = 1; k <= 150; ++k) BatchOf(batch, {k});
  list_.Broadcast(2, batch);
  const std::string answer = MessageText({"ANSWER", "4", "0"});
  EXPECT_TRUE(list_.WriteDue(a, answer)) << "100 of 150 records: full";
  std::vector<std::string> sent = a.TakeSent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].rfind("TIMESET\r\n", 0), 0u);
  EXPECT_EQ(sent[1], answer);
  EXPECT_EQ(sent[2].rfind("BEGIN\r\n1\r\n", 0), 0u);
  EXPECT_FALSE(list_.WriteDue(a, {})) << "the other 50";
  EXPECT_EQ(a.TakeSent().size(), 1u);
  EXPECT_FALSE(list_.WriteDue(*std::make_unique<FakeConnection>(9), answer)) << "unknown client";
}

// The heartbeat: a write opportunity that finds nothing to send to a client sent
// nothing for the period sends "TIME"; whatever else a client is sent (a batch, an
// answer, the time) starts the period again, and a congested one gets none.
TEST_F(ClientsListTest, AClientSentNothingForThePeriodGetsTheTime) {
  list_.SetTimeEvery(2000);
  ticks_.Set(0xFFFFFFFFu - 2500);  // the period runs across the tick's wrap
  FakeConnection& quiet = Connect(1);
  FakeConnection& busy = Connect(2);
  const auto take = [](FakeConnection& c) {
    std::string kinds;
    for (const std::string& text : c.TakeSent()) kinds += text.substr(0, text.find('\r')) + " ";
    return kinds;
  };
  EXPECT_FALSE(list_.WriteDue(quiet, {}));
  EXPECT_FALSE(list_.WriteDue(busy, {}));
  EXPECT_EQ(take(quiet), "TIMESET ");
  EXPECT_EQ(take(busy), "TIMESET ");
  std::string quietSaw, busySaw;
  apb::TAPBInfoList batch;
  for (int second = 1; second <= 9; ++second) {
    ticks_.Advance(1000);
    list_.Broadcast(1, BatchOf(batch, {second}));  // to `busy` only
    list_.WriteDue(quiet, {});
    list_.WriteDue(busy, {});
    quietSaw += take(quiet) + "|";
    busySaw += take(busy) + "|";
  }
  // The design's TickDiff counts one millisecond less across the wrap: the period
  // that spans it ends one opportunity later.
  EXPECT_EQ(quietSaw, "|TIME |||TIME ||TIME ||TIME |");
  EXPECT_EQ(busySaw, "BEGIN |BEGIN |BEGIN |BEGIN |BEGIN |BEGIN |BEGIN |BEGIN |BEGIN |")
      << "no time message beside the batches";

  // An answer counts as something sent; a second opportunity within the period adds nothing.
  ticks_.Advance(1999);
  list_.WriteDue(quiet, MessageText({"ANSWER", "7", "0"}));
  EXPECT_EQ(take(quiet), "ANSWER ");
  ticks_.Advance(1999);
  EXPECT_FALSE(list_.WriteDue(quiet, {}));
  EXPECT_EQ(take(quiet), "");
  ticks_.Advance(1);
  list_.WriteDue(quiet, {});
  list_.WriteDue(quiet, {});
  EXPECT_EQ(take(quiet), "TIME ") << "one per period";

  // Congested: what it holds unsent is heard first.
  quiet.congested = true;
  ticks_.Advance(10000);
  list_.WriteDue(quiet, {});
  EXPECT_EQ(take(quiet), "");
  quiet.congested = false;
  list_.WriteDue(quiet, {});
  EXPECT_EQ(take(quiet), "TIME ");

  // Off: time messages only on connection and at the change of date.
  list_.SetTimeEvery(0);
  ticks_.Advance(36000000);
  list_.WriteDue(quiet, {});
  EXPECT_EQ(take(quiet), "");
  list_.MarkAllTimeDue();
  list_.WriteDue(quiet, {});
  EXPECT_EQ(take(quiet), "TIME ");
}

// A connection whose output is congested gets its time message and its answer at a
// write opportunity, never the next batch: its records wait in the queue, none of them
// made outstanding, and go out once the connection drains.
TEST_F(ClientsListTest, ACongestedConnectionGetsNoBatch) {
  FakeConnection& a = Connect(1);
  Connect(2);
  apb::TAPBInfoList batch;
  for (int64_t k = 1; k <= 150; ++k) BatchOf(batch, {k});
  list_.Broadcast(2, batch);
  const std::string answer = MessageText({"ANSWER", "4", "0"});
  auto outstanding = [this] {
    for (const TAPBClientsList::ClientFigures& f : list_.Figures()) {
      if (f.handle == 1) return f.outstanding;
    }
    return size_t{9999};
  };

  a.congested = true;
  EXPECT_FALSE(list_.WriteDue(a, answer));
  std::vector<std::string> sent = a.TakeSent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].rfind("TIMESET\r\n", 0), 0u);
  EXPECT_EQ(sent[1], answer);
  EXPECT_FALSE(list_.WriteDue(a, {}));
  EXPECT_TRUE(a.TakeSent().empty()) << "nothing owed, and no batch while congested";
  EXPECT_EQ(outstanding(), 0u) << "the held batch was never taken from the queue";

  a.congested = false;
  EXPECT_TRUE(list_.WriteDue(a, {}));
  sent = a.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].rfind("BEGIN\r\n1\r\n", 0), 0u) << "the first batch, once drained";
  EXPECT_FALSE(list_.WriteDue(a, {})) << "the other 50";
  EXPECT_EQ(a.TakeSent().size(), 1u);

  // Records a negative answer made unsent again wait the same way.
  list_.MarkAllTimeDue();
  LineList id1 = {"ANSWER", "1", "4"};  // refused: the first 100 are unsent again
  apb::CloseMessage(id1);
  list_.HandleAnswer(1, id1);
  a.congested = true;
  EXPECT_FALSE(list_.WriteDue(a, answer));
  sent = a.TakeSent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].rfind("TIME\r\n", 0), 0u);
  EXPECT_EQ(sent[1], answer);
  EXPECT_FALSE(list_.WriteDue(a, {}));
  EXPECT_TRUE(a.TakeSent().empty());
  a.congested = false;
  EXPECT_TRUE(list_.WriteDue(a, {})) << "the 100 refused ones, again in one full batch";
  sent = a.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].rfind("BEGIN\r\n3\r\n1,1,0\r\n", 0), 0u);
}

TEST_F(ClientsListTest, ForEachClientVisitsInOrderAndReleasesTheLockOnAFailure) {
  for (int h : {9, 10, 2}) Connect(h);
  std::vector<int> seen;
  list_.ForEachClient([&](platform::ClientConnection& c) { seen.push_back(c.SocketHandle()); });
  EXPECT_EQ(seen, (std::vector<int>{10, 2, 9}));
  EXPECT_THROW(list_.ForEachClient([](platform::ClientConnection&) { throw std::runtime_error("f failed"); }),
               std::runtime_error);
  // Another thread can take the registry lock again.
  auto count = std::async(std::launch::async, [this] { return list_.Count(); });
  ASSERT_EQ(count.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(count.get(), 3);
}

}  // namespace

namespace {

// The status report's figures of a client follow its traffic: records received from
// it and passed on, the batch out and its time, records made due again by the resend
// window and by a negative answer, and when it was last heard from.
TEST_F(ClientsListTest, FiguresFollowTheClientsTraffic) {
  ticks_.Set(1000);
  FakeConnection& sender = Connect(1);
  FakeConnection& taker = Connect(2);
  (void)sender;
  auto figures = [this](int handle) {
    for (const TAPBClientsList::ClientFigures& f : list_.Figures()) {
      if (f.handle == handle) return f;
    }
    ADD_FAILURE() << "no client " << handle;
    return TAPBClientsList::ClientFigures{};
  };
  ticks_.Advance(10);
  const apb::ReadOutcome read = list_.Receive(1, MessageText({"BEGIN", "4", "1,1,1", "2,1,1", "3,1,1"}));
  ASSERT_EQ(read.batches.size(), 1u);
  apb::TAPBInfoList accepted;  // the register took two of the three
  list_.Broadcast(1, BatchOf(accepted, {1, 2}));
  EXPECT_EQ(figures(1).received, 3u);
  EXPECT_EQ(figures(1).passedOn, 2u);
  EXPECT_EQ(figures(1).lastActivityTick, 1010u);
  EXPECT_EQ(figures(2).received, 0u);
  EXPECT_EQ(figures(2).lastActivityTick, 1000u);
  EXPECT_EQ(figures(2).waiting, 2u);
  EXPECT_EQ(figures(2).batchId, 0) << "nothing sent yet";

  struct Step {
    const char* what;
    std::function<void()> act;
    size_t outstanding;
    uint16_t batchId;
    uint64_t resent;
    size_t waiting;
  } steps[] = {
      {"batch 1 sent", [&] { list_.WriteDue(taker, {}); }, 2, 1, 0, 2},
      {"inside the window",
       [&] {
         ticks_.Advance(4999);
         list_.Sweep();
       },
       2, 1, 0, 2},
      {"the window passed",
       [&] {
         ticks_.Advance(1);
         list_.Sweep();
       },
       0, 0, 2, 2},
      {"batch 2 sent", [&] { list_.WriteDue(taker, {}); }, 2, 2, 2, 2},
      {"batch 2 refused",
       [&] {
         list_.Receive(2, MessageText({"ANSWER", "2", "1"}));
       },
       0, 0, 4, 2},
      {"batch 3 sent",
       [&] {
         ticks_.Advance(7);
         list_.WriteDue(taker, {});
       },
       2, 3, 4, 2},
      {"batch 3 taken",
       [&] {
         list_.Receive(2, MessageText({"ANSWER", "3", "0"}));
       },
       0, 0, 4, 0},
  };
  for (const Step& s : steps) {
    s.act();
    const TAPBClientsList::ClientFigures f = figures(2);
    EXPECT_EQ(f.outstanding, s.outstanding) << s.what;
    EXPECT_EQ(f.batchId, s.batchId) << s.what;
    EXPECT_EQ(f.resent, s.resent) << s.what;
    EXPECT_EQ(f.waiting, s.waiting) << s.what;
    if (std::string(s.what) == "batch 3 sent") {
      EXPECT_EQ(f.batchTick, 6017u) << s.what;
    }
  }
  EXPECT_EQ(figures(2).lastActivityTick, 6017u);
  EXPECT_EQ(figures(1).resent, 0u);
}

// UNSENT is what the client has not acknowledged, one record per key, whichever way
// the queues hold it: a key passed on again while the client takes nothing (with
// shared segments: a reference more to a segment it has yet to take) counts once,
// as does a key it was sent and is passed on anew.
TEST_F(ClientsListTest, UnsentCountsEachKeyOnceInBothQueueModes) {
  struct Record {
    int64_t key;
    int32_t stamp;
  };
  struct Step {
    int from;                     // a batch from this client; 0: client 2 takes a batch
    std::vector<Record> records;  // (with an answer to it when `answer` >= 0)
    int answer = -1;
  };
  auto repeated = [](int times, std::vector<int64_t> keys, int from = 1) {
    std::vector<Step> steps;
    for (int i = 1; i <= times; ++i) {
      Step s{from, {}};
      for (int64_t k : keys) s.records.push_back({k, i});
      steps.push_back(s);
    }
    return steps;
  };
  auto range = [](int64_t first, int64_t last) {
    std::vector<int64_t> keys;
    for (int64_t k = first; k <= last; ++k) keys.push_back(k);
    return keys;
  };
  auto join = [](std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    size_t unsent;  // of client 2
  } cases[] = {
      {"one key passed on 100 times", repeated(100, {5}), 1},
      {"seven keys, then three of them again and again",
       join({repeated(1, {1, 2, 3, 4, 5, 6, 7}), repeated(50, {2, 4, 6})}), 7},
      {"past the segments a queue holds before it folds",
       join({repeated(300, {9, 8}), {Step{0, {}}}, repeated(300, {9, 8}), repeated(1, {1})}), 3},
      {"segments a batch has taken only the first 100 keys of",
       join({repeated(3, range(1, 150)), {Step{0, {}}}, repeated(2, range(101, 200))}), 200},
      {"keys sent and outstanding, passed on again",
       join({repeated(1, {1, 2, 3}), {Step{0, {}}}, repeated(20, {1, 2}), repeated(1, {4})}), 4},
      {"keys taken are gone, a key passed on after counts anew",
       join({repeated(1, {1, 2, 3}), {Step{0, {}, 0}}, repeated(10, {3})}), 1},
      {"its own batches do not count", join({repeated(5, {1, 2}, 2), repeated(3, {2})}), 1},
  };
  for (const bool eager : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (eager ? ", eager queues" : ", shared segments"));
      TAPBClientsList list;
      list.SetEagerQueues(eager);
      FakeConnection one(1), two(2);
      ASSERT_TRUE(list.AddClient(&one));
      ASSERT_TRUE(list.AddClient(&two));
      for (const Step& s : c.steps) {
        if (s.from == 0) {
          LineList out;
          ASSERT_TRUE(list.TakeBatch(2, out));
          if (s.answer < 0) continue;
          LineList answer = {"ANSWER", out[1], std::to_string(s.answer)};
          apb::CloseMessage(answer);
          list.HandleAnswer(2, answer);
          continue;
        }
        apb::TAPBInfoList batch;
        for (const Record& r : s.records) {
          apb::TAPBInfoItem item;
          item.Key = r.key;
          item.Stamp = r.stamp;
          item.Mark = static_cast<uint8_t>(r.stamp % 2);
          batch.AddOrUpdate(item, false);
        }
        list.Broadcast(s.from, batch);
      }
      size_t unsent = SIZE_MAX;
      for (const TAPBClientsList::ClientFigures& f : list.Figures()) {
        if (f.handle == 2) unsent = f.waiting;
      }
      EXPECT_EQ(unsent, c.unsent);
    }
  }
}

// Counting a client's pending keys costs a visit per pending record and
// kSegmentVisits per segment; one report has a budget of visits for all its clients.
// A client whose count does not fit in what is left costs nothing and shows its upper
// bound (its own records and every record it has yet to take); one that has nothing
// pending, or only one segment and nothing of its own, is exact for free. Batches from
// client 1: A = 1..10, B = 5..15, C = 10..20.
//   client 2 took A, then B and C came: own 10, pending 22 in 2 segments, keys 1..20 =
//            20, bound 32
//   client 3 took nothing: pending 32 in 3 segments, 20 keys, bound 32
//   client 4 came before C: C only, 11 keys at no cost
//   client 5 came before B: pending 22 in 2 segments, keys 5..20 = 16, bound 22
TEST_F(ClientsListTest, UnsentIsExactWithinTheReportsBudgetAndAnUpperBoundPastIt) {
  auto broadcast = [this](int64_t first, int64_t last) {
    apb::TAPBInfoList b;
    for (int64_t k = first; k <= last; ++k) {
      apb::TAPBInfoItem item;
      item.Key = k;
      item.Stamp = 1;
      item.Mark = 1;
      b.AddOrUpdate(item, false);
    }
    list_.Broadcast(1, b);
  };
  for (int h : {1, 2, 3}) Connect(h);
  broadcast(1, 10);
  LineList out;
  ASSERT_TRUE(list_.TakeBatch(2, out));
  Connect(5);
  broadcast(5, 15);
  Connect(4);
  broadcast(10, 20);

  struct Unsent {
    size_t waiting;
    bool exact;
  };
  const Unsent exact1{0, true}, bound2{32, false}, exact2{20, true}, bound3{32, false}, exact3{20, true},
      exact4{11, true}, bound5{22, false}, exact5{16, true};
  constexpr uint64_t seg = apb::PendingSegments::kSegmentVisits;
  constexpr uint64_t v2 = 22 + 2 * seg, v3 = 32 + 3 * seg, v5 = 22 + 2 * seg;
  struct Case {
    uint64_t visits;
    std::array<Unsent, 5> clients;  // clients 1 to 5
  } cases[] = {
      {0, {exact1, bound2, bound3, exact4, bound5}},
      {v2 - 1, {exact1, bound2, bound3, exact4, bound5}},
      {v2, {exact1, exact2, bound3, exact4, bound5}},
      {v2 + v5 - 1, {exact1, exact2, bound3, exact4, bound5}},
      // Client 3 does not fit in what client 2 left, and leaves it to client 5.
      {v2 + v5, {exact1, exact2, bound3, exact4, exact5}},
      {v2 + v3 - 1, {exact1, exact2, bound3, exact4, exact5}},
      {v2 + v3, {exact1, exact2, exact3, exact4, bound5}},
      {v2 + v3 + v5, {exact1, exact2, exact3, exact4, exact5}},
      {UINT64_MAX, {exact1, exact2, exact3, exact4, exact5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("visits " + std::to_string(c.visits));
    const std::vector<TAPBClientsList::ClientFigures> figures = list_.Figures(c.visits);
    ASSERT_EQ(figures.size(), 5u);
    for (const TAPBClientsList::ClientFigures& f : figures) {
      const Unsent expected = c.clients[static_cast<size_t>(f.handle - 1)];
      EXPECT_EQ(f.waiting, expected.waiting) << "client " << f.handle;
      EXPECT_EQ(f.waitingExact, expected.exact) << "client " << f.handle;
    }
  }
  // The report's own budget counts these few at once.
  for (const TAPBClientsList::ClientFigures& f : list_.Figures()) EXPECT_TRUE(f.waitingExact) << f.handle;
}

// A site where a group of controllers stopped reading: 20 congested clients, each
// holding back its own suffix of the shared log (the first everything, the last a
// twentieth). Counted whole, a report merges every suffix; within the report's budget,
// the clients that fit are exact (and the same) and the others show their upper bound.
// Prints both times; the only time asserted is a generous bound on the budgeted report.
TEST(ClientsListStatusTest, ReportOfCongestedClientsKeepsToItsBudget) {
  struct Case {
    const char* what;
    int batchRecords;
    int batches;
  } cases[] = {
      {"batches of 5000 records", 5000, 200},
      {"batches of one record", 1, 200'000},
  };
  constexpr int kCongested = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TAPBClientsList list;
    std::vector<std::unique_ptr<FakeConnection>> conns;
    auto connect = [&](int handle) {
      conns.push_back(std::make_unique<FakeConnection>(handle));
      ASSERT_TRUE(list.AddClient(conns.back().get()));
    };
    connect(1);
    std::mt19937 random(7);
    std::uniform_int_distribution<int64_t> key(1, 2'000'000);  // keys come again, in no order
    const int perClient = c.batches / kCongested;
    for (int i = 0; i < c.batches; ++i) {
      if (i % perClient == 0) connect(100 + i / perClient);
      apb::TAPBInfoList batch;
      for (int r = 0; r < c.batchRecords; ++r) {
        apb::TAPBInfoItem item;
        item.Key = key(random);
        item.Stamp = i + 1;
        batch.AddOrUpdate(item, false);
      }
      list.Broadcast(1, batch);
    }
    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<TAPBClientsList::ClientFigures> whole = list.Figures(UINT64_MAX);
    const auto t1 = std::chrono::steady_clock::now();
    const std::vector<TAPBClientsList::ClientFigures> bounded = list.Figures();
    const auto t2 = std::chrono::steady_clock::now();
    ASSERT_EQ(whole.size(), bounded.size());
    size_t exact = 0;
    for (size_t i = 0; i < whole.size(); ++i) {
      EXPECT_TRUE(whole[i].waitingExact);
      if (bounded[i].waitingExact) {
        ++exact;
        EXPECT_EQ(bounded[i].waiting, whole[i].waiting) << whole[i].handle;
      } else {
        EXPECT_GE(bounded[i].waiting, whole[i].waiting) << whole[i].handle;
      }
    }
    EXPECT_LT(exact, whole.size()) << "the first clients hold more than the budget";
    EXPECT_GT(exact, 1u) << "the reporter and the last clients fit";
    const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::printf(
        "[ figures  ] %s, %d records, %d congested clients: counted whole %.0f ms, "
        "within %llu visits %.1f ms (%zu of %zu exact)\n",
        c.what, c.batchRecords * c.batches, kCongested, ms(t1 - t0),
        static_cast<unsigned long long>(TAPBClientsList::kFiguresVisits), ms(t2 - t1), exact, whole.size());
    EXPECT_LT(t2 - t1, std::chrono::seconds(5));
  }
}

}  // namespace
