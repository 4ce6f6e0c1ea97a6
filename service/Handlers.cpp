// The five client connection handlers: messages in, acknowledgements, time messages
// and batches out, accepted records merged and passed on.
#include <exception>

#include "apb/Protocol.h"
#include "apb/ReadPath.h"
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
  readers_.erase(Socket.SocketHandle());
  if (!ClientsList) return;
  ClientsList->RemoveClient(Socket.SocketHandle());
}

void TSKD_APB_Server::ServerSocket1ClientError(platform::ServerSocket&, platform::ServerClientConnection&,
                                               platform::SocketErrorKind, int& ErrorCode) {
  // The socket layer closes the connection; the disconnect removes the client.
  ErrorCode = 0;
}

// Reads what has arrived and hands every whole message to the registry (the read path
// of apb/ReadPath.h). The reader keeps a cut line or an unfinished message for the
// next read.
void TSKD_APB_Server::ServerSocket1ClientRead(platform::ServerSocket&, platform::ServerClientConnection& Socket) {
  std::string bytes;
  Socket.ReceiveText(bytes);
  if (!ClientsList || bytes.empty()) return;
  apb::HandleReceivedBytes(bytes, readers_[Socket.SocketHandle()], Socket, *ClientsList, InfoList.get(),
                           [this](int handle, const apb::TAPBInfoList& accepted) {
                             if (dispatch_ == DispatchMode::Immediate && accepted.Count() > 0) {
                               ScheduleWritesAfterBroadcast(handle);
                             }
                             CountMergedBatch();
                           });
}

// A broadcast merges the batch into every other client's queue (a queue that holds
// the same record already stays as it was; its write opportunity then finds nothing).
// The opportunities run at the end of the loop turn, one per client however many
// reports the turn brought, so a burst leaves as a few large batches.
void TSKD_APB_Server::ScheduleWritesAfterBroadcast(int handle) {
  ClientsList->Lock();
  try {
    const int n = ClientsList->Count();
    for (int i = 0; i < n; ++i) {
      platform::ClientConnection* socket = ClientsList->SocketAt(i);
      if (socket != nullptr && socket->SocketHandle() != handle) socket->ScheduleWrite();
    }
  } catch (...) {
    ClientsList->Unlock();
    throw;
  }
  ClientsList->Unlock();
}

void TSKD_APB_Server::CountMergedBatch() {
  if (++BatchCount <= kSaveEveryBatches) return;
  BatchCount = 0;
  SaveStateFile();
}

// Up to three messages, each sent whole: the time message, the acknowledgement owed,
// and the next batch unless the client is not taking what it was sent already.
void TSKD_APB_Server::ServerSocket1ClientWrite(platform::ServerSocket&, platform::ServerClientConnection& Socket) {
  if (!ClientsList || !Socket.Connected()) return;
  const int handle = Socket.SocketHandle();
  apb::LineList lines;
  bool due = false;
  bool set = false;
  if (ClientsList->GetTimeFlags(handle, due, set) && apb::BuildTimeMessage(due, set, lines)) {
    Socket.SendText(apb::JoinLines(lines));
    ClientsList->ClearTimeFlags(handle);
  }
  lines.clear();
  if (ClientsList->TakeAnswer(handle, lines)) Socket.SendText(apb::JoinLines(lines));
  lines.clear();
  // A congested client's records wait in its queue; the resend window brings back
  // whatever was outstanding, so nothing is lost while it catches up.
  if (Socket.OutputCongested()) return;
  if (ClientsList->TakeBatch(handle, lines) && !lines.empty()) {
    Socket.SendText(apb::JoinLines(lines));
    // A full batch may have left records behind: in immediate mode they go in the
    // next loop turn instead of waiting for the tick. ("BEGIN", id, records, checksum, "END")
    const bool full = lines.size() >= static_cast<size_t>(apb::kMaxBatchRecords) + 4;
    if (full && dispatch_ == DispatchMode::Immediate) Socket.ScheduleWrite();
  }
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
