// Random and mutated input through every reading path of the protocol: whatever
// arrives, no crash, statuses in range, bounded buffers, and an accepted message
// always parses into valid records.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "FakeConnection.h"
#include "apb/APB_Common.h"
#include "apb/Protocol.h"
#include "platform/Tick.h"

namespace {

using apb::LineList;

// Draws all its input from one seeded engine, so a given build repeats the same run. Adding,
// removing or reordering a draw changes everything generated after it.
class Fuzzer {
 public:
  explicit Fuzzer(uint64_t seed) : rng_(seed) {}

  std::string ValidBatch() {
    LineList lines = {"BEGIN", std::to_string(Pick(0, 70000))};
    const int n = Pick(1, 20);
    for (int i = 0; i < n; ++i) {
      // Keys span only 1001 values, so batches often repeat keys that earlier ones carried. Marks
      // stop at 254, the highest the test accepts after parsing.
      lines.push_back(std::to_string(Pick(0, 1000)) + "," + std::to_string(Pick(0, 50)) + "," +
                      std::to_string(Pick(0, 254)));
    }
    apb::CloseMessage(lines);
    return apb::JoinLines(lines);
  }
  std::string ValidAnswer(int maxId) {
    // One draw in six is 4; the other five give status 0.
    LineList lines = {"ANSWER", std::to_string(Pick(0, maxId)), std::to_string(Pick(-1, 4) == 4 ? 4 : 0)};
    apb::CloseMessage(lines);
    return apb::JoinLines(lines);
  }
  std::string Garbage() {
    std::string s;
    const int n = Pick(0, 200);
    for (int i = 0; i < n; ++i) s.push_back(RandomByte());
    return s;
  }

  // One to four random edits.
  std::string Mutate(std::string s) {
    const int edits = Pick(1, 4);
    for (int e = 0; e < edits; ++e) {
      // An empty string gets position 0 because Pick(0, -1) would be an invalid range. Inserting
      // at 0 still works then, while the overwrite and erase cases check for empty themselves.
      const size_t at = s.empty() ? 0 : static_cast<size_t>(Pick(0, static_cast<int>(s.size()) - 1));
      switch (Pick(0, 6)) {
        case 0:
          if (!s.empty()) s[at] = RandomByte();
          break;
        case 1:
          s.insert(at, 1, RandomByte());
          break;
        case 2:
          if (!s.empty()) s.erase(at, static_cast<size_t>(Pick(1, 12)));
          break;
        case 3:
          // substr makes a copy first, so inserting it into the same string is sound. Both it and
          // erase clamp a count that runs past the end.
          s.insert(at, s.substr(at, static_cast<size_t>(Pick(1, 40))));
          break;
        case 4:
          s.resize(at);
          break;
        case 5:
          s += ValidBatch();
          break;
        default:
          // Runs longer than 1024 bytes of a byte other than CR or LF exceed the reader's line
          // limit and exercise its cutting.
          s.insert(at, std::string(static_cast<size_t>(Pick(1, 3000)), RandomByte()));
          break;
      }
    }
    return s;
  }

  std::string Next(int maxId) {
    // Draws 4 and 5 both reach the default, so a third of the texts are mutated batches.
    switch (Pick(0, 5)) {
      case 0:
        return ValidBatch();
      case 1:
        return ValidAnswer(maxId);
      case 2:
        return Garbage();
      case 3:
        return Mutate(ValidAnswer(maxId));
      default:
        return Mutate(ValidBatch());
    }
  }

  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

