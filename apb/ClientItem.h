// One client's session and the protocol procedures that act on it: taking received
// chunks and acknowledgements, building the acknowledgement owed and the next batch
// from its send queue. The message format itself (lines, checksum, records) is
// Protocol's.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "apb/CatchUp.h"
#include "apb/InfoList.h"
#include "apb/Lines.h"
#include "apb/MessageReader.h"
#include "apb/PendingSegments.h"
#include "platform/ClientConnection.h"

namespace apb {

// Everything the server knows about one client: its session from the byte stream to
// the acknowledgements owed, its send queue and its time flags. Owned by the
// registry; reached only under the registry lock. The connection is not owned.
class TAPBClientItem {
 public:
  explicit TAPBClientItem(platform::ClientConnection* socket);
  ~TAPBClientItem() = default;
  TAPBClientItem(const TAPBClientItem&) = delete;
  TAPBClientItem& operator=(const TAPBClientItem&) = delete;

  platform::ClientConnection* Socket;   // the connection this item belongs to
  MessageReader Reader;                 // whole messages from the connection's byte stream
  std::unique_ptr<TAPBInfoList> Queue;  // send queue; null if it could not be created
  PendingSegments Pending;              // other clients' batches the queue has yet to take
  uint64_t Serial = 0;                  // names the client in the segments of its batches
  CatchUpCursor CatchUp;                // what it receives before the live stream, and its position
  bool Receiving = false;               // a "BEGIN" chunk was accepted, no overflow since
  LineList Buffer;                      // lines of the batch message being received
  int32_t Status = -1;                  // result of the last received chunk, -1 .. 4
  bool AnswerOwed = false;              // a received batch message still has to be acknowledged
  uint16_t AnswerId = 0;                // its batch id (low 16 bits; 0 when it had none usable)
  bool TimeDue = true;                  // a time message is due at the next write opportunity
  bool TimeSet = true;                  // the next time message is "TIMESET" rather than "TIME"
  // Tick when a write opportunity last sent the client anything (a time message, an
  // acknowledgement, a batch): the heartbeat's clock (TAPBClientsList::SetTimeEvery).
  uint32_t LastSentTick = 0;
  // Tick since which records have waited in the queue without an acknowledgement
  // that took any of them: when the queue last went from empty to holding records,
  // or of the last acknowledgement that removed records. Meaningless while empty.
  uint32_t WaitingSince = 0;
  // The queue budget dropped this client's queue; it takes no more records and its
  // connection is to be closed.
  bool OverBudget = false;

  // Figures for the status report, kept where their events happen.
  std::chrono::system_clock::time_point ConnectedAt;  // when the item was made (shown as a date)
  uint32_t ConnectedTick = 0;                         // tick of the same moment
  uint32_t LastActivityTick = 0;                      // tick when bytes last arrived from the client
  uint64_t RecordsReceived = 0;  // records of the batch messages accepted from the client
  uint64_t RecordsPassedOn = 0;  // of those, the ones the register took and passed on
  uint64_t RecordsResent = 0;    // sent records made due again (resend window, negative answer)
  uint16_t LastBatchId = 0;      // id of the last batch sent to the client (0: none yet)
  uint32_t LastBatchTick = 0;    // tick when it was sent
};

// The records of the message Feed has just accepted (status 0) into `batch`: the
// item's stored lines after "BEGIN" and the batch id. False, with nothing taken as a
// record, when the stored lines do not start with that header (lines that completed a
// message whose "BEGIN" chunk was refused pass the checksum over themselves alone;
// their first two records must not be taken for a header) or a line fails to convert.
bool TakeReceivedRecords(const TAPBClientItem& item, TAPBInfoList& batch);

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
// BuildBatch's message as one text (every line followed by CR LF), made in one pass
// without a list of lines; `full` when it carries kMaxBatchRecords records.
bool BuildBatchText(TAPBClientItem& item, std::string& text, bool& full);
// The next batch message as one text when it can be sent from whole segments shared
// with the other clients in step (PendingSegments::NextWhole): their body, made once
// for all of them, between this client's "BEGIN" and id lines and its checksum line,
// which combines the CRC of its own head with the body's (Crc16Transform). The same
// bytes BuildBatch would append; the segments are then outstanding under the id.
// False, with nothing changed, when the batch cannot be sent so (BuildBatch sends it
// then) or on failure. `full` when it carries kMaxBatchRecords records.
bool BuildWholeBatch(TAPBClientItem& item, std::string& text, bool& full);
// Appends the acknowledgement the item owes ("ANSWER", AnswerId, Status); false
// when none is owed. Clears AnswerOwed and AnswerId.
bool BuildAnswer(TAPBClientItem& item, LineList& out);

}  // namespace apb
