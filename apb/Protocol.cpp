// The message procedures of the client protocol and the integer conversion of
// received fields.
#include "apb/Protocol.h"

#include <cstdio>
#include <limits>
#include <type_traits>

#include "apb/ClientsList.h"
#include "apb/Crc.h"
#include "apb/InfoList.h"
#include "apb/MessageReader.h"
#include "platform/Clock.h"

namespace apb {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <class T>
bool ParseInteger(std::string_view s, T& value) {
  using U = std::make_unsigned_t<T>;
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  bool hex = false;
  if (i < s.size() && s[i] == '$') {
    hex = true;
    ++i;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  if (i == s.size()) return false;  // no digit
  U v = 0;
  if (hex) {
    // The whole unsigned width, taken as two's complement.
    for (; i < s.size(); ++i) {
      const int d = HexDigit(s[i]);
      if (d < 0 || v > (std::numeric_limits<U>::max() >> 4)) return false;
      v = static_cast<U>(v * 16u + static_cast<U>(d));
    }
  } else {
    const U limit = negative ? static_cast<U>(static_cast<U>(std::numeric_limits<T>::max()) + 1u)
                             : static_cast<U>(std::numeric_limits<T>::max());
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      const U d = static_cast<U>(s[i] - '0');
      if (v > (limit - d) / 10u) return false;
      v = static_cast<U>(v * 10u + d);
    }
  }
  value = static_cast<T>(negative ? static_cast<U>(U{0} - v) : v);
  return true;
}

std::string Decimal(int64_t v) { return std::to_string(v); }

size_t TextBytes(LineList::const_iterator first, LineList::const_iterator last) {
  size_t n = 0;
  for (; first != last; ++first) n += first->size();
  return n;
}

bool HasInvalidLine(std::string_view line) {
  return line.find(MessageReader::kInvalidLineMark) != std::string_view::npos;
}

bool HasInvalidLine(const LineList& lines) {
  for (const std::string& line : lines) {
    if (HasInvalidLine(line)) return true;
  }
  return false;
}

}  // namespace

bool StrToInt64(std::string_view text, int64_t& value) { return ParseInteger(text, value); }
bool StrToInt32(std::string_view text, int32_t& value) { return ParseInteger(text, value); }

bool SplitRecordLine(std::string_view line, std::string_view& key, std::string_view& stamp,
                     std::string_view& mark) {
  const size_t first = line.find(',');
  if (first == std::string_view::npos) return false;
  const size_t second = line.find(',', first + 1);
  if (second == std::string_view::npos) return false;
  key = line.substr(0, first);
  stamp = line.substr(first + 1, second - first - 1);
  mark = line.substr(second + 1);
  return true;
}

bool CheckRecordLine(std::string_view line) {
  std::string_view keyText, stampText, markText;
  if (!SplitRecordLine(line, keyText, stampText, markText)) return false;
  int64_t key = 0;
  int32_t stamp = 0;
  int32_t mark = 0;
  return StrToInt64(keyText, key) && key >= 0 && StrToInt32(stampText, stamp) && stamp >= 0 &&
         StrToInt32(markText, mark) && mark >= 0 && mark <= 254;
}

bool ParseRecords(const LineList& lines, TAPBInfoList& batch) {
  for (const std::string& line : lines) {
    std::string_view keyText, stampText, markText;
    if (!SplitRecordLine(line, keyText, stampText, markText)) return false;
    TAPBInfoItem r;
    int32_t mark = 0;
    if (!StrToInt64(keyText, r.Key) || !StrToInt32(stampText, r.Stamp) || !StrToInt32(markText, mark)) return false;
    r.Mark = static_cast<uint8_t>(mark & 0xFF);
    // False for a key already in the batch too; only a missing record is a failure.
    if (!batch.AddOrUpdate(r, false) && batch.FindKey(r.Key) == nullptr) return false;
  }
  return true;
}

bool TakeReceivedRecords(const TAPBClientItem& item, TAPBInfoList& batch) {
  const LineList& lines = item.Buffer;
  if (lines.size() < 2 || lines[0] != "BEGIN") return false;
  return ParseRecords(LineList(lines.begin() + 2, lines.end()), batch);
}

std::string RecordLine(const TAPBInfoItem& item) {
  std::string line = KeyToText(item.Key);
  line += ',';
  line += Decimal(item.Stamp);
  line += ',';
  line += Decimal(item.Mark);
  return line;
}

void CloseMessage(LineList& out) {
  out.push_back(CrcText(JoinLines(out)));
  out.emplace_back("END");
}

