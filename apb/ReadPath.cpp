// From the bytes of a read to acknowledgements, merges and broadcasts.
#include "apb/ReadPath.h"

#include <string>
#include <vector>

#include "apb/Protocol.h"

namespace apb {
namespace {

// The records of the client's complete, valid batch message: merge, pass on, report.
void MergeReceivedBatch(int handle, TAPBClientsList& clients, TAPBInfoList* passages,
                        const MergedBatchHandler& onMerged) {
  LineList lines;
  if (!clients.CopyReceived(handle, lines)) return;
  // Lines that complete a message whose "BEGIN" chunk was refused (it carried no
  // record line) pass the checksum over themselves alone; they have no header to
  // drop, and their first two records must not be taken for one.
  if (lines.size() < 2 || lines[0] != "BEGIN") return;
  lines.erase(lines.begin(), lines.begin() + 2);  // "BEGIN" and the batch id
  TAPBInfoList batch;
  if (!ParseRecords(lines, batch)) return;  // nothing of this message is merged
  if (passages == nullptr) return;
  passages->MergeAndPrune(batch, true);  // the batch keeps only the accepted records
  clients.Broadcast(handle, batch);
  if (onMerged) onMerged(handle, batch);
}

}  // namespace

void HandleReceivedBytes(std::string_view bytes, MessageReader& reader, platform::ClientConnection& conn,
                         TAPBClientsList& clients, TAPBInfoList* passages,
                         const MergedBatchHandler& onMerged) {
  std::vector<LineList> messages;
  reader.Append(bytes, messages);
  const int handle = conn.SocketHandle();
  bool wrote = false;
  std::string answers;  // acknowledgements after the first write of this read
  for (const LineList& lines : messages) {
    if (lines.empty()) continue;
    if (lines.front() == "ANSWER") {
      clients.HandleAnswer(handle, lines);  // never answered
      continue;
    }
    const int status = clients.Feed(handle, lines);
    if (status == kStatusIncomplete) continue;
    if (!wrote) {
      conn.Write();  // sends the acknowledgement with this status
      wrote = true;
    } else {
      LineList answer;
      if (clients.TakeAnswer(handle, answer)) answers += JoinLines(answer);
    }
    if (status == kStatusAccepted) MergeReceivedBatch(handle, clients, passages, onMerged);
  }
  if (!answers.empty()) conn.SendText(answers);
}

}  // namespace apb
