// The five client connection handlers: messages in, acknowledgements, time messages
// and batches out, accepted records merged and passed on.
#include <exception>
#include <string>
#include <string_view>

#include "platform/Log.h"
#include "service/ApbServer.h"

namespace service {

void TSKD_APB_Server::ServerSocket1ClientConnect(platform::ServerSocket&, platform::ServerClientConnection& Socket) {
  if (!ClientsList) return;
  ClientsList->AddClient(&Socket);
  Socket.Write();  // the new client gets its "TIMESET" at once
}

void TSKD_APB_Server::ServerSocket1ClientDisconnect(platform::ServerSocket&,
                                                    platform::ServerClientConnection& Socket) {
  if (!ClientsList) return;
  ClientsList->RemoveClient(Socket.SocketHandle());
}

void TSKD_APB_Server::ServerSocket1ClientError(platform::ServerSocket&, platform::ServerClientConnection&,
                                               platform::SocketErrorKind, int& ErrorCode) {
  // The socket layer closes the connection; the disconnect removes the client.
  ErrorCode = 0;
}

// Read, receive (the client's session in the registry keeps a cut line or an
// unfinished message for the next read), answer, then merge and pass on. The answers
// go first so that the sender's reply takes its next batch before a broadcast of its
// own records can touch the queues.
void TSKD_APB_Server::ServerSocket1ClientRead(platform::ServerSocket&, platform::ServerClientConnection& Socket) {
  std::string bytes;
  Socket.ReceiveText(bytes);
  if (!ClientsList || bytes.empty()) return;
  const apb::ReadOutcome read = ClientsList->Receive(Socket.SocketHandle(), bytes);
  Answer(Socket, read);
  for (const auto& batch : read.batches) MergeAndPassOn(Socket.SocketHandle(), *batch);
}

// The batch keeps only the records the register accepted (new keys and later
// stamps); those go into every other client's queue.
void TSKD_APB_Server::MergeAndPassOn(int handle, apb::TAPBInfoList& batch) {
  if (!InfoList) return;
  InfoList->MergeAndPrune(batch, true);
  ClientsList->Broadcast(handle, batch);
  if (dispatch_ == DispatchMode::Immediate && batch.Count() > 0) ScheduleWritesAfterBroadcast(handle);
  CountMergedBatch();
}

// The reply to the read's first answered message goes out as a write opportunity
// would send it; the acknowledgements of the later ones follow together in one text,
// so a read of many small messages costs one send.
void TSKD_APB_Server::Answer(platform::ServerClientConnection& Socket, const apb::ReadOutcome& read) {
  if (read.replyOwed) WriteDue(Socket, read.firstAnswer);
  if (!read.moreAnswers.empty()) Socket.SendText(read.moreAnswers);
}

// A broadcast merges the batch into every other client's queue (a queue that holds
// the same record already stays as it was; its write opportunity then finds nothing).
// The opportunities run at the end of the loop turn, one per client however many
// reports the turn brought, so a burst leaves as a few large batches.
void TSKD_APB_Server::ScheduleWritesAfterBroadcast(int handle) {
  ClientsList->ForEachClient([handle](platform::ClientConnection& socket) {
    if (socket.SocketHandle() != handle) socket.ScheduleWrite();
  });
}

void TSKD_APB_Server::CountMergedBatch() {
  if (++BatchCount <= kSaveEveryBatches) return;
  BatchCount = 0;
  SaveStateFile();
}

void TSKD_APB_Server::ServerSocket1ClientWrite(platform::ServerSocket&, platform::ServerClientConnection& Socket) {
  WriteDue(Socket, {});
}

// Up to three messages, each sent whole: the time message, the acknowledgement, and
// the next batch unless the client is not taking what it was sent already.
void TSKD_APB_Server::WriteDue(platform::ServerClientConnection& Socket, std::string_view answer) {
  if (!ClientsList || !Socket.Connected()) return;
  const bool full = ClientsList->WriteDue(Socket, answer);
  // A full batch may have left records behind: in immediate mode they go in the
  // next loop turn instead of waiting for the tick.
  if (full && dispatch_ == DispatchMode::Immediate) Socket.ScheduleWrite();
}

// ---- dispatch from the socket layer ----
// A failure inside one handler (out of memory, say) is logged and ends that event
// only: the loop and every other client carry on.

namespace {

template <class F>
void Guarded(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    platform::LogError(std::string(what) + " failed: " + e.what());
  }
}

}  // namespace

void TSKD_APB_Server::OnClientConnect(platform::ServerSocket& sender, platform::ServerClientConnection& socket) {
  Guarded("connect handler", [&] { ServerSocket1ClientConnect(sender, socket); });
}

void TSKD_APB_Server::OnClientDisconnect(platform::ServerSocket& sender, platform::ServerClientConnection& socket) {
  Guarded("disconnect handler", [&] { ServerSocket1ClientDisconnect(sender, socket); });
}

void TSKD_APB_Server::OnClientRead(platform::ServerSocket& sender, platform::ServerClientConnection& socket) {
  Guarded("read handler", [&] { ServerSocket1ClientRead(sender, socket); });
}

void TSKD_APB_Server::OnClientWrite(platform::ServerSocket& sender, platform::ServerClientConnection& socket) {
  Guarded("write handler", [&] { ServerSocket1ClientWrite(sender, socket); });
}

void TSKD_APB_Server::OnClientError(platform::ServerSocket& sender, platform::ServerClientConnection& socket,
                                    platform::SocketErrorKind kind, int& errorCode) {
  Guarded("error handler", [&] { ServerSocket1ClientError(sender, socket, kind, errorCode); });
}

}  // namespace service