int32_t Feed(TAPBClientItem& item, const LineList& lines) {
  try {
    item.Status = kStatusIncomplete;
    if (lines.empty()) return item.Status;
    int header = 0;
    if (lines[0] == "BEGIN") {
      // Every batch message is acknowledged once, whatever is wrong with it; the
      // answer names its id as far as it converts (0 when it does not).
      item.AnswerOwed = true;
      item.AnswerId = 0;
      item.Buffer.clear();
      int32_t id = 0;
      if (lines.size() < 2 || !StrToInt32(lines[1], id)) {
        item.Receiving = false;  // nothing may complete a message without an id
        return item.Status = kStatusMalformed;
      }
      item.AnswerId = static_cast<uint16_t>(static_cast<uint32_t>(id) & 0xFFFFu);
      if (item.AnswerId == 0) {
        // Acknowledgements name the low 16 bits of the id, and 0 names no batch: a
        // batch that cannot be acknowledged is never taken, or its sender would
        // send it again for ever while the other clients already have it.
        item.Receiving = false;
        return item.Status = kStatusMalformed;
      }
      item.Receiving = true;
      header = 2;
    } else if (!item.Receiving) {
      return item.Status = kStatusMalformed;  // continues no message
    }
    // The checksum line and "END" are not stored.
    const bool complete = lines.back() == "END";
    const long stored = static_cast<long>(lines.size()) - (complete ? 2 : 0);
    if (header >= stored) return item.Status = kStatusMalformed;  // no line besides header/trailer
    if (static_cast<long>(item.Buffer.size()) + stored - header > kMaxStoredLines ||
        TextBytes(item.Buffer.begin(), item.Buffer.end()) + TextBytes(lines.begin() + header, lines.begin() + stored) >
            kMaxStoredBytes) {
      item.Receiving = false;
      item.Buffer.clear();
      return item.Status = kStatusTooLong;
    }
    item.Buffer.insert(item.Buffer.end(), lines.begin(), lines.begin() + stored);
    if (!complete) return item.Status;
    // A line the reader marked as one that cannot be valid (a NUL received in it, or
    // cut where it grew too long) spoils the message whatever its checksum says.
    if (HasInvalidLine(item.Buffer) || HasInvalidLine(lines[lines.size() - 2])) return item.Status = kStatusMalformed;
    if (CrcText(JoinLines(item.Buffer)) != lines[lines.size() - 2]) return item.Status = kStatusBadChecksum;
    for (size_t i = 2; i < item.Buffer.size(); ++i) {
      if (!CheckRecordLine(item.Buffer[i])) return item.Status = kStatusMalformed;
    }
    return item.Status = kStatusAccepted;
  } catch (...) {
    return item.Status = kStatusFailure;
  }
}

void HandleAnswer(TAPBClientItem& item, const LineList& lines) {
  try {
    if (lines.size() != 5 || lines[0] != "ANSWER" || lines[4] != "END") return;
    const LineList head(lines.begin(), lines.begin() + 3);
    if (CrcText(JoinLines(head)) != lines[3]) return;
    int32_t id = 0;
    int32_t result = 0;
    if (!StrToInt32(lines[1], id) || !StrToInt32(lines[2], result)) return;
    const auto batchId = static_cast<uint16_t>(static_cast<uint32_t>(id) & 0xFFFFu);
    // No batch is ever sent under id 0, and SendId 0 marks the unsent records: an
    // answer naming it would otherwise delete records never delivered.
    if (batchId == 0 || !item.Queue) return;
    if (result == 0) {
      // Records still pending are folded first: folded after the removal, a later
      // record of an acknowledged key would come back where the merge at once left
      // it taken. Nothing is removed when that fails; the batch is sent again.
      if (item.Queue->OutstandingCount() > 0 && !item.Pending.FoldAll(*item.Queue)) return;
      item.Queue->RemoveAcknowledged(batchId, false);
    } else {
      item.Queue->ReleaseOutstanding(batchId, false);
    }
  } catch (...) {
  }
}

bool BuildBatch(TAPBClientItem& item, LineList& out) {
  try {
    if (!item.Queue) return false;
    TAPBInfoList batch;
    uint32_t id = 0;
    if (!item.Pending.FoldForSelect(*item.Queue, kMaxBatchRecords)) return false;
    if (!item.Queue->SelectUnsent(kMaxBatchRecords, id, batch, false) || batch.Count() == 0) return false;
    out.emplace_back("BEGIN");
    out.push_back(Decimal(id));
    batch.ForEach([&out](const TAPBInfoItem& r) { out.push_back(RecordLine(r)); });
    CloseMessage(out);
    return true;
  } catch (...) {
    return false;
  }
}

bool IsFullBatch(const LineList& batchMessage) {
  // "BEGIN", the id, the records, the checksum line and "END".
  return batchMessage.size() >= static_cast<size_t>(kMaxBatchRecords) + 4;
}

bool BuildAnswer(TAPBClientItem& item, LineList& out) {
  if (!item.AnswerOwed) return false;
  bool built = false;
  try {
    out.emplace_back("ANSWER");
    out.push_back(Decimal(item.AnswerId));
    out.push_back(Decimal(item.Status));
    CloseMessage(out);
    built = true;
  } catch (...) {
  }
  item.AnswerOwed = false;
  item.AnswerId = 0;
  return built;
}

bool BuildTimeMessage(bool due, bool set, LineList& out) {
  if (!due) return false;
  try {
    out.emplace_back(set ? "TIMESET" : "TIME");
    const platform::LocalDateTime t = platform::LocalNow();
    char text[96];
    std::snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d:%02d", t.day, t.month, t.year, t.hour, t.minute,
                  t.second);
    out.emplace_back(text);
    CloseMessage(out);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace apb
