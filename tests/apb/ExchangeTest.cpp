// The complete exchange between three clients and the server, byte for byte, with
// the connection handlers played by a small harness over the real registers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FakeConnection.h"
#include "apb/APB_Common.h"
#include "platform/Clock.h"
#include "platform/Tick.h"

namespace {

using apb::LineList;
using apbtest::FakeConnection;

// The connection handlers over the real registers: a read goes through the client's
// session (its MessageReader, Feed or HandleAnswer, the acknowledgements), then the
// answers go out, then each accepted batch is merged and broadcast; a write sends
// time message, answer and batch, each on its own.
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

  void Read(FakeConnection& conn, const std::string& bytes) {
    const apb::ReadOutcome read = registry.Receive(conn.SocketHandle(), bytes);
    if (read.replyOwed) registry.WriteDue(conn, read.firstAnswer);
    if (!read.moreAnswers.empty()) conn.SendText(read.moreAnswers);
    for (const auto& batch : read.batches) {
      passages.MergeAndPrune(*batch, true);
      registry.Broadcast(conn.SocketHandle(), *batch);
      ++merged;
    }
  }

  // The supervision loop's client pass: a write for every client, under the registry lock.
  void ClientPass() {
    registry.ForEachClient([](platform::ClientConnection& conn) { conn.Write(); });
  }

  apb::TAPBInfoList passages;
  apb::TAPBClientsList registry;
  int merged = 0;  // batches merged

