#include "apb/ClientsList.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FakeConnection.h"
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

}  // namespace
