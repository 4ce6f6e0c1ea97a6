/*
 * Tests the message handling of one client item through free functions, on items built without a
 * connection. Feed gathers chunks of lines into a message and leaves a status and possibly an
 * answer owed, which BuildAnswer then turns into lines once. In the other direction BuildBatch
 * takes unsent records from the item's queue under a new send id, and HandleAnswer uses the peer's
 * reply to that id to drop the records or make them unsent again. Both directions share the
 * closing checksum line and END, and ids count by their low 16 bits.
 */
#include "apb/ClientItem.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "apb/Crc.h"
#include "apb/Protocol.h"
#include "platform/Tick.h"

namespace {

using apb::LineList;
using apb::TAPBClientItem;

// Appends the checksum line over `lines` and "END".
LineList Closed(LineList lines) {
  // The parameter is a copy, so closing it leaves the caller's lines open for use in other cases.
  apb::CloseMessage(lines);
  return lines;
}

// Record lines "k,1,1" for k = first .. first+n-1.
LineList RecordLines(int n, int first = 1) {
  LineList lines;
  for (int i = 0; i < n; ++i) lines.push_back(std::to_string(first + i) + ",1,1");
  return lines;
}

LineList Concat(LineList a, const LineList& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each case feeds its chunks to one item and compares the status after every chunk: -1 is not
// complete, 0 accepted, 2 malformed, 3 too large, 4 checksum mismatch. The answer id is compared
// only after the last chunk.
TEST(ClientItemTest, FeedStatus) {
  // Closed puts the checksum at index 4, after BEGIN, the id and two records; the split cases
  // reuse valid[4] so that their chunks add up to this same message.
  const LineList valid = Closed({"BEGIN", "7", "100045,734512,2", "100046,734515,1"});
  const LineList validCrc = {valid[4]};
  // Chunks and statuses run in parallel, so a case needs one status for each chunk.
  struct Case {
    const char* what;
    std::vector<LineList> chunks;
    std::vector<int> statuses;  // after each chunk
    int answerId;               // the id an acknowledgement owed names; kNone: none owed
  };
  // Must differ from 0, which is a real answer id: it is what a refused id is answered with.
  constexpr int kNone = -1;
  // A message is complete only when END is the chunk's last line. An empty line after END
  // therefore leaves the status at -1, while two messages in one chunk do end in END, are checked
  // as one and fail with 4.
  std::vector<Case> cases = {
      {"the exchange's first message", {valid}, {0}, 7},
      {"no record lines", {Closed({"BEGIN", "7"})}, {2}, 7},
      {"bare BEGIN", {{"BEGIN"}}, {2}, 0},
      {"id not a number: refused, answered as 0", {Closed({"BEGIN", "x", "1,1,1"})}, {2}, 0},
      {"id out of range", {Closed({"BEGIN", "2147483648", "1,1,1"})}, {2}, 0},
      {"chunk that continues no message", {Closed({"1,1,1"})}, {2}, kNone},
      {"mark 255", {Closed({"BEGIN", "7", "1,1,255"})}, {2}, 7},
      {"negative key", {Closed({"BEGIN", "7", "-1,1,1"})}, {2}, 7},
      {"checksum mismatch", {{"BEGIN", "7", "100045,734512,2", "100046,734515,1", "20368", "END"}}, {4}, 7},
      {"checksum with a leading zero",
       {{"BEGIN", "7", "100045,734512,2", "100046,734515,1", "020367", "END"}},
       {4},
       7},
      {"checksum with a blank",
       {{"BEGIN", "7", "100045,734512,2", "100046,734515,1", " 20367", "END"}},
       {4},
       7},
      {"5000 record lines in one chunk", {Closed(Concat({"BEGIN", "9"}, RecordLines(5000)))}, {0}, 9},
      {"5001 record lines in one chunk", {Closed(Concat({"BEGIN", "9"}, RecordLines(5001)))}, {3}, 9},
      {"two chunks", {{"BEGIN", "7", "100045,734512,2"}, {"100046,734515,1", valid[4], "END"}}, {-1, 0}, 7},
      // The refused header chunk still opened the message: the rest fails its checksum.
      {"first chunk only header",
       {{"BEGIN", "7"}, {"100045,734512,2", "100046,734515,1", valid[4], "END"}},
       {2, 4},
       7},
      {"last chunk only trailer",
       {{"BEGIN", "7", "100045,734512,2", "100046,734515,1"}, {valid[4], "END"}},
       {-1, 2},
       7},
      {"a line cut between chunks",
       {{"BEGIN", "7", "100045,734512,2", "1000"}, {"46,734515,1", valid[4], "END"}},
       {-1, 4},
       7},
      {"two messages in one chunk", {Concat(valid, valid)}, {4}, 7},
      {"an empty line after END", {Concat(valid, {""})}, {-1}, 7},
      {"stray chunk after a complete message", {valid, {"x"}}, {0, -1}, 7},
      {"stray chunk with END after a complete message", {valid, {"x", "1", "END"}}, {0, 4}, 7},
      {"a new BEGIN starts over", {{"BEGIN", "3", "1,1,1"}, valid}, {-1, 0}, 7},
      {"id 65537 is answered as 1", {Closed({"BEGIN", "65537", "1,1,1"})}, {0}, 1},
      // An id whose low 16 bits are 0 cannot be acknowledged: refused (answered as 0).
      {"id 0 is refused", {Closed({"BEGIN", "0", "1,1,1"})}, {2}, 0},
      {"id 65536 is refused", {Closed({"BEGIN", "65536", "1,1,1"})}, {2}, 0},
      {"id $10000 is refused", {Closed({"BEGIN", "$10000", "1,1,1"})}, {2}, 0},
      {"id 0 over two chunks: nothing of it is kept",
       {{"BEGIN", "0", "1,1,1"}, Closed({"2,2,2"})},
       {2, 2},
       0},
      // A NUL marks a line that cannot be valid (received in it, or where the reader
      // cut an overlong line): status 2 whatever the checksum says.
      {"NUL in a record line", {Closed({"BEGIN", "7", std::string("1,1\0,1", 6), "2,2,2"})}, {2}, 7},
      {"cut line, checksum over the cut text",
       {Concat({"BEGIN", "7", "1,1," + std::string(1018, '0') + '\0'},
               {apb::CrcText("BEGIN\r\n7\r\n1,1," + std::string(1018, '0') + "\r\n"), "END"})},
       {2},
       7},
      {"NUL in the checksum line",
       {{"BEGIN", "7", "1,1,1", apb::CrcText("BEGIN\r\n7\r\n1,1,1\r\n") + '\0', "END"}},
       {2},
       7},
      {"hexadecimal id", {Closed({"BEGIN", "$10", "1,1,1"})}, {0}, 16},
      {"empty chunk", {{}}, {-1}, kNone},
  };
  // Spread over chunks a message may store 5000 lines, its header included.
  LineList first = Concat({"BEGIN", "9"}, RecordLines(2498));
  // Keys 3000 to 5499, clear of the first chunk's 1 to 2498. With BEGIN and the id the two chunks
  // store 2500 + 2500 = 5000 lines, exactly the limit.
  LineList second = RecordLines(2500, 3000);
  LineList whole = Concat(first, second);
  // The checksum has to cover both chunks, so it is computed over the joined lines and then picked
  // out as the last line but one.
  apb::CloseMessage(whole);
  cases.push_back({"4998 record lines over two chunks",
                   {first, Concat(second, {whole[whole.size() - 2], "END"})},
                   {-1, 0},
                   9});
  second.push_back("9999,1,1");
  // One record more makes 5001 stored lines. The checksum "1" is a dummy: the size is refused
  // first, so the status is 3 and not 4.
  cases.push_back({"4999 record lines over two chunks", {first, Concat(second, {"1", "END"})}, {-1, 3}, 9});
  // Stored text is bounded in bytes too: only lines padded with blanks reach the bound.
  LineList longest = {"BEGIN", "9"};
  // A 19-digit key, the largest 32-bit stamp and mark 254 (255 is refused) make 34 characters, so
  // 5000 such lines are about 170,000 characters and still fit the byte bound.
  for (int i = 0; i < 5000; ++i)
    longest.push_back(std::to_string(9223372036854770000LL + i) + ",2147483647,254");
  cases.push_back({"5000 record lines of the longest form", {Closed(longest)}, {0}, 9});
  LineList padded = {"BEGIN", "9"};
  const std::string blanks(1000, ' ');
  for (int i = 0; i < 300; ++i) padded.push_back(blanks + std::to_string(i) + ",1,1");
  // Only 300 records, far below the line limit, but about 302,000 characters: the byte bound alone
  // gives the 3.
  cases.push_back({"300 record lines padded to 1 KiB", {Closed(padded)}, {3}, 9});
  LineList paddedFirst(padded.begin(), padded.begin() + 200);
  LineList paddedRest(padded.begin() + 200, padded.end());
  // The first chunk, about 199,000 characters, is still taken; the second crosses the bound. Its
  // checksum covers only its own lines, yet the status is 3, since size is judged before the
  // checksum.
  cases.push_back({"padded lines over two chunks", {paddedFirst, Closed(paddedRest)}, {-1, 3}, 9});

  for (const auto& c : cases) {
    TAPBClientItem item(nullptr);
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      EXPECT_EQ(apb::Feed(item, c.chunks[i]), c.statuses[i]) << c.what << ", chunk " << i;
      EXPECT_EQ(item.Status, c.statuses[i]) << c.what;
      // 5000 record lines with BEGIN and the id make 5002, the most a single chunk may leave
      // stored.
      EXPECT_LE(item.Buffer.size(), 5002u);
    }
    EXPECT_EQ(item.AnswerOwed ? item.AnswerId : kNone, c.answerId) << c.what;
  }
}

// An overflow closes the message and drops its lines, so a following chunk without BEGIN continues
// nothing and gets 2. A refused header chunk differs: it leaves the message open.
TEST(ClientItemTest, FeedAfterOverflowNeedsANewBegin) {
  TAPBClientItem item(nullptr);
  EXPECT_EQ(apb::Feed(item, Concat({"BEGIN", "9"}, RecordLines(5001))), 3);
  EXPECT_FALSE(item.Receiving);
  EXPECT_TRUE(item.Buffer.empty());
  EXPECT_EQ(apb::Feed(item, Closed({"1,1,1"})), 2);
}

TEST(ClientItemTest, ChecksumOfLongMessagesTakesTheLow16BitsOfTheLength) {
  // About 75,000 bytes of stored text: the checksum covers its first (length mod 65536) bytes.
  LineList body = {"BEGIN", "5"};
  for (int i = 0; i < 4000; ++i) body.push_back(std::to_string(1000000000000LL + i) + ",1,1");
  const std::string text = apb::JoinLines(body);
  ASSERT_GT(text.size(), 65536u);
  // The text is 7 + 3 + 4000 * 19 = 76,010 bytes with its line ends, and 76,010 mod 65536 is
  // 10,474, so only that many leading bytes are covered. The cut text is itself shorter than 65536
  // and is summed whole.
  const std::string truncated = apb::CrcText(text.substr(0, text.size() % 65536));
  TAPBClientItem item(nullptr);
  EXPECT_EQ(apb::Feed(item, Concat(body, {truncated, "END"})), 0);
  EXPECT_EQ(apb::CrcText(text), truncated);  // CrcText applies the same rule
}

// An answer can be built before the message is complete, and then carries -1. Building it uses it
// up: the id goes back to 0 and a second call returns false.
TEST(ClientItemTest, AnswerCarriesTheCurrentStatus) {
  struct Case {
    const char* what;
    LineList chunk;
    LineList answer;  // without checksum and END; empty: none owed
  };
  const Case cases[] = {
      {"accepted", Closed({"BEGIN", "7", "100045,734512,2", "100046,734515,1"}), {"ANSWER", "7", "0"}},
      {"incomplete", {"BEGIN", "8", "1,1,1"}, {"ANSWER", "8", "-1"}},
      {"refused", Closed({"BEGIN", "9"}), {"ANSWER", "9", "2"}},
      {"id that cannot be acknowledged", Closed({"BEGIN", "65536", "1,1,1"}), {"ANSWER", "0", "2"}},
      {"id that does not convert", Closed({"BEGIN", "7x", "1,1,1"}), {"ANSWER", "0", "2"}},
      {"nothing owed", Closed({"1,1,1"}), {}},
  };
  for (const auto& c : cases) {
    TAPBClientItem item(nullptr);
    apb::Feed(item, c.chunk);
    LineList out;
    EXPECT_EQ(apb::BuildAnswer(item, out), !c.answer.empty()) << c.what;
    EXPECT_EQ(out, c.answer.empty() ? LineList{} : Closed(c.answer)) << c.what;
    EXPECT_EQ(item.AnswerId, 0) << c.what;
    out.clear();
    EXPECT_FALSE(apb::BuildAnswer(item, out)) << "answered once";
  }
  TAPBClientItem item(nullptr);
  apb::Feed(item, Closed({"BEGIN", "7", "100045,734512,2", "100046,734515,1"}));
  LineList out;
  apb::BuildAnswer(item, out);
  // Pins the exact text: every line, END included, ends in CR LF.
  EXPECT_EQ(apb::JoinLines(out), "ANSWER\r\n7\r\n0\r\n18415\r\nEND\r\n");
}

class AnswerTest : public ::testing::Test {
 protected:
  // Keys 1..4 in the queue: 1 and 2 outstanding under id 1, 3 and 4 unsent.
  void SetUp() override {
    // Replacing the queue is what lets a test call SetUp again for a fresh start; the rest of
    // item_ is kept.
    item_.Queue = std::make_unique<apb::TAPBInfoList>();
    for (int k = 1; k <= 4; ++k) {
      apb::TAPBInfoItem r;
      r.Key = k;
      r.Stamp = k;
      item_.Queue->AddOrUpdate(r, false);
    }
    apb::TAPBInfoList sent;
    uint32_t id = 0;
    // Marks keys 1 and 2 with send id 1 in the queue itself; the copies in `sent` are not needed.
    item_.Queue->SelectUnsent(2, id, sent, false);
    ASSERT_EQ(id, 1u);
  }
  // One send id per record still queued, 0 meaning unsent, so a shorter result shows that records
  // were removed.
  std::vector<int> SendIds() const {
    std::vector<int> ids;
    item_.Queue->ForEach([&](const apb::TAPBInfoItem& r) { ids.push_back(r.SendId); });
    return ids;
  }
  platform::ManualTickSource ticks_{100};
  // Declared after ticks_ and so destroyed before it.
  platform::ScopedTickSource scoped_{ticks_};
  TAPBClientItem item_{nullptr};
};

TEST_F(AnswerTest, OnlyAWellFormedAnswerActs) {
  const std::vector<int> unchanged = {1, 1, 0, 0};
  struct Case {
    const char* what;
    LineList lines;
    std::vector<int> ids;
  };
  // A positive answer removes records 1 and 2, leaving {0, 0}; a negative one keeps all four as
  // unsent. Ids whose low 16 bits are 0 must be ignored, because 0 is also the mark of unsent
  // records: acting on it would remove 3 and 4 though they were never sent.
  const Case cases[] = {
      {"positive", Closed({"ANSWER", "1", "0"}), {0, 0}},
      {"negative", Closed({"ANSWER", "1", "4"}), {0, 0, 0, 0}},
      {"negative -1", Closed({"ANSWER", "1", "-1"}), {0, 0, 0, 0}},
      {"65537 is 1", Closed({"ANSWER", "65537", "0"}), {0, 0}},
      {"id 0: ignored, unsent records stay", Closed({"ANSWER", "0", "0"}), unchanged},
      {"id 65536: ignored", Closed({"ANSWER", "65536", "0"}), unchanged},
      {"id $10000: ignored", Closed({"ANSWER", "$10000", "0"}), unchanged},
      {"other id", Closed({"ANSWER", "2", "0"}), unchanged},
      {"bad checksum", {"ANSWER", "1", "0", "8688", "END"}, unchanged},
      {"checksum with leading zero",
       {"ANSWER", "1", "0", "0" + apb::CrcText("ANSWER\r\n1\r\n0\r\n"), "END"},
       unchanged},
      {"four lines", {"ANSWER", "1", "0", "END"}, unchanged},
      {"six lines", Concat(Closed({"ANSWER", "1", "0"}), {""}), unchanged},
      {"lower-case keyword", Closed({"answer", "1", "0"}), unchanged},
      {"no END", {"ANSWER", "1", "0", apb::CrcText("ANSWER\r\n1\r\n0\r\n"), "end"}, unchanged},
      {"id not a number", Closed({"ANSWER", "one", "0"}), unchanged},
      {"result not a number", Closed({"ANSWER", "1", "ok"}), unchanged},
      {"empty", {}, unchanged},
  };
  for (const auto& c : cases) {
    SetUp();  // a fresh queue per case
    apb::HandleAnswer(item_, c.lines);
    EXPECT_EQ(SendIds(), c.ids) << c.what;
    EXPECT_EQ(item_.Status, -1) << "an answer never changes the status";
    EXPECT_EQ(item_.AnswerId, 0);
  }
}

// A batch takes only unsent records, under the next id: 1 is in use, so keys 3 and 4 go out under
// 2.
TEST_F(AnswerTest, BatchMessagesCarryUpTo100RecordsInKeyTextOrder) {
  LineList out;
  ASSERT_TRUE(apb::BuildBatch(item_, out));
  EXPECT_EQ(out, Closed({"BEGIN", "2", "3,3,0", "4,4,0"}));
  out.clear();
  EXPECT_FALSE(apb::BuildBatch(item_, out)) << "nothing unsent";
  EXPECT_TRUE(out.empty());

  TAPBClientItem big(nullptr);
  for (int k = 0; k < 250; ++k) {
    apb::TAPBInfoItem r;
    r.Key = k;
    big.Queue->AddOrUpdate(r, false);
  }
  // Nothing is acknowledged between rounds, so 250 records leave as 100, 100 and 50 without
  // repeats, each batch with four lines around its records: BEGIN, id, checksum and END.
  for (int round = 1; round <= 3; ++round) {
    out.clear();
    ASSERT_TRUE(apb::BuildBatch(big, out));
    EXPECT_EQ(out[1], std::to_string(round));
    EXPECT_EQ(out.size(), (round < 3 ? 100u : 50u) + 4u);
    EXPECT_EQ(out[out.size() - 2], apb::CrcText(apb::JoinLines(LineList(out.begin(), out.end() - 2))));
  }
  TAPBClientItem noQueue(nullptr);
  // A new item comes with a queue, so it has to be removed to reach this case.
  noQueue.Queue.reset();
  EXPECT_FALSE(apb::BuildBatch(noQueue, out));
  apb::HandleAnswer(noQueue, Closed({"ANSWER", "1", "0"}));  // no queue: nothing happens
}

}  // namespace
