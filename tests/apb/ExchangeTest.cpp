// The complete exchange between three clients and the server, byte for byte, with
// the connection handlers played by a small harness over the real registers.
#include "apb/APB_Common.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FakeConnection.h"
#include "platform/Clock.h"
#include "platform/Tick.h"

namespace {

using apb::LineList;
using apbtest::FakeConnection;

// What the connection handlers do with the registers: a chunk goes to HandleAnswer
// or Feed; a finished status raises a write; an accepted message is parsed, merged
// into the passage register and broadcast. A write sends time message, answer and
// batch, each on its own.
class Harness {
 public:
  FakeConnection& Connect(int handle) {
    conns_.push_back(std::make_unique<FakeConnection>(handle));
    FakeConnection& c = *conns_.back();
    c.onWrite = [this](FakeConnection& conn) { OnWrite(conn); };
    registry.AddClient(&c);
    c.Write();
    return c;
  }

  void Read(FakeConnection& conn, const std::string& chunk) {
    LineList lines;
    apb::SplitLines(chunk, lines);
    if (lines.empty()) return;
    const int handle = conn.SocketHandle();
    if (lines[0] == "ANSWER") {
      registry.HandleAnswer(handle, lines);
      return;
    }
    const int status = registry.Feed(handle, lines);
    if (status == -1) return;
    conn.Write();
    if (status != 0) return;
    lines.clear();
    if (!registry.CopyReceived(handle, lines)) return;
    lines.erase(lines.begin(), lines.begin() + 2);
    apb::TAPBInfoList batch;
    if (!apb::ParseRecords(lines, batch)) return;
    passages.MergeAndPrune(batch, true);
    registry.Broadcast(handle, batch);
  }

  // The supervision loop's client pass: a write for every client, under the registry lock.
  void ClientPass() {
    registry.Lock();
    for (int i = 0; i < registry.Count(); ++i) registry.SocketAt(i)->Write();
    registry.Unlock();
  }

  apb::TAPBInfoList passages;
  apb::TAPBClientsList registry;

 private:
  void OnWrite(FakeConnection& conn) {
    const int handle = conn.SocketHandle();
    LineList lines;
    bool due = false, set = false;
    if (registry.GetTimeFlags(handle, due, set) && apb::BuildTimeMessage(due, set, lines)) {
      conn.SendText(apb::JoinLines(lines));
      registry.ClearTimeFlags(handle);
    }
    lines.clear();
    if (registry.TakeAnswer(handle, lines)) conn.SendText(apb::JoinLines(lines));
    lines.clear();
    if (registry.TakeBatch(handle, lines) && !lines.empty()) conn.SendText(apb::JoinLines(lines));
  }

