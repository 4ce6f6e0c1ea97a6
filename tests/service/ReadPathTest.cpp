#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "ChildProcess.h"
#include "ProtocolClient.h"
#include "apb/Crc.h"
#include "apb/MessageReader.h"
#include "service/ApbServer.h"

// How the real service reads what a client sends, over loopback TCP: where a message
// ends, and that every batch message that reaches its "END" is answered exactly once
// while nothing of a refused one reaches the register or the other clients.
namespace {

using apb::LineList;
using namespace testing_support;

class ReadPathTest : public ::testing::Test {
 protected:
  TempDir dir;
  uint16_t port = 0;  // the system picks it at the bind; set by SetUp
  ChildProcess server;

  void SetUp() override {
    ASSERT_TRUE(server.Start(APB_HARNESS_PATH, {"--port", "0", "--state-dir", dir.Path()}, {}, "",
                             dir.File("server.log")));
    ASSERT_TRUE(TakeListeningPort(dir.File("server.log"), port)) << "the server does not listen";
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "server log:\n" << ReadWholeFile(dir.File("server.log"));
  }
  void Join(ProtocolClient& c) { ASSERT_TRUE(c.Join(port)) << "no TIMESET"; }
  void ExpectAnswer(ProtocolClient& c, const std::string& id, const std::string& status,
                    const std::string& what) {
    LineList m;
    ASSERT_TRUE(c.Read(m, 5000)) << what << ": no acknowledgement";
    EXPECT_EQ(m.size(), 5u) << what;
    EXPECT_EQ(m[0], "ANSWER") << what;
    EXPECT_EQ(m[1], id) << what;
    EXPECT_EQ(m[2], status) << what;
    EXPECT_TRUE(ChecksumValid(m)) << what;
  }
  // Keys that reach `c` until it has `count` of them.
  std::set<int64_t> KeysReaching(ProtocolClient& c, size_t count) {
    std::set<int64_t> keys;
    LineList m;
    while (keys.size() < count && c.ReadBatch(m, 5000, 0)) {
      for (const auto& r : RecordsOf(m)) keys.insert(r.key);
    }
    return keys;
  }
};

// A controller may send its last line without CR LF. The message is answered at once,
// and its next message is read on its own, whether or not the missing ending comes.
TEST_F(ReadPathTest, AMessageEndingInABareEndIsAnsweredAndTheNextOneReadAlone) {
  const std::string first = BatchMessage(7, {{100045, 734512, 2}, {100046, 734515, 1}});
  const std::string bare = first.substr(0, first.size() - 2);
  struct Case {
    const char* what;
    std::string rest;  // sent once the first answer is in, before the next message
  };
  const Case cases[] = {{"the ending follows", "\r\n"}, {"no ending", ""}, {"a lone LF follows", "\n"}};
  ProtocolClient a, b;
  Join(a);
  Join(b);
  uint32_t id = 8;
  int64_t key = 1;
  for (const auto& c : cases) {
    ASSERT_TRUE(a.Send(bare));
    ExpectAnswer(a, "7", "0", c.what);
    ASSERT_TRUE(a.Send(c.rest + BatchMessage(id, {{key, 1, 1}})));
    ExpectAnswer(a, std::to_string(id), "0", c.what);
    EXPECT_EQ(KeysReaching(b, id == 8 ? 3 : 1),
              (id == 8 ? std::set<int64_t>{100045, 100046, key} : std::set<int64_t>{key}))
        << c.what;
    ++id;
    ++key;
  }
  // "EN" and "D" CR LF in two writes is still one "END".
  const std::string message = BatchMessage(20, {{50, 1, 1}});
  const size_t d = message.size() - 3;
  ProtocolClient c;
  Join(c);
  ASSERT_TRUE(c.Send(message.substr(0, d)));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // likely two reads; either way one message
  ASSERT_TRUE(c.Send(message.substr(d)));
  ExpectAnswer(c, "20", "0", "EN + D");
  EXPECT_TRUE(c.Silent(300)) << "answered twice";
}

// Refused batch messages are answered once with status 2 and nothing of them is
// taken; what follows them in the same write is read as usual.
TEST_F(ReadPathTest, EveryBatchMessageThatReachesEndIsAnsweredOnce) {
  // A record line longer than any valid one, its checksum computed over its first
  // 1 KiB: cut there, "2009,100,000...0" would have been taken and passed on.
  const std::string longLine = "2009,100," + std::string(2000, '0') + "1";
  const std::string cutText =
      "BEGIN\r\n9\r\n" + longLine.substr(0, apb::MessageReader::kMaxLineBytes) + "\r\n";
  const std::string nulBody = "BEGIN\r\n6\r\n2006,1" + std::string(1, '\0') + ",1\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::pair<std::string, std::string>> answers;  // id, status
  };
  const Case cases[] = {
      {"id 0", BatchMessage(0, {{2000, 1, 1}}), {{"0", "2"}}},
      {"id 65536", BatchMessage(65536, {{2001, 1, 1}}), {{"0", "2"}}},
      {"id that does not convert", Frame({"BEGIN", "seven", "2002,1,1"}), {{"0", "2"}}},
      {"NUL in a record line, then a good message",
       nulBody + apb::CrcText(nulBody) + "\r\nEND\r\n" + BatchMessage(7, {{1, 1, 1}}),
       {{"6", "2"}, {"7", "0"}}},
      {"overlong record line",
       "BEGIN\r\n9\r\n" + longLine + "\r\n" + apb::CrcText(cutText) + "\r\nEND\r\n",
       {{"9", "2"}}},
  };
  ProtocolClient a, b;
  Join(a);
  Join(b);
  for (const auto& c : cases) {
    ASSERT_TRUE(a.Send(c.bytes));
    for (const auto& [id, status] : c.answers) ExpectAnswer(a, id, status, c.what);
  }
  EXPECT_TRUE(a.Silent(300)) << "a message was answered twice";
  ASSERT_TRUE(a.Send(BatchMessage(8, {{2, 2, 2}})));
  ExpectAnswer(a, "8", "0", "the last one");
  EXPECT_EQ(KeysReaching(b, 2), (std::set<int64_t>{1, 2})) << "a refused record was passed on";
  EXPECT_TRUE(b.Silent(300));
}

}  // namespace
