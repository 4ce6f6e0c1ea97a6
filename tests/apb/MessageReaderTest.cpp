#include "apb/MessageReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using apb::LineList;
using apb::MessageReader;
using Messages = std::vector<LineList>;

Messages Read(const std::vector<std::string>& reads, MessageReader& reader) {
  Messages out;
  for (const auto& r : reads) reader.Append(r, out);
  return out;
}

Messages Read(const std::vector<std::string>& reads) {
  MessageReader reader;
  return Read(reads, reader);
}

const std::string kBatch = "BEGIN\r\n7\r\n100045,734512,2\r\n100046,734515,1\r\n20367\r\nEND\r\n";
const LineList kBatchLines = {"BEGIN", "7", "100045,734512,2", "100046,734515,1", "20367", "END"};
const std::string kAnswer = "ANSWER\r\n1\r\n0\r\n8687\r\nEND\r\n";
const LineList kAnswerLines = {"ANSWER", "1", "0", "8687", "END"};

TEST(MessageReaderTest, WholeMessagesWhateverTheReads) {
  struct Case {
    const char* what;
    std::vector<std::string> reads;
    Messages expected;
    bool anySplit;  // the same messages come out however the bytes are cut into reads
  };
  const Case cases[] = {
      {"one message in one read", {kBatch}, {kBatchLines}, true},
      {"cut inside a line", {kBatch.substr(0, 17), kBatch.substr(17)}, {kBatchLines}, true},
      {"CR and LF in different reads",
       {"BEGIN\r", "\n7\r", "\n100045,734512,2\r\n100046,734515,1\r\n20367\r\nEND\r", "\n"},
       {kBatchLines},
       true},
      {"lone LF endings", {"BEGIN\n7\n100045,734512,2\n100046,734515,1\n20367\nEND\n"}, {kBatchLines}, true},
      {"lone CR endings", {"BEGIN\r7\r100045,734512,2\r100046,734515,1\r20367\rEND\r"}, {kBatchLines}, true},
      {"LF CR is two endings", {"BEGIN\n\r7\r\nEND\r\n"}, {{"BEGIN", "", "7", "END"}}, true},
      {"two messages in one read", {kBatch + kBatch}, {kBatchLines, kBatchLines}, true},
      {"answer and batch in one read", {kAnswer + kBatch}, {kAnswerLines, kBatchLines}, true},
      // A last line without its ending: "END" at the end of a read completes the
      // message; the CR and/or LF that start the next read are its ending.
      {"END without its ending completes the message", {"BEGIN\r\n7\r\nEND"}, {{"BEGIN", "7", "END"}}, false},
      {"its CR LF in the next read is no empty line",
       {"BEGIN\r\n7\r\nEND", "\r\n" + kBatch},
       {{"BEGIN", "7", "END"}, kBatchLines},
       true},
      {"its lone LF in the next read",
       {"BEGIN\r\n7\r\nEND", "\n" + kBatch},
       {{"BEGIN", "7", "END"}, kBatchLines},
       true},
      {"its CR and its LF in two more reads",
       {"BEGIN\r\n7\r\nEND", "\r", "\n" + kBatch},
       {{"BEGIN", "7", "END"}, kBatchLines},
       true},
      {"the next message right after it",
       {"BEGIN\r\n7\r\nEND", kBatch},
       {{"BEGIN", "7", "END"}, kBatchLines},
       false},
      {"a second ending is an empty line",
       {"BEGIN\r\n7\r\nEND", "\r\n\r\nEND\r\n"},
       {{"BEGIN", "7", "END"}, {"", "END"}},
       true},
      {"EN and D CR LF in two reads", {"BEGIN\r\n7\r\nEN", "D\r\n"}, {{"BEGIN", "7", "END"}}, true},
      {"an END that goes on is no END",
       {"BEGIN\r\n7\r\nENDX", "\r\nEND\r\n"},
       {{"BEGIN", "7", "ENDX", "END"}},
       false},
      {"stray bytes after END are dropped at the next BEGIN",
       {kBatch + "xy", "z\r\n\r\n" + kBatch},
       {kBatchLines, kBatchLines},
       true},
      {"a message abandoned for an ANSWER is dropped",
       {"BEGIN\r\n7\r\n1,1,1\r\n" + kAnswer},
       {kAnswerLines},
       true},
      {"a message abandoned for a BEGIN is dropped",
       {"BEGIN\r\n7\r\nBEGIN\r\n8\r\n" + kBatch},
       {kBatchLines},
       true},
      {"an empty line is a line", {"\r\nEND\r\n"}, {{"", "END"}}, true},
      {"END must match exactly", {"end\r\nEND \r\n END\r\nEND\r\n"}, {{"end", "END ", " END", "END"}}, false},
      // A NUL is a byte of its line (which no valid line holds); the rest of the read
      // is not lost.
      {"NUL stays in its line",
       {std::string("BEGIN\r\n7\r\n1,1\0,1\r\n2,2,2\r\nEND\r\n", 28)},
       {{"BEGIN", "7", std::string("1,1\0,1", 6), "2,2,2", "END"}},
       true},
      {"NUL as a line of its own",
       {std::string("AB\r\n\0\r\nEND\r\n", 11)},
       {{"AB", std::string(1, '\0'), "END"}},
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Read(c.reads), c.expected) << c.what;
    if (!c.anySplit) continue;
    std::string all;
    for (const auto& r : c.reads) all += r;
    std::vector<std::string> bytes;
    for (char ch : all) bytes.emplace_back(1, ch);
    EXPECT_EQ(Read(bytes), c.expected) << c.what << ", one byte per read";
    for (size_t cut = 1; cut < all.size(); ++cut) {
      ASSERT_EQ(Read({all.substr(0, cut), all.substr(cut)}), c.expected) << c.what << ", cut at " << cut;
    }
  }
}