 private:
  char RandomByte() {
    static const char kInteresting[] = "\r\n\r\n,,,-$0x9 END BEGIN ANSWER";
    if (Pick(0, 3) == 0) return static_cast<char>(Pick(0, 255));
    // sizeof counts the terminating NUL: 29 characters give 30, and 30 - 2 = 28 is the last usable
    // index. Repeated characters in the literal are drawn more often.
    return kInteresting[Pick(0, static_cast<int>(sizeof kInteresting) - 2)];
  }
  std::mt19937_64 rng_;
};

// A sent message must be well formed: its checksum line matches, it ends with END.
void ExpectWellFormed(const LineList& lines) {
  // Must come before the iterator arithmetic below, which needs at least two lines. A fatal
  // assertion here leaves only this helper, not its caller.
  ASSERT_GE(lines.size(), 3u);
  ASSERT_EQ(lines.back(), "END");
  const LineList body(lines.begin(), lines.end() - 2);
  ASSERT_EQ(lines[lines.size() - 2], apb::CrcText(apb::JoinLines(body)));
}

TEST(ProtocolFuzzTest, RandomAndMutatedInputNeverBreaksTheRegisters) {
  platform::ManualTickSource ticks(1);
  platform::ScopedTickSource scoped(ticks);
  // The numbers are the client handles used below: 1 for whole texts, 2 for reassembled messages,
  // 3 for the client that takes batches. Declared before the registry, the connections outlive it.
  apbtest::FakeConnection direct(1), framed(2), passive(3);
  apb::TAPBClientsList registry;
  apb::TAPBInfoList passages;
  for (auto* c : {&direct, &framed, &passive}) registry.AddClient(c);
  // Kept across all rounds, so an unfinished message at the end of one text runs into the next.
  apb::MessageReader reader;
  Fuzzer fuzz(0x5EED);
  int accepted = 0;

  auto handle = [&](int clientHandle, const LineList& lines) {
    if (lines.empty()) return;
    if (lines[0] == "ANSWER") {
      registry.HandleAnswer(clientHandle, lines);
      return;
    }
    const int status = registry.Feed(clientHandle, lines);
    ASSERT_GE(status, -1);
    ASSERT_LE(status, 4);
    LineList out;
    if (registry.TakeAnswer(clientHandle, out)) {
      ExpectWellFormed(out);
      ASSERT_EQ(out.size(), 5u);
      ASSERT_EQ(out[2], std::to_string(status));
    }
    if (status != 0) return;
    ++accepted;
    LineList received;
    ASSERT_TRUE(registry.CopyReceived(clientHandle, received));
    // 5000 records plus the BEGIN and id lines, which are erased next because ParseRecords takes
    // record lines only.
    ASSERT_LE(received.size(), 5002u);
    received.erase(received.begin(), received.begin() + 2);
    apb::TAPBInfoList batch;
    ASSERT_TRUE(apb::ParseRecords(received, batch)) << "an accepted message always parses";
    batch.ForEach([](const apb::TAPBInfoItem& r) {
      ASSERT_GE(r.Key, 0);
      ASSERT_GE(r.Stamp, 0);
      ASSERT_LE(r.Mark, 254);
    });
    passages.MergeAndPrune(batch, true);
    // Feeds the passive client's queue, which TakeBatch(3, ...) reads below.
    registry.Broadcast(clientHandle, batch);
  };

  for (int i = 0; i < 5000; ++i) {
    const std::string text = fuzz.Next(8);
    // The chunk path: the whole text as one read, split on its own.
    LineList lines;
    apb::SplitLines(text, lines);
    handle(1, lines);
    // The framed path: the same bytes cut into random reads.
    std::vector<LineList> messages;
    for (size_t p = 0; p < text.size();) {
      const size_t n = static_cast<size_t>(fuzz.Pick(1, 64));
      reader.Append(std::string_view(text).substr(p, n), messages);
      // p may pass the end, as substr clamps the last piece: with 100 bytes, p = 64 and n = 64, it
      // takes 36 and the loop stops at 128.
      p += n;
    }
    ASSERT_LE(reader.BufferedBytes(),
              apb::MessageReader::kMaxLineBytes * (apb::MessageReader::kMaxMessageLines + 1));
    for (const LineList& m : messages) {
      ASSERT_LE(m.size(), apb::MessageReader::kMaxMessageLines);
      for (const std::string& l : m)
        ASSERT_LE(l.size(), apb::MessageReader::kMaxLineBytes + 1);  // + the mark of a cut
      handle(2, m);
    }
    // The passive client takes its batches and sometimes answers them.
    LineList out;
    if (registry.TakeBatch(3, out)) {
      ExpectWellFormed(out);
      // Up to 100 records plus BEGIN, the id, the checksum and END.
      ASSERT_LE(out.size(), 104u);
      // About a third of the batches go unanswered, leaving them to the sweep; a quarter of the
      // answers carry 4 instead of 0.
      if (fuzz.Pick(0, 2) > 0) {
        LineList answer = {"ANSWER", out[1], fuzz.Pick(0, 3) == 0 ? "4" : "0"};
        apb::CloseMessage(answer);
        registry.HandleAnswer(3, answer);
      }
    }
    // Averages 200 ms a round, so about 25 rounds cross the 5000 ms resend window.
    ticks.Advance(static_cast<uint32_t>(fuzz.Pick(0, 400)));
    registry.Sweep();
  }
  EXPECT_GT(accepted, 500) << "the corpus must reach the accepting path often";
  EXPECT_GT(passages.Count(), 0);
}

}  // namespace
