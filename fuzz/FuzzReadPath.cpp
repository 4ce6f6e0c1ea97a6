// Fuzz target: bytes from a client through the read path (TAPBClientsList::Receive:
// the client's message reader, Feed or HandleAnswer, the acknowledgements; then the
// merge into the passage register and the broadcast, as the read handler does them)
// with a second client that acknowledges what it gets. Checks every message the server
// sends, the register against a model of the merge rule, and that every accepted
// change reaches the other client.
//
// Input: the first byte sets the size of the reads (0: all at once, else 1..255
// bytes per read); the rest is the byte stream of client A.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "FakeConnection.h"
#include "FuzzCheck.h"
#include "apb/ClientsList.h"
#include "apb/Crc.h"
#include "apb/InfoList.h"
#include "apb/MessageReader.h"
#include "apb/Protocol.h"
#include "platform/Log.h"
#include "platform/Tick.h"

namespace {

using apb::LineList;

struct Value {
  int32_t stamp;
  uint8_t mark;
  bool operator==(const Value&) const = default;
};

// A sent text must be whole messages: lines ended by CR LF, each message a checksum
// line over everything before it and "END" last. (The acknowledgements of one read
// may leave together in one text.)
std::vector<LineList> CheckedMessages(const std::string& text) {
  FUZZ_CHECK(text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0);
  LineList lines;
  apb::SplitLines(text, lines);
  FUZZ_CHECK(apb::JoinLines(lines) == text);  // no stray CR, LF or NUL inside a line
  std::vector<LineList> messages(1);
  for (const std::string& line : lines) {
    messages.back().push_back(line);
    if (line == "END") messages.emplace_back();
  }
  FUZZ_CHECK(messages.back().empty());
  messages.pop_back();
  for (const LineList& m : messages) {
    FUZZ_CHECK(m.size() >= 3);
    const LineList body(m.begin(), m.end() - 2);
    FUZZ_CHECK(apb::CrcText(apb::JoinLines(body)) == m[m.size() - 2]);
  }
  return messages;
}

LineList CheckedMessage(const std::string& text) {
  std::vector<LineList> messages = CheckedMessages(text);
  FUZZ_CHECK(messages.size() == 1);
  return messages.front();
}

class Harness {
 public:
  Harness() : a_(5), b_(7) {
    a_.onWrite = [this](apbtest::FakeConnection& c) { Write(c); };
    b_.onWrite = [this](apbtest::FakeConnection& c) { Write(c); };
    FUZZ_CHECK(clients_.AddClient(&a_));
    FUZZ_CHECK(clients_.AddClient(&b_));
    // B reports two records first, so A has a batch outstanding (id 1) to answer.
    LineList batch = {"BEGIN", "3", "100045,734512,2", "100046,734515,1"};
    apb::CloseMessage(batch);
    Receive(b_, shadowB_, apb::JoinLines(batch));
    Pass();
  }

  void Read(std::string_view bytes) {
    Receive(a_, shadowA_, bytes);
    FUZZ_CHECK(clients_.ReceivedBytesHeld(a_.SocketHandle()) <=
               apb::MessageReader::kMaxMessageBytes + apb::MessageReader::kMaxLineBytes);
    ticks_.Advance(700);  // about a tick per read: resends come due
    Pass();
  }

  // Runs passes until B has everything: what A changed must reach B as it stands now.
  void Finish() {
    for (int i = 0; i < 400 && (Pending() || i < 2); ++i) {
      ticks_.Advance(6000);
      Pass();
    }
    for (const auto& [key, v] : model_) {
      if (fromA_.count(key) == 0) continue;
      const auto it = atB_.find(key);
      FUZZ_CHECK(it != atB_.end() && it->second == v);
    }
    int held = 0;
    register_.ForEach([&](const apb::TAPBInfoItem& r) {
      ++held;
      const auto it = model_.find(r.Key);
      FUZZ_CHECK(it != model_.end() && it->second == (Value{r.Stamp, r.Mark}));
    });
    FUZZ_CHECK(held == static_cast<int>(model_.size()));
  }

 private:
  bool Pending() { return !b_.sent.empty() || lastPassSentToB_; }

  // The supervision tick's client pass and resend sweep.
  void Pass() {
    clients_.Sweep();
    a_.Write();
    lastPassSentToB_ = !b_.sent.empty();
    b_.Write();
    lastPassSentToB_ = lastPassSentToB_ || !b_.sent.empty();
    for (const std::string& text : a_.TakeSent()) {
      for (const LineList& m : CheckedMessages(text)) {
        if (m[0] != "ANSWER") continue;
        FUZZ_CHECK(m.size() == 5);
        int32_t status = 0;
        FUZZ_CHECK(apb::StrToInt32(m[2], status) && status >= -1 && status <= 4);
      }
    }
    ReceiveAtB();
  }

