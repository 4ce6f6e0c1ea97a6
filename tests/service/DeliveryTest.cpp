#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "ChildProcess.h"
#include "ProtocolClient.h"
#include "service/ApbServer.h"

// The service module as its clients see it: a real harness process with the real
// threads, on real loopback TCP.
namespace {

using apb::LineList;
using namespace testing_support;

class DeliveryTest : public ::testing::Test {
 protected:
  TempDir dir;
  uint16_t port = 0;  // the system picks it at the bind; set by StartServer
  ChildProcess server;

  void StartServer(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--port", std::to_string(port), "--state-dir", dir.Path()};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(server.Start(APB_HARNESS_PATH, args, {}, "", dir.File("server.log")));
    ASSERT_TRUE(TakeListeningPort(dir.File("server.log"), port)) << "the server does not listen";
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "server log:\n" << ReadWholeFile(dir.File("server.log"));
  }

  // Connects and takes the client's first message, which must be its "TIMESET".
  void Join(ProtocolClient& c) { ASSERT_TRUE(c.Join(port)) << "no TIMESET"; }
};

TEST_F(DeliveryTest, NewClientGetsExactlyOneTimesetAndNothingElse) {
  StartServer();
  ProtocolClient c;
  ASSERT_TRUE(c.Connect(port));
  LineList m;
  ASSERT_TRUE(c.Read(m, 5000));
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0], "TIMESET");
  EXPECT_TRUE(std::regex_match(m[1], std::regex(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d)"))) << m[1];
  EXPECT_TRUE(ChecksumValid(m));
  EXPECT_TRUE(c.Silent(600));  // a dozen ticks
}

// The exchange of the protocol's worked example, byte for byte; then acknowledged
// delivery: B's positive answer ends it, C without an answer gets the records again
// under a new id once the resend window has passed (the tick runs 10 times faster,
// so the 5000 ms window is 500 ms).
TEST_F(DeliveryTest, BatchIsAcknowledgedAndDeliveredToEveryOtherClientUntilAnswered) {
  StartServer({"--tick-scale", "10"});
  ProtocolClient a, b, c;
  Join(a);
  Join(b);
  Join(c);
  ASSERT_TRUE(a.Send("BEGIN\r\n7\r\n100045,734512,2\r\n100046,734515,1\r\n20367\r\nEND\r\n"));
  LineList m;
  ASSERT_TRUE(a.Read(m, 5000));
  EXPECT_EQ(m, (LineList{"ANSWER", "7", "0", "18415", "END"}));

  const LineList expectedToB{"BEGIN", "1", "100045,734512,2", "100046,734515,1", "61378", "END"};
  ASSERT_TRUE(b.Read(m, 5000));
  EXPECT_EQ(m, expectedToB);
  ASSERT_TRUE(b.Send("ANSWER\r\n1\r\n0\r\n8687\r\nEND\r\n"));

  LineList first, again;
  ASSERT_TRUE(c.ReadBatch(first, 5000, ProtocolClient::kNoAnswer));
  ASSERT_TRUE(c.ReadBatch(again, 5000, 0));  // resent after the window, answered now
  EXPECT_EQ(RecordsOf(again), RecordsOf(first));
  EXPECT_NE(again[1], first[1]) << "a resend goes out under a new batch id";

  EXPECT_TRUE(b.Silent(1500)) << "three windows passed: an answered batch is not resent";
  EXPECT_TRUE(c.Silent(1000));
  EXPECT_TRUE(a.Silent(100)) << "the sender never gets its own records back";
}

TEST_F(DeliveryTest, NegativeAnswerBringsTheRecordsBackAtOnce) {
  StartServer();
  ProtocolClient a, b;
  Join(a);
  Join(b);
  ASSERT_TRUE(a.Send(BatchMessage(1, {{5, 1, 1}})));
  LineList batch, resent;
  ASSERT_TRUE(b.ReadBatch(batch, 5000, 4));
  ASSERT_TRUE(b.ReadBatch(resent, 1000, 0)) << "well before the resend window";
  EXPECT_EQ(RecordsOf(resent), (std::vector<Record>{{5, 1, 1}}));
}

TEST_F(DeliveryTest, EqualOrOlderStampIsAcknowledgedButReachesNobody) {
  StartServer();
  ProtocolClient a, b;
  Join(a);
  Join(b);
  LineList m;
  ASSERT_TRUE(a.Send(BatchMessage(1, {{900, 50, 3}})));
  ASSERT_TRUE(a.Read(m, 5000));
  ASSERT_TRUE(b.ReadBatch(m, 5000, 0));
  ASSERT_TRUE(b.Silent(300));
  struct Case {
    Record record;
  };
  const std::vector<Case> stale = {{{900, 50, 3}}, {{900, 50, 7}}, {{900, 49, 3}}, {{900, 0, 3}}};
  uint32_t id = 2;
  for (const auto& s : stale) {
    ASSERT_TRUE(a.Send(BatchMessage(id, {s.record})));
    ASSERT_TRUE(a.Read(m, 5000));
    EXPECT_EQ(m, (LineList{"ANSWER", std::to_string(id), "0", m[3], "END"}));
    ++id;
  }
  EXPECT_TRUE(b.Silent(500));
}

// However the bytes of a message are cut or joined, every message is taken whole and
// acknowledged exactly once.
struct FramingCase {
  const char* name;
  // The pieces to write, with a pause between them.
  std::vector<std::string> (*pieces)(const std::string& first, const std::string& second);
  int pauseMs;
  std::vector<std::string> answeredIds;
};

std::vector<std::string> OneBytePerWrite(const std::string& m, const std::string&) {
  std::vector<std::string> out;
  for (char ch : m) out.emplace_back(1, ch);
  return out;
}
std::vector<std::string> CutInsideARecordLine(const std::string& m, const std::string&) {
  const size_t cut = m.find(",2") + 1;
  return {m.substr(0, cut), m.substr(cut)};
}
std::vector<std::string> CutBetweenCrAndLf(const std::string& m, const std::string&) {
  const size_t cut = m.find("\r\n") + 1;
  return {m.substr(0, cut), m.substr(cut)};
}
std::vector<std::string> TwoMessagesInOneWrite(const std::string& m1, const std::string& m2) {
  return {m1 + m2};
}
std::vector<std::string> AnswerAndBatchInOneWrite(const std::string& m, const std::string&) {
  return {AnswerMessage(77, 0) + m};
}
std::vector<std::string> SecondMessageStartsInTheFirstsLastWrite(const std::string& m1,
                                                                 const std::string& m2) {
  return {m1.substr(0, 10), m1.substr(10) + m2.substr(0, 12), m2.substr(12)};
}

class FramingTest : public DeliveryTest, public ::testing::WithParamInterface<FramingCase> {};

void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

TEST_P(FramingTest, EveryMessageIsAcknowledgedOnce) {
  const FramingCase& p = GetParam();
  StartServer();
  ProtocolClient a, b;
  Join(a);
  Join(b);
  const std::string first = BatchMessage(11, {{1, 1, 2}, {2, 2, 2}});
  const std::string second = BatchMessage(12, {{3, 3, 2}});
  for (const std::string& piece : p.pieces(first, second)) {
    ASSERT_TRUE(a.Send(piece));
    std::this_thread::sleep_for(std::chrono::milliseconds(p.pauseMs));
  }
  std::vector<std::string> answered;
  LineList m;
  for (size_t i = 0; i < p.answeredIds.size(); ++i) {
    ASSERT_TRUE(a.Read(m, 5000));
    ASSERT_EQ(m.size(), 5u);
    EXPECT_EQ(m[0], "ANSWER");
    EXPECT_EQ(m[2], "0") << "status of batch " << m[1];
    EXPECT_TRUE(ChecksumValid(m));
    answered.push_back(m[1]);
  }
  EXPECT_EQ(answered, p.answeredIds);
  EXPECT_TRUE(a.Silent(300)) << "no second acknowledgement";
  // The records reach the other client.
  std::set<int64_t> keys;
  while (keys.size() < (p.answeredIds.size() == 2 ? 3u : 2u)) {
    ASSERT_TRUE(b.ReadBatch(m, 5000, 0));
    for (const auto& r : RecordsOf(m)) keys.insert(r.key);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, FramingTest,
    ::testing::Values(
        FramingCase{"OneBytePerWrite", OneBytePerWrite, 2, {"11"}},
        FramingCase{"CutInsideARecordLine", CutInsideARecordLine, 150, {"11"}},
        FramingCase{"CutBetweenCrAndLf", CutBetweenCrAndLf, 150, {"11"}},
        FramingCase{"TwoMessagesInOneWrite", TwoMessagesInOneWrite, 0, {"11", "12"}},
        FramingCase{"AnswerAndBatchInOneWrite", AnswerAndBatchInOneWrite, 0, {"11"}},
        FramingCase{"MessagesSpanningWrites", SecondMessageStartsInTheFirstsLastWrite, 150, {"11", "12"}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(DeliveryTest, DayChangeSendsOneTimeMessageToEveryClient) {
  StartServer({"--next-day-after-ms", "1500"});
  ProtocolClient a, b;
  Join(a);
  Join(b);
  for (ProtocolClient* c : {&a, &b}) {
    LineList m;
    ASSERT_TRUE(c->Read(m, 5000));
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0], "TIME");
    EXPECT_TRUE(ChecksumValid(m));
  }
  EXPECT_TRUE(a.Silent(500));
  EXPECT_TRUE(b.Silent(100));
}

// True once bytes wait in the socket's receive buffer and their count has stayed the
// same over ten polls 20 ms apart; false if that does not happen within 20 s.
bool ReceiveQueueSettled(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int last = -1;
  int same = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    int waiting = 0;
    if (::ioctl(fd, FIONREAD, &waiting) != 0) return false;
    same = waiting > 0 && waiting == last ? same + 1 : 0;
    if (same >= 10) return true;
    last = waiting;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A client that never reads while another reports thousands of records: its unsent
// bytes stop growing at the congestion bound (the test's small bounds would close
// it within about a second otherwise), the reading client gets everything on time,
// and once the silent client reads it still gets every record, whole.
TEST_F(DeliveryTest, ClientThatNeverReadsCostsBoundedMemoryAndLosesNothing) {
  constexpr int kBatches = 40;
  constexpr int kPerBatch = 500;
  StartServer({"--period-ms", "10", "--tick-scale", "10", "--output-limits", "16384", "262144"});
  ProtocolClient silent, reader, reporter;
  silent.Connection().SetReceiveBuffer(4096);
  ASSERT_TRUE(silent.Connect(port));
  Join(reader);
  Join(reporter);
  const long rssBefore = ResidentKiB(server.Pid());

  std::string burst;
  for (int b = 0; b < kBatches; ++b) {
    std::vector<Record> records;
    for (int i = 0; i < kPerBatch; ++i) records.push_back({1000000 + b * kPerBatch + i, 1, 1});
    burst += BatchMessage(static_cast<uint32_t>(b + 1), records);
  }
  ASSERT_TRUE(reporter.Send(burst));
  LineList m;
  for (int b = 0; b < kBatches; ++b) ASSERT_TRUE(reporter.Read(m, 10000));

  const auto start = std::chrono::steady_clock::now();
  std::set<int64_t> atReader;
  while (atReader.size() < kBatches * kPerBatch) {
    ASSERT_TRUE(reader.ReadBatch(m, 5000, 0)) << atReader.size() << " records so far";
    for (const auto& r : RecordsOf(m)) atReader.insert(r.key);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // Measured once the server has stopped sending to the silent client (congested):
  // what waits in its receive buffer has stopped growing.
  ASSERT_TRUE(ReceiveQueueSettled(silent.Connection().Fd()))
      << "the server kept sending to the silent client";
  const long rssAfter = ResidentKiB(server.Pid());
  EXPECT_LT(rssAfter - rssBefore, 64 * 1024) << "resident KiB before " << rssBefore << ", after " << rssAfter;

  std::set<int64_t> atSilent;
  bool sawTimeset = false;
  while (atSilent.size() < kBatches * kPerBatch) {
    ASSERT_TRUE(silent.Read(m, 5000)) << "connection lost or stalled after " << atSilent.size() << " records";
    ASSERT_TRUE(ChecksumValid(m)) << "a message arrived cut";
    if (m.front() == "TIMESET") {
      sawTimeset = true;
      continue;
    }
    ASSERT_EQ(m.front(), "BEGIN");
    ASSERT_TRUE(silent.Send(AnswerMessage(static_cast<uint32_t>(std::stoul(m[1])), 0)));
    for (const auto& r : RecordsOf(m)) atSilent.insert(r.key);
  }
  EXPECT_TRUE(sawTimeset);
}

}  // namespace
