// A client's item and the protocol procedures that act on it.
#include "apb/ClientItem.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "apb/Crc.h"
#include "apb/Protocol.h"
#include "platform/Tick.h"

namespace apb {
namespace {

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

SharedBody MakeBody(const std::vector<const TAPBInfoItem*>& records) {
  SharedBody body;
  body.text.reserve(records.size() * 24);
  for (const TAPBInfoItem* r : records) AppendRecordLine(*r, body.text);
  body.crc = Crc16Transform::Of(body.text);
  return body;
}

// The record lines of segments sent whole as one batch, in key-text order, and their
// checksum transform: made by the first client sent them, kept on the first segment.
const SharedBody& BodyOf(const std::vector<const Segment*>& group) {
  const Segment& first = *group.front();
  if (group.size() == 1) {
    if (!first.body) {
      std::vector<const TAPBInfoItem*> records;
      records.reserve(first.records.size());
      for (const TAPBInfoItem& r : first.records) records.push_back(&r);
      first.body = std::make_unique<const SharedBody>(MakeBody(records));
    }
    return *first.body;
  }
  for (const Segment::GroupBody& g : first.groupBodies) {
    if (g.members == group) return *g.body;
  }
  // No two share a key: their records merged are the batch.
  std::vector<const TAPBInfoItem*> records;
  for (const Segment* s : group) {
    for (const TAPBInfoItem& r : s->records) records.push_back(&r);
  }
  std::sort(records.begin(), records.end(), [](const TAPBInfoItem* a, const TAPBInfoItem* b) {
    return KeyTextOrder(a->Key) < KeyTextOrder(b->Key);
  });
  auto body = std::make_unique<const SharedBody>(MakeBody(records));
  if (first.groupBodies.size() >= Segment::kMaxGroupBodies)
    first.groupBodies.erase(first.groupBodies.begin());
  first.groupBodies.push_back(Segment::GroupBody{group, std::move(body)});
  return *first.groupBodies.back().body;
}

}  // namespace

TAPBClientItem::TAPBClientItem(platform::ClientConnection* socket)
    : Socket(socket),
      Queue(new (std::nothrow) TAPBInfoList()),
      ConnectedAt(std::chrono::system_clock::now()),
      ConnectedTick(platform::GetTickCount()),
      LastActivityTick(ConnectedTick) {}

bool TakeReceivedRecords(const TAPBClientItem& item, TAPBInfoList& batch) {
  const LineList& lines = item.Buffer;
  if (lines.size() < 2 || lines[0] != "BEGIN") return false;
  return ParseRecords(LineList(lines.begin() + 2, lines.end()), batch);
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
        TextBytes(item.Buffer.begin(), item.Buffer.end()) +
                TextBytes(lines.begin() + header, lines.begin() + stored) >
            kMaxStoredBytes) {
      item.Receiving = false;
      item.Buffer.clear();
      return item.Status = kStatusTooLong;
    }
    item.Buffer.insert(item.Buffer.end(), lines.begin(), lines.begin() + stored);
    if (!complete) return item.Status;
    // A line the reader marked as one that cannot be valid (a NUL received in it, or
    // cut where it grew too long) spoils the message whatever its checksum says.
    if (HasInvalidLine(item.Buffer) || HasInvalidLine(lines[lines.size() - 2]))
      return item.Status = kStatusMalformed;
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
      // Segments sent whole leave at once while nothing else is pending (the queue
      // then holds nothing of its own).
      if (item.Pending.HasSent() && item.Pending.AcknowledgeSent(batchId)) return;
      // Records still pending are folded first: folded after the removal, a later
      // record of an acknowledged key would come back where the merge at once left
      // it taken. Nothing is removed when that fails; the batch is sent again.
      if ((item.Queue->OutstandingCount() > 0 || item.Pending.HasSent()) &&
          !item.Pending.FoldAll(*item.Queue))
        return;
      item.Queue->RemoveAcknowledged(batchId, false);
    } else {
      if (item.Pending.SentUnder(batchId) && !item.Pending.Materialise(*item.Queue)) return;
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

bool BuildBatchText(TAPBClientItem& item, std::string& text, bool& full) {
  try {
    if (!item.Queue) return false;
    if (!item.Pending.FoldForSelect(*item.Queue, kMaxBatchRecords)) return false;
    if (item.Queue->UnsentCount() == 0) return false;
    // The id SelectUnsent hands out next, written before the records it picks.
    const uint16_t last = item.Queue->NextId();
    const uint16_t next = last < TAPBInfoList::kMaxBatchId ? static_cast<uint16_t>(last + 1) : uint16_t{1};
    text.clear();
    text.reserve(static_cast<size_t>(kMaxBatchRecords) * 24 + 32);
    text += "BEGIN\r\n";
    text += Decimal(next);
    text += "\r\n";
    uint32_t id = 0;
    const int taken = item.Queue->SelectUnsentEach(
        kMaxBatchRecords, id, [&text](const TAPBInfoItem& r) { AppendRecordLine(r, text); });
    if (taken == 0 || id != next) return false;
    text += CrcText(text);
    text += "\r\nEND\r\n";
    full = taken >= kMaxBatchRecords;
    return true;
  } catch (...) {
    text.clear();
    return false;
  }
}

bool BuildWholeBatch(TAPBClientItem& item, std::string& text, bool& full) {
  try {
    if (!item.Queue) return false;
    thread_local std::vector<const Segment*> group;  // scratch kept between batches
    if (!item.Pending.NextWhole(*item.Queue, kMaxBatchRecords, group)) return false;
    const SharedBody& body = BodyOf(group);
    size_t records = 0;
    for (const Segment* s : group) records += s->records.size();
    // The id the queue hands out next (TakeBatchId), taken once the text is made.
    const uint16_t last = item.Queue->NextId();
    const uint16_t id = last < TAPBInfoList::kMaxBatchId ? static_cast<uint16_t>(last + 1) : uint16_t{1};
    std::string head = "BEGIN\r\n" + Decimal(id) + "\r\n";
    // The checksum line covers the whole text only below 65536 bytes; a longer one
    // (never a batch of 100 records) is checksummed as it is.
    const uint16_t crc =
        head.size() + body.text.size() < 65536 ? body.crc.Apply(CrcOf(head)) : CrcOf(head + body.text);
    const std::string crcLine = CrcDecimal(crc);
    text.clear();
    text.reserve(head.size() + body.text.size() + crcLine.size() + 7);
    text += head;
    text += body.text;
    text += crcLine;
    text += "\r\nEND\r\n";
    const uint32_t tick = platform::GetTickCount();
    item.Pending.SendWhole(id, tick);  // may throw: nothing changed
    item.Queue->TakeBatchId();
    full = records >= static_cast<size_t>(kMaxBatchRecords);
    return true;
  } catch (...) {
    text.clear();
    return false;
  }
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

}  // namespace apb