  // B takes every batch and acknowledges it at once.
  void ReceiveAtB() {
    for (const std::string& text : b_.TakeSent()) {
      const LineList m = CheckedMessage(text);
      if (m[0] != "BEGIN") continue;
      FUZZ_CHECK(m.size() >= 5 && m.size() <= 4 + static_cast<size_t>(apb::kMaxBatchRecords));
      for (size_t i = 2; i + 2 < m.size(); ++i) {
        std::string_view k, s, mk;
        FUZZ_CHECK(apb::SplitRecordLine(m[i], k, s, mk));
        int64_t key = 0;
        int32_t stamp = 0;
        int32_t mark = 0;
        FUZZ_CHECK(apb::StrToInt64(k, key) && apb::StrToInt32(s, stamp) && apb::StrToInt32(mk, mark));
        FUZZ_CHECK(mark >= 0 && mark <= 255);
        atB_[key] = Value{stamp, static_cast<uint8_t>(mark)};
      }
      LineList answer = {"ANSWER", m[1], "0"};
      apb::CloseMessage(answer);
      clients_.HandleAnswer(b_.SocketHandle(), answer);
    }
  }

  void Write(apbtest::FakeConnection& c, std::string_view answer = {}) { clients_.WriteDue(c, answer); }

  // A second reader and item fed the same bytes: the record lines of every batch
  // message the session should accept, in order.
  struct Shadow {
    apb::TAPBClientItem item{nullptr};
    std::vector<LineList> Accepted(std::string_view bytes) {
      std::vector<LineList> messages;
      item.Reader.Append(bytes, messages);
      std::vector<LineList> accepted;
      for (const LineList& m : messages) {
        if (m.empty() || m[0] == "ANSWER") continue;
        if (apb::Feed(item, m) == apb::kStatusAccepted && item.Buffer.size() >= 2 &&
            item.Buffer[0] == "BEGIN") {
          accepted.emplace_back(item.Buffer.begin() + 2, item.Buffer.end());
        }
      }
      return accepted;
    }
  };

  // The real read path, then answer, merge and broadcast as the read handler does;
  // each merged batch is checked against the model.
  void Receive(apbtest::FakeConnection& c, Shadow& shadow, std::string_view bytes) {
    const std::vector<LineList> expected = shadow.Accepted(bytes);
    const apb::ReadOutcome read = clients_.Receive(c.SocketHandle(), bytes);
    FUZZ_CHECK(read.batches.size() == expected.size());
    FUZZ_CHECK(read.replyOwed || (read.firstAnswer.empty() && read.moreAnswers.empty()));
    if (read.replyOwed) Write(c, read.firstAnswer);
    if (!read.moreAnswers.empty()) c.SendText(read.moreAnswers);
    for (size_t i = 0; i < read.batches.size(); ++i) {
      apb::TAPBInfoList& batch = *read.batches[i];
      register_.MergeAndPrune(batch, true);
      clients_.Broadcast(c.SocketHandle(), batch);
      Merged(c, expected[i], batch);
    }
  }

  // The model: one record per key in the message (greater stamp, earlier on equal
  // stamps), then a record is accepted when its key is new or its stamp later; the
  // batch the read path merged holds exactly those.
  void Merged(apbtest::FakeConnection& c, const LineList& recordLines, const apb::TAPBInfoList& batch) {
    std::map<int64_t, Value> message;
    for (const std::string& line : recordLines) {
      FUZZ_CHECK(apb::CheckRecordLine(line));  // Feed checked every line
      std::string_view k, s, m;
      FUZZ_CHECK(apb::SplitRecordLine(line, k, s, m));
      int64_t key = 0;
      int32_t stamp = 0;
      int32_t mark = 0;
      FUZZ_CHECK(apb::StrToInt64(k, key) && apb::StrToInt32(s, stamp) && apb::StrToInt32(m, mark));
      const Value v{stamp, static_cast<uint8_t>(mark & 0xFF)};
      auto [it, added] = message.emplace(key, v);
      if (!added && stamp > it->second.stamp) it->second = v;
    }
    std::map<int64_t, Value> accepted;
    for (const auto& [key, v] : message) {
      const auto it = model_.find(key);
      if (it == model_.end() || v.stamp > it->second.stamp) accepted.emplace(key, v);
    }
    int kept = 0;
    batch.ForEach([&](const apb::TAPBInfoItem& r) {
      ++kept;
      const auto it = accepted.find(r.Key);
      FUZZ_CHECK(it != accepted.end() && it->second == (Value{r.Stamp, r.Mark}));
    });
    FUZZ_CHECK(kept == static_cast<int>(accepted.size()));
    for (const auto& [key, v] : accepted) {
      model_[key] = v;
      if (&c == &a_) fromA_.insert(key);
    }
  }

  platform::ManualTickSource ticks_{0xFFFFF000u};  // wraps during the run
  platform::ScopedTickSource useTicks_{ticks_};
  apb::TAPBClientsList clients_;
  apb::TAPBInfoList register_;
  apbtest::FakeConnection a_;
  apbtest::FakeConnection b_;
  Shadow shadowA_;
  Shadow shadowB_;
  std::map<int64_t, Value> model_;
  std::set<int64_t> fromA_;
  std::map<int64_t, Value> atB_;
  bool lastPassSentToB_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = data[0] == 0 ? size : data[0];
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  Harness h;
  for (size_t pos = 0; pos < stream.size(); pos += step) h.Read(stream.substr(pos, step));
  h.Finish();
  return 0;
}
