// The client protocol's message procedures: assembling and checking received batch
// messages, acting on acknowledgements, and building the server's batch, answer and
// time messages. Every message is a list of lines closed by a checksum line (the
// CRC-16 of everything above it, each line followed by CR LF) and "END".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "apb/Lines.h"

namespace apb {

class TAPBClientItem;
class TAPBInfoList;
struct TAPBInfoItem;

// Status of a received batch message (TAPBClientItem::Status).
constexpr int32_t kStatusIncomplete = -1;  // chunk taken, no "END" yet
constexpr int32_t kStatusAccepted = 0;
constexpr int32_t kStatusFailure = 1;      // unexpected failure, or no such client
constexpr int32_t kStatusMalformed = 2;
constexpr int32_t kStatusTooLong = 3;      // more than kMaxStoredLines lines or kMaxStoredBytes bytes stored
constexpr int32_t kStatusBadChecksum = 4;

constexpr int kMaxStoredLines = 5000;  // lines one received message may store
// Bytes of line text one received message may store. 5000 record lines of the
// longest unpadded form (36 bytes) take about 180,000; the bound keeps a client that
// pads its lines with blanks from holding 5000 lines of 1 KiB.
constexpr size_t kMaxStoredBytes = 256 * 1024;
constexpr int kMaxBatchRecords = 100;  // records in one batch message the server sends

// Integer conversion of a received field: optional leading blanks, an optional sign,
// then decimal digits, or hexadecimal digits after "$" or "0x"; anything else (a
// trailing blank included) fails, and so does a decimal value outside the target
// width. A hexadecimal value may use the whole unsigned width and is taken as two's
// complement ("$FFFFFFFF" is -1 as 32-bit).
bool StrToInt64(std::string_view text, int64_t& value);
bool StrToInt32(std::string_view text, int32_t& value);

// Splits "key,stamp,mark" at its first two commas (the mark text is everything after
// the second). False when the line has fewer than two commas.
bool SplitRecordLine(std::string_view line, std::string_view& key, std::string_view& stamp,
                     std::string_view& mark);
// A received record line: key a 64-bit integer >= 0, stamp a 32-bit integer >= 0,
// mark a 32-bit integer from 0 to 254.
bool CheckRecordLine(std::string_view line);
// Turns record lines into records of `batch` (SendId 0), one per key (the greater
// stamp wins; the earlier line on equal stamps). False on the first line that fails.
bool ParseRecords(const LineList& lines, TAPBInfoList& batch);

// The records of the message Feed has just accepted (status 0) into `batch`: the
// item's stored lines after "BEGIN" and the batch id. False, with nothing taken as a
// record, when the stored lines do not start with that header (lines that completed a
// message whose "BEGIN" chunk was refused pass the checksum over themselves alone;
// their first two records must not be taken for a header) or a line fails to convert.
bool TakeReceivedRecords(const TAPBClientItem& item, TAPBInfoList& batch);

// "key,stamp,mark" of a record.
std::string RecordLine(const TAPBInfoItem& item);

// Takes one received chunk of a batch message into the item (Receiving, Buffer,
// Status, AnswerOwed, AnswerId) and returns the new Status. A chunk that starts with
// "BEGIN" always leaves an acknowledgement owed, also when it is refused: an id that
// does not convert is answered as 0, and an id whose low 16 bits are 0 (which no
// acknowledgement can name) is refused with status 2 and nothing of it is kept. A
// complete message with a line that holds a NUL (MessageReader's mark of a line that
// cannot be valid) is refused with status 2 whatever its checksum.
int32_t Feed(TAPBClientItem& item, const LineList& lines);
// Acts on a client's acknowledgement ("ANSWER", id, result, checksum, "END"): result
// 0 deletes the records sent under the id, any other result makes them unsent again.
// A malformed one, a checksum mismatch or an id whose low 16 bits are 0 changes nothing.
void HandleAnswer(TAPBClientItem& item, const LineList& lines);
// Appends the next batch message of up to 100 unsent records of the item's queue
// (which become outstanding); false when there is none.
bool BuildBatch(TAPBClientItem& item, LineList& out);
// True when a batch message built by BuildBatch carries kMaxBatchRecords records.
bool IsFullBatch(const LineList& batchMessage);
// Appends the acknowledgement the item owes ("ANSWER", AnswerId, Status); false
// when none is owed. Clears AnswerOwed and AnswerId.
bool BuildAnswer(TAPBClientItem& item, LineList& out);
// Appends a time message ("TIMESET" when set, else "TIME"; "dd.mm.yyyy hh:mm:ss"
// from platform::LocalNow()) when due; false when not due.
bool BuildTimeMessage(bool due, bool set, LineList& out);

// Appends the checksum line over everything already in `out`, then "END".
void CloseMessage(LineList& out);

}  // namespace apb