TEST(MessageReaderTest, AnEndlessLineIsCutAt1KiBAndMarked) {
  MessageReader reader;
  Messages out;
  const std::string chunk(4096, 'a');
  for (int i = 0; i < 256; ++i) {  // 1 MiB without an ending
    reader.Append(chunk, out);
    ASSERT_LE(reader.BufferedBytes(), MessageReader::kMaxLineBytes);
  }
  reader.Append("bbb\r\nEND\r\n", out);
  ASSERT_EQ(out.size(), 1u);
  // Kept as its first 1 KiB and a NUL: never shortened into a line that could be valid.
  EXPECT_EQ(out[0], (LineList{std::string(MessageReader::kMaxLineBytes, 'a') + '\0', "END"}));
  EXPECT_EQ(reader.BufferedBytes(), 0u);

  // Exactly 1 KiB is kept whole; the next line is not affected by the cut.
  out.clear();
  reader.Append(std::string(1024, 'c') + "\r" + std::string(1025, 'd') + "\nx\r\nEND\r\n", out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], (LineList{std::string(1024, 'c'), std::string(1024, 'd') + '\0', "x", "END"}));
}

TEST(MessageReaderTest, AMessageWithoutEndIsYieldedAt5004Lines) {
  MessageReader reader;
  Messages out;
  std::string text = "BEGIN\r\n1\r\n";
  for (int i = 0; i < 5010; ++i) text += std::to_string(i) + ",1,1\r\n";
  reader.Append(text, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size(), MessageReader::kMaxMessageLines);
  EXPECT_EQ(out[0][0], "BEGIN");
  // The lines after the cut form the start of the next message.
  reader.Append("END\r\n", out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].size(), 5012u - 5004u + 1u);
  EXPECT_EQ(out[1][0], "5002,1,1");
}

// The byte bound cuts only messages that no valid client sends: the largest valid
// message passes whole, one of blank-padded lines is yielded at the bound.
TEST(MessageReaderTest, AMessageIsYieldedAtItsByteBoundOnlyWhenPadded) {
  MessageReader reader;
  Messages out;
  std::string largest = "BEGIN\r\n65535\r\n";
  for (int i = 0; i < 5000; ++i) largest += std::to_string(9223372036854770000LL + i) + ",2147483647,254\r\n";
  largest += "12345\r\nEND\r\n";
  reader.Append(largest, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size(), 5004u);
  EXPECT_EQ(out[0].back(), "END");

  out.clear();
  const std::string padded = std::string(1000, ' ') + "1,1,1\r\n";
  std::string text = "BEGIN\r\n1\r\n";
  for (int i = 0; i < 300; ++i) text += padded;
  reader.Append(text, out);
  ASSERT_EQ(out.size(), 1u);
  size_t bytes = 0;
  for (const auto& l : out[0]) bytes += l.size();
  EXPECT_GE(bytes, MessageReader::kMaxMessageBytes);
  EXPECT_LT(bytes, MessageReader::kMaxMessageBytes + MessageReader::kMaxLineBytes);
  EXPECT_EQ(out[0][0], "BEGIN");
}

TEST(MessageReaderTest, MemoryStaysBoundedWhateverArrives) {
  // Many long lines and no END: at most one message's bytes of cut lines plus one line.
  MessageReader reader;
  Messages out;
  const std::string line = std::string(3000, 'z') + "\n";
  size_t peak = 0;
  for (int i = 0; i < 12000; ++i) {
    reader.Append(line, out);
    peak = std::max(peak, reader.BufferedBytes());
  }
  EXPECT_LE(peak, MessageReader::kMaxMessageBytes + MessageReader::kMaxLineBytes);
  constexpr size_t kLinesPerMessage = MessageReader::kMaxMessageBytes / MessageReader::kMaxLineBytes;
  EXPECT_EQ(out.size(), 12000 / kLinesPerMessage);
  for (const auto& m : out) EXPECT_EQ(m.size(), kLinesPerMessage);
  reader.Reset();
  EXPECT_EQ(reader.BufferedBytes(), 0u);
}

}  // namespace
