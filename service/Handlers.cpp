// The five client connection handlers: messages in, acknowledgements, time messages
// and batches out, accepted records merged and passed on.
#include <cerrno>
#include <chrono>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Log.h"
#include "platform/SystemError.h"
#include "service/ApbServer.h"

namespace service {

void TSKD_APB_Server::ServerSocket1ClientConnect(platform::ServerSocket&,
                                                 platform::ServerClientConnection& Socket) {
  if (!ClientsList) return;
  ClientsList->AddClient(&Socket);
  ++counters_.clientConnections;
  StartCatchUp(Socket);
  Socket.Write();  // the new client gets its "TIMESET" at once
}

// One line per catch-up: who, which kind, how many records, and why a fallback.
void TSKD_APB_Server::StartCatchUp(platform::ServerClientConnection& Socket) {
  if (catchUp_.mode == apb::CatchUpMode::Off) return;
  const std::string address = Socket.PeerText();
  const apb::CatchUpDecision d = ClientsList->StartCatchUp(Socket.SocketHandle(), address);
  if (d.kind == apb::CatchUpKind::None) return;
  std::string line =
      "catch-up for client connection " + std::to_string(Socket.SocketHandle()) + " from " + address + ": ";
  if (d.kind == apb::CatchUpKind::Missed) {
    ++counters_.catchUpsMissed;
    line += "missed, at most " + std::to_string(d.owed) + " records owed";
  } else if (d.fallback) {
    ++counters_.catchUpsFallback;
    line += "register (in place of missed: " + d.reason + "), " + std::to_string(d.owed) + " records owed";
  } else {
    ++counters_.catchUpsRegister;
    line += "register, " + std::to_string(d.owed) + " records owed";
  }
  platform::LogInfo(line);
}

void TSKD_APB_Server::ServerSocket1ClientDisconnect(platform::ServerSocket&,
                                                    platform::ServerClientConnection& Socket) {
  if (!ClientsList) return;
  const int handle = Socket.SocketHandle();
  // A held reply must not reach a later connection that is given the same handle.
  turns_.Forget(handle);
  ClientsList->RemoveClient(handle);
}

void TSKD_APB_Server::ServerSocket1ClientError(platform::ServerSocket&,
                                               platform::ServerClientConnection& Socket,
                                               platform::SocketErrorKind, int& ErrorCode) {
  // The socket layer closes the connection; the disconnect removes the client. A
  // timeout is the system giving up on the link (keepalive probes or sent data left
  // unanswered): the one error worth a line, since the controller is gone without a
  // word and will come back on a new connection.
  if (ErrorCode == ETIMEDOUT) {
    platform::LogWarning("closing client connection " + std::to_string(Socket.SocketHandle()) + " from " +
                         Socket.PeerText() + ": dead link (" + platform::SystemErrorText(ErrorCode) + ")");
  }
  ErrorCode = 0;
}

// Read, receive (the client's session in the registry keeps a cut line or an
// unfinished message for the next read), then either answer and pass on at once or,
// under the sync and write policies, hold the read for the end of the loop turn.
void TSKD_APB_Server::ServerSocket1ClientRead(platform::ServerSocket&,
                                              platform::ServerClientConnection& Socket) {
  std::string bytes;
  Socket.ReceiveText(bytes);
  if (!ClientsList || bytes.empty()) return;
  apb::ReadOutcome read = Receive(Socket.SocketHandle(), bytes);
  ContinueCatchUp(Socket);
  if (turns_.Holds()) {
    HoldForEndOfTurn(Socket.SocketHandle(), std::move(read));
  } else {
    AnswerAndPassOn(Socket, read);
  }
}

apb::ReadOutcome TSKD_APB_Server::Receive(int handle, const std::string& bytes) {
  apb::ReadOutcome read = ClientsList->Receive(handle, bytes);
  counters_.resentRecords += read.recordsReleased;
  for (const auto& batch : read.batches) counters_.recordsReceived += static_cast<uint64_t>(batch->Count());
  return read;
}

// The answers go first so that the sender's reply takes its next batch before a
// broadcast of its own records can touch the queues.
void TSKD_APB_Server::AnswerAndPassOn(platform::ServerClientConnection& Socket, apb::ReadOutcome& read) {
  Answer(Socket, read);
  for (const auto& batch : read.batches) MergeAndPassOn(Socket.SocketHandle(), *batch);
}

// Merged now, so that later reads of the turn are pruned against these records;
// answered and passed on by EndTurn once the records are in the journal.
void TSKD_APB_Server::HoldForEndOfTurn(int handle, apb::ReadOutcome read) {
  // Merged records the journal may yet refuse: no catch-up reads them before the end.
  if (!read.batches.empty()) ClientsList->HoldCatchUps(true);
  counters_.recordsStale += turns_.Hold(handle, std::move(read), InfoList.get());
}

// The batch keeps only the records the register accepted (new keys and later
// stamps); those go into every other client's queue.
void TSKD_APB_Server::MergeAndPassOn(int handle, apb::TAPBInfoList& batch) {
  if (!InfoList) return;
  const int received = batch.Count();
  InfoList->MergeAndPrune(batch, true);
  counters_.recordsStale += static_cast<uint64_t>(received - batch.Count());
  PassOn(handle, batch);
}

void TSKD_APB_Server::PassOn(int handle, apb::TAPBInfoList& batch) {
  ClientsList->Broadcast(handle, batch);
  counters_.recordsAccepted += static_cast<uint64_t>(batch.Count());
  if (dispatch_ == DispatchMode::Immediate && batch.Count() > 0) ScheduleWritesAfterBroadcast(handle);
  CountMergedBatch();
}

// The end of a loop turn under the sync and write policies: every record the turn
// accepted goes to the journal in one append (one flush under sync); only then do
// the answers and the records passed on leave, in the order the reads came. When the
// append fails nothing of the turn leaves: its merges are taken back, so the
// controllers' resends are accepted again (not answered as stale records that are
// on no disk), and the next turn tries again.
void TSKD_APB_Server::EndTurn() {
  std::vector<TurnJournal::HeldRead> stored;
  const bool ended = turns_.End(InfoList.get(), counters_, stored);
  ResumeHeldCatchUps();
  if (!ended) return;
  for (TurnJournal::HeldRead& held : stored) {
    AnswerIfConnected(held);
    PassOnHeld(held);
  }
}

// In immediate mode an acknowledgement from a client catching up makes room for the
// next stretch of its catch-up at once (in tick mode the client pass brings it).
void TSKD_APB_Server::ContinueCatchUp(platform::ServerClientConnection& Socket) {
  if (dispatch_ == DispatchMode::Immediate && catchUp_.mode != apb::CatchUpMode::Off &&
      ClientsList->CatchingUp(Socket.SocketHandle())) {
    Socket.ScheduleWrite();
  }
}

// The register holds only stored records again (or what it held before the turn): the
// catch-ups it kept waiting go on.
void TSKD_APB_Server::ResumeHeldCatchUps() {
  if (!ClientsList) return;
  ClientsList->HoldCatchUps(false);
  for (platform::ClientConnection* c : ClientsList->TakeHeldBackCatchUps()) c->ScheduleWrite();
}

// A connection that closed during the turn, or closes at the socket layer's next safe
// point, gets no answer.
void TSKD_APB_Server::AnswerIfConnected(const TurnJournal::HeldRead& held) {
  if (held.handle < 0) return;
  if (platform::ServerClientConnection* socket = ServerSocket1.Find(held.handle);
      socket != nullptr && socket->Connected()) {
    Answer(*socket, held.read);
  }
}

// The batches were merged when the read was held: what they kept goes to the others.
void TSKD_APB_Server::PassOnHeld(TurnJournal::HeldRead& held) {
  if (!InfoList || !ClientsList) return;
  for (const auto& batch : held.read.batches) PassOn(held.handle, *batch);
}

// The reply to the read's first answered message goes out as a write opportunity
// would send it; the acknowledgements of the later ones follow together in one text,
// so a read of many small messages costs one send.
void TSKD_APB_Server::Answer(platform::ServerClientConnection& Socket, const apb::ReadOutcome& read) {
  if (read.replyOwed) WriteDue(Socket, read.firstAnswer);
  if (!read.moreAnswers.empty()) Socket.SendText(read.moreAnswers);
  for (size_t status = 0; status < read.answersByStatus.size(); ++status) {
    counters_.answersByStatus[status] += read.answersByStatus[status];
  }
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

// The save is written on the saver thread; the loop's share is the snapshot of the
// register (a reference per chunk of records): in immediate mode the records just
// passed on leave first, so that the other clients do not wait for it.
void TSKD_APB_Server::CountMergedBatch() {
  if (++BatchCount <= kSaveEveryBatches) return;
  BatchCount = 0;
  if (!periodicSaves_) return;
  if (dispatch_ == DispatchMode::Immediate) ServerSocket1.RunScheduledWrites();
  StartSave();
}

void TSKD_APB_Server::ServerSocket1ClientWrite(platform::ServerSocket&,
                                               platform::ServerClientConnection& Socket) {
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

void TSKD_APB_Server::OnClientConnect(platform::ServerSocket& sender,
                                      platform::ServerClientConnection& socket) {
  Guarded("connect handler", [&] { ServerSocket1ClientConnect(sender, socket); });
}

void TSKD_APB_Server::OnClientDisconnect(platform::ServerSocket& sender,
                                         platform::ServerClientConnection& socket) {
  Guarded("disconnect handler", [&] { ServerSocket1ClientDisconnect(sender, socket); });
}

void TSKD_APB_Server::OnClientRead(platform::ServerSocket& sender, platform::ServerClientConnection& socket) {
  Guarded("read handler", [&] { ServerSocket1ClientRead(sender, socket); });
}

void TSKD_APB_Server::OnClientWrite(platform::ServerSocket& sender,
                                    platform::ServerClientConnection& socket) {
  Guarded("write handler", [&] { ServerSocket1ClientWrite(sender, socket); });
}

void TSKD_APB_Server::OnClientError(platform::ServerSocket& sender, platform::ServerClientConnection& socket,
                                    platform::SocketErrorKind kind, int& errorCode) {
  Guarded("error handler", [&] { ServerSocket1ClientError(sender, socket, kind, errorCode); });
}

}  // namespace service