 private:
  void OnWrite(FakeConnection& conn) { registry.WriteDue(conn, {}); }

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
  EXPECT_EQ(late.TakeSent(), Sent{"TIMESET\r\n14.12.2024 00:00:01\r\n" +
                                  apb::CrcText("TIMESET\r\n14.12.2024 00:00:01\r\n") + "\r\nEND\r\n"});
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

// ---- the read path: framing, answers, refusals ----

std::string Message(LineList body) {
  apb::CloseMessage(body);
  return apb::JoinLines(body);
}
std::string Answer(uint32_t id, int status) {
  return Message({"ANSWER", std::to_string(id), std::to_string(status)});
}
std::string Joined(const Sent& texts) {
  std::string all;
  for (const auto& t : texts) all += t;
  return all;
}

// A controller may end its last line without CR LF: "END" at the end of a read
// completes the message at once, and its ending, should it follow, starts no line.
TEST_F(ExchangeTest, AMessageEndingInABareEndIsAnsweredAtOnce) {
  const std::string first = kFromA;  // id 7
  const std::string bare = first.substr(0, first.size() - 2);
  const std::string second = Message({"BEGIN", "8", "100047,1,1"});
  struct Case {
    const char* what;
    std::vector<std::string> reads;
    size_t answeredAfter;  // reads after which the first answer must be out
  };
  std::vector<Case> cases = {
      {"ending in the next read", {bare, "\r\n" + second}, 1},
      {"no ending at all", {bare, second}, 1},
      {"lone LF in the next read", {bare, "\n" + second}, 1},
      {"CR and LF in two more reads", {bare, "\r", "\n" + second}, 1},
      {"EN + D CR LF", {first.substr(0, first.size() - 3), "D\r\n" + second}, 2},
  };
  Case bytes{"one byte per read", {}, first.size() - 2};
  for (char ch : first + second) bytes.reads.emplace_back(1, ch);
  cases.push_back(bytes);
  for (const auto& c : cases) {
    Harness server;
    FakeConnection& a = server.Connect(1);
    FakeConnection& b = server.Connect(2);
    a.TakeSent();
    b.TakeSent();
    for (size_t i = 0; i < c.reads.size(); ++i) {
      server.Read(a, c.reads[i]);
      if (i + 1 == c.answeredAfter) {
        EXPECT_EQ(Joined(a.sent).substr(0, std::string(kAnswerToA).size()), kAnswerToA)
            << c.what << ", read " << i;
      }
    }
    EXPECT_EQ(Joined(a.TakeSent()), kAnswerToA + Answer(8, 0)) << c.what;
    EXPECT_EQ(server.merged, 2) << c.what;
    server.ClientPass();
    EXPECT_EQ(server.passages.Count(), 3) << c.what;
    EXPECT_EQ(Joined(b.TakeSent()),
              Message({"BEGIN", "1", "100045,734512,2", "100046,734515,1", "100047,1,1"}))
        << c.what;
  }
}

// Every batch message that reaches its "END" is answered exactly once, and a refused
// one leaves nothing in the register; the rest of the read is not lost.
TEST_F(ExchangeTest, EveryMessageThatReachesEndIsAnsweredOnce) {
  const std::string good = Message({"BEGIN", "8", "100047,1,1"});
  // A record line longer than any valid one whose checksum was computed over its
  // first 1 KiB: cut there it would read "2009,100,000...0" and be taken.
  const std::string longLine = "2009,100," + std::string(2000, '0') + "1";
  const std::string cutText =
      "BEGIN\r\n9\r\n" + longLine.substr(0, apb::MessageReader::kMaxLineBytes) + "\r\n";
  const std::string overlong = "BEGIN\r\n9\r\n" + longLine + "\r\n" + apb::CrcText(cutText) + "\r\nEND\r\n";
  const std::string nul = "BEGIN\r\n7\r\n1,1" + std::string(1, '\0') + ",1\r\n" +
                          apb::CrcText("BEGIN\r\n7\r\n1,1" + std::string(1, '\0') + ",1\r\n") + "\r\nEND\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    std::string answers;
    int merged;
  };
  const Case cases[] = {
      {"id 0", Message({"BEGIN", "0", "5,5,5"}), Answer(0, 2), 0},
      {"id 65536", Message({"BEGIN", "65536", "5,5,5"}), Answer(0, 2), 0},
      {"id 131072, then a good one", Message({"BEGIN", "131072", "5,5,5"}) + good,
       Answer(0, 2) + Answer(8, 0), 1},
      {"id that does not convert", Message({"BEGIN", "seven", "5,5,5"}), Answer(0, 2), 0},
      {"NUL in a record line, then a good one", nul + good, Answer(7, 2) + Answer(8, 0), 1},
      {"overlong record line", overlong, Answer(9, 2), 0},
      {"three in one read", good + Message({"BEGIN", "9", "6,6,6"}) + Message({"BEGIN", "10", "x"}),
       Answer(8, 0) + Answer(9, 0) + Answer(10, 2), 2},
  };
  for (const auto& c : cases) {
    Harness server;
    FakeConnection& a = server.Connect(1);
    FakeConnection& b = server.Connect(2);
    a.TakeSent();
    b.TakeSent();
    server.Read(a, c.bytes);
    EXPECT_EQ(Joined(a.TakeSent()), c.answers) << c.what;
    EXPECT_EQ(server.merged, c.merged) << c.what;
    server.passages.ForEach([&](const apb::TAPBInfoItem& r) {
      EXPECT_TRUE(r.Key == 100047 || r.Key == 6) << c.what << ": key " << r.Key << " was taken";
    });
    server.ClientPass();
    EXPECT_TRUE(a.TakeSent().empty()) << c.what << ": answered twice";
  }
}

// Fragments of messages that never reach "END" ("BEGIN", id, "BEGIN", id, ...) are
// dropped as the junk they are: no answer each, no state kept; the next proper
// message is served as usual.
TEST_F(ExchangeTest, AbandonedFragmentsAreDroppedUnanswered) {
  FakeConnection& a = server_.Connect(1);
  FakeConnection& b = server_.Connect(2);
  a.TakeSent();
  b.TakeSent();
  std::string flood;
  for (int i = 0; i < 100000; ++i) flood += "BEGIN\r\n1\r\n";
  server_.Read(a, flood);
  server_.Read(a, flood);
  EXPECT_TRUE(a.TakeSent().empty()) << "fragments were answered";
  server_.Read(a, kFromA);
  EXPECT_EQ(Joined(a.TakeSent()), kAnswerToA);
  server_.ClientPass();
  EXPECT_EQ(Joined(b.TakeSent()), BatchText("1"));
}

}  // namespace
