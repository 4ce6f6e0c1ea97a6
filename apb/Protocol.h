// The client protocol's messages: the integer conversion of received fields, record
// lines, the server's time message, and the checksum that closes every message.
// Every message is a list of lines closed by a checksum line (the CRC-16 of
// everything above it, each line followed by CR LF) and "END". What a client's
// session does with them is ClientItem's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "apb/Lines.h"

namespace apb {

class TAPBInfoList;
struct TAPBInfoItem;

// Status of a received batch message, as its acknowledgement carries it.
constexpr int32_t kStatusIncomplete = -1;  // chunk taken, no "END" yet
constexpr int32_t kStatusAccepted = 0;
constexpr int32_t kStatusFailure = 1;  // unexpected failure, or no such client
constexpr int32_t kStatusMalformed = 2;
constexpr int32_t kStatusTooLong = 3;  // more than kMaxStoredLines lines or kMaxStoredBytes bytes stored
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

// "key,stamp,mark" of a record.
std::string RecordLine(const TAPBInfoItem& item);
// The same followed by CR LF, appended to a message's text.
void AppendRecordLine(const TAPBInfoItem& item, std::string& text);

// True when a batch message built by BuildBatch carries kMaxBatchRecords records.
bool IsFullBatch(const LineList& batchMessage);
// Appends a time message ("TIMESET" when set, else "TIME"; "dd.mm.yyyy hh:mm:ss"
// from platform::LocalNow()) when due; false when not due.
bool BuildTimeMessage(bool due, bool set, LineList& out);

// Appends the checksum line over everything already in `out`, then "END".
void CloseMessage(LineList& out);

}  // namespace apb
