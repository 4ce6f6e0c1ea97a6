// The read side of one client connection: the bytes of one read, through the
// connection's MessageReader, to the client registry; acknowledgements raised; each
// complete and valid batch merged into the passage register and passed on to the
// other clients. The service's read handler and the tests run this same code.
#pragma once

#include <functional>
#include <string_view>

#include "apb/ClientsList.h"
#include "apb/InfoList.h"
#include "apb/MessageReader.h"
#include "platform/ClientConnection.h"

namespace apb {

// Called after each merged batch with what it left: only the accepted records, which
// were passed on to every other client.
using MergedBatchHandler = std::function<void(int handle, const TAPBInfoList& accepted)>;

// Handles the bytes of one read from `conn` (whose reader is `reader`):
// - an acknowledgement from the client goes to HandleAnswer and is never answered;
// - every other message goes to Feed; a status other than -1 is acknowledged. The
//   first such message of the read raises the connection's write opportunity at once
//   (time message, this acknowledgement, next batch, as the write handler sends them);
//   the acknowledgements of the later ones are sent together, in order, in one text
//   at the end of the read, so a read full of small refused messages costs one send,
//   not one per message;
// - a message Feed accepts (status 0) that starts with its "BEGIN" and id is turned
//   into a batch, merged into `passages` (MergeAndPrune), broadcast to the other
//   clients, and handed to `onMerged`. Nothing is merged when `passages` is null.
// Work and memory are linear in the bytes of the read. Thread rule: the worker thread
// (the registry's and the register's own locks are taken inside).
void HandleReceivedBytes(std::string_view bytes, MessageReader& reader, platform::ClientConnection& conn,
                         TAPBClientsList& clients, TAPBInfoList* passages,
                         const MergedBatchHandler& onMerged);

}  // namespace apb