  std::vector<std::unique_ptr<FakeConnection>> conns_;
};

using Sent = std::vector<std::string>;

class ExchangeTest : public ::testing::Test {
 protected:
  platform::ManualTickSource ticks_{100000};
  platform::ScopedTickSource scopedTicks_{ticks_};
  platform::ManualClockSource clock_{{2024, 12, 13, 1, 26, 0}};
  platform::ScopedClockSource scopedClock_{clock_};
  Harness server_;
};

const char kTimeSet[] = "TIMESET\r\n13.12.2024 01:26:00\r\n37211\r\nEND\r\n";
const char kFromA[] = "BEGIN\r\n7\r\n100045,734512,2\r\n100046,734515,1\r\n20367\r\nEND\r\n";
const char kAnswerToA[] = "ANSWER\r\n7\r\n0\r\n18415\r\nEND\r\n";

std::string BatchText(const std::string& id) {
  LineList lines = {"BEGIN", id, "100045,734512,2", "100046,734515,1"};
  apb::CloseMessage(lines);
  return apb::JoinLines(lines);
}

TEST_F(ExchangeTest, ReportAnswerPassOnAndResend) {
  FakeConnection& a = server_.Connect(11);
  FakeConnection& b = server_.Connect(12);
  FakeConnection& c = server_.Connect(13);
  for (FakeConnection* conn : {&a, &b, &c}) EXPECT_EQ(conn->TakeSent(), Sent{kTimeSet});

  server_.Read(a, kFromA);
  EXPECT_EQ(a.TakeSent(), Sent{kAnswerToA});
  EXPECT_EQ(server_.passages.Count(), 2);
  EXPECT_TRUE(b.TakeSent().empty()) << "B hears of it at its next write opportunity";

  server_.ClientPass();
  EXPECT_TRUE(a.TakeSent().empty()) << "A never gets its own records back";
  EXPECT_EQ(b.TakeSent(), Sent{BatchText("1")});
  EXPECT_EQ(BatchText("1"), "BEGIN\r\n1\r\n100045,734512,2\r\n100046,734515,1\r\n61378\r\nEND\r\n");
  EXPECT_EQ(c.TakeSent(), Sent{BatchText("1")});

  // B acknowledges: its queue is empty for good.
  server_.Read(b, "ANSWER\r\n1\r\n0\r\n8687\r\nEND\r\n");
  EXPECT_TRUE(b.TakeSent().empty()) << "nothing is sent in reply to an acknowledgement";
  // C refuses: both records go out again under id 2 at the next opportunity.
  server_.Read(c, "ANSWER\r\n1\r\n4\r\n57518\r\nEND\r\n");
  server_.ClientPass();
  EXPECT_TRUE(b.TakeSent().empty());
  EXPECT_EQ(c.TakeSent(), Sent{BatchText("2")});

  // C stays silent: nothing until the 5000 ms window has passed, then id 3.
  ticks_.Advance(4999);
  server_.registry.Sweep();
  server_.ClientPass();
  EXPECT_TRUE(c.TakeSent().empty());
  ticks_.Advance(1);
  server_.registry.Sweep();
  server_.ClientPass();
  EXPECT_EQ(c.TakeSent(), Sent{BatchText("3")});
  for (FakeConnection* conn : {&a, &b}) EXPECT_TRUE(conn->TakeSent().empty());
}

TEST_F(ExchangeTest, AnOlderOrEqualRecordIsAcknowledgedButReachesNobody) {
  FakeConnection& a = server_.Connect(1);
  FakeConnection& b = server_.Connect(2);
  server_.Read(a, kFromA);
  server_.ClientPass();
  server_.Read(b, "ANSWER\r\n1\r\n0\r\n8687\r\nEND\r\n");
  a.TakeSent();
  b.TakeSent();

  LineList again = {"BEGIN", "8", "100045,734512,9", "100046,734000,1"};
  apb::CloseMessage(again);
  server_.Read(a, apb::JoinLines(again));
  LineList answer = {"ANSWER", "8", "0"};
  apb::CloseMessage(answer);
  EXPECT_EQ(a.TakeSent(), Sent{apb::JoinLines(answer)});
  server_.ClientPass();
  EXPECT_TRUE(b.TakeSent().empty());
}

TEST_F(ExchangeTest, DayChangeSendsTime) {
  FakeConnection& a = server_.Connect(1);
  a.TakeSent();
  clock_.Set({2024, 12, 14, 0, 0, 1});
  server_.registry.MarkAllTimeDue();
  FakeConnection& late = server_.Connect(2);  // connects after the mark: still TIMESET
  EXPECT_EQ(late.TakeSent(), Sent{"TIMESET\r\n14.12.2024 00:00:01\r\n" + apb::CrcText("TIMESET\r\n14.12.2024 00:00:01\r\n") + "\r\nEND\r\n"});
  server_.ClientPass();
  EXPECT_EQ(a.TakeSent(), Sent{"TIME\r\n14.12.2024 00:00:01\r\n37268\r\nEND\r\n"});
  server_.ClientPass();
  EXPECT_TRUE(a.TakeSent().empty()) << "one time message per day change";
}

TEST_F(ExchangeTest, AClientThatReconnectsStartsAfresh) {
  FakeConnection& a = server_.Connect(1);
  server_.Connect(2);
  server_.Read(a, kFromA);
  server_.registry.RemoveClient(2);
  FakeConnection& again = server_.Connect(2);
  EXPECT_EQ(again.TakeSent(), Sent{kTimeSet}) << "TIMESET again and no backlog";
  server_.ClientPass();
  EXPECT_TRUE(again.TakeSent().empty());
}

}  // namespace
