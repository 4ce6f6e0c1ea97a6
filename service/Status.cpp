// The service module's control socket: the status report (its figures gathered here,
// rendered by StatusReport) and the save on request, served from the worker's loop.
#include <unistd.h>

#include <chrono>
#include <exception>
#include <string>

#include "common/ComputerName.h"
#include "platform/Log.h"
#include "platform/Tick.h"
#include "service/ApbServer.h"
#include "service/StatusReport.h"

#ifndef APB_VERSION
#define APB_VERSION "unknown"
#endif

namespace service {

// False, which stops the start, is returned when no socket path can be determined. A socket that
// cannot be opened or watched is logged and the result is still true. The watch callback holds
// this, so the server must outlive the watch or end it with CloseControlSocket().
bool TSKD_APB_Server::OpenControlSocket() {
  std::string path, origin, error;
  if (!platform::ControlSocketPath(stateDirectory_, path, origin, error)) {
    platform::LogError(error + "; the service does not start");
    return false;
  }
  if (!control_.Open(path, error)) {
    // The clients are served without it: status is a convenience, the register is not.
    platform::LogError(error + "; the server runs without its control socket (no apb-admin status or save)");
    return true;
  }
  if (!ServerSocket1.WatchDescriptor(control_.EventDescriptor(), [this] { ServeControl(); })) {
    platform::LogError("cannot watch the control socket " + path + "; the server runs without it");
    // Without a watch nothing would call ServeControl(), so an open socket would accept requests
    // that get no answer.
    control_.Close();
    return true;
  }
  platform::LogInfo("control socket " + path + " (from " + origin + "), for the server's own user only");
  return true;
}

// The watch goes before the socket closes. In the other order the loop could still be watching a
// descriptor number that the system is free to hand out again.
void TSKD_APB_Server::CloseControlSocket() {
  ServerSocket1.WatchDescriptor(-1, {});
  control_.Close();
}

// Runs as a callback of ServerSocket1's loop. A failed request ends here as a log line, so an
// exception from building a reply does not travel into the loop that also serves the clients.
void TSKD_APB_Server::ServeControl() {
  try {
    control_.Serve([this](const std::string& request) { return ControlReply(request); });
  } catch (const std::exception& e) {
    platform::LogError(std::string("control request failed: ") + e.what());
  }
}

// Requests are compared whole, so the text must arrive here without a line end or extra spaces. An
// unknown request gives an empty reply, whereas the known ones return text ending in a newline.
std::string TSKD_APB_Server::ControlReply(const std::string& request) {
  if (request == "status") return StatusReply(false);
  if (request == "status json") return StatusReply(true);
  if (request == "save") return SaveReply();
  platform::LogWarning("control connection closed: unknown request (not status, status json or save)");
  return {};
}

// What an unconfigured server waits for, as the status reply and the service
// manager's status line say it.
std::string TSKD_APB_Server::WaitingFor() const {
  // The texts are written to follow the words "waiting for", which StatusDetail() and the text
  // report put in front. The switch has no default: a new outcome without a case would leave the
  // reason empty.
  std::string why;
  switch (lastGateOutcome_) {
    case GateOutcome::None:
    case GateOutcome::Success:
      why = "the first reading of the configuration";
      break;
    case GateOutcome::DatabaseUnreachable:
      why = "the installation database (unreachable: " +
            (lastGateDetail_.empty() ? "see VTR.ini" : lastGateDetail_) + ")";
      break;
    case GateOutcome::NoClientLibrary:
      why = "the database client library (" + lastGateDetail_ + ")";
      break;
    case GateOutcome::LoginRefused:
      why = "the installation database to accept the start-up login";
      break;
    case GateOutcome::ReaderFailed:
      why = "a readable settings table (" + lastGateDetail_ + ")";
      break;
    case GateOutcome::NoDesignatedComputer:
      why = "a designated computer (setting ANTIPASSBACK/TorvaneComp)";
      break;
    case GateOutcome::NoComputerName:
      why = "this computer's name (set APB_COMPUTER_NAME)";
      break;
    case GateOutcome::OtherComputer:
      // Reads as "waiting for nothing: ...", because a server that is not the designated computer
      // has nothing to wait for.
      why = "nothing: " + lastGateDetail_;
      break;
    case GateOutcome::Failed:
      why = "a configuration that works (" + lastGateDetail_ + ")";
      break;
  }
  return why;
}

// Tests the states in the order a start passes through them: not configured, configured but not
// listening, serving. Before listening the port is the configured one cut to 16 bits; afterwards
// it is the port really bound.
std::string TSKD_APB_Server::StatusDetail() const {
  if (!Configured) return "waiting for " + WaitingFor();
  const int port = ListenPort & 0xFFFF;
  if (!ServerSocket1.Active()) return "configured, not yet listening on port " + std::to_string(port);
  const size_t clients = ServerSocket1.ConnectionCount();
  return "serving " + std::to_string(clients) + (clients == 1 ? " client" : " clients") + " on port " +
         std::to_string(ServerSocket1.BoundPort());
}

std::string TSKD_APB_Server::StatusReply(bool asJson) {
  const StatusFacts facts = GatherStatus();
  return asJson ? StatusJson(facts) : StatusText(facts);
}

// Collects plain values so that rendering needs no access to the server. InfoList and ClientsList
// may both be null, as before the configuration; the report then shows 0 records and no clients.
StatusFacts TSKD_APB_Server::GatherStatus() {
  // Read once, so that the ages of all clients refer to the same moment. The differences below are
  // unsigned 32-bit and stay right when the tick counter wraps: a tick of 4294967000 and a now of
  // 704 give 1000 ms.
  const uint32_t now = platform::GetTickCount();
  StatusFacts s;
  s.version = APB_VERSION;
  s.pid = static_cast<long>(::getpid());
  // The steady clock keeps the uptime right when the system time is changed.
  s.uptimeSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - startedAt_).count();
  s.configured = Configured;
  if (Configured) {
    std::string computer;
    s.designatedComputer = common::LocalComputerName(computer) ? computer : std::string("?");
  } else {
    s.waitingFor = WaitingFor();
  }
  s.listening = ServerSocket1.Active();
  s.port = s.listening ? static_cast<int>(ServerSocket1.BoundPort()) : static_cast<int>(ListenPort & 0xFFFF);
  s.dispatch = DispatchModeName(dispatch_);
  s.journalPolicy = apb::JournalPolicyName(turns_.Policy());
  s.journalBytes = turns_.Size();
  s.registerRecords = InfoList ? static_cast<uint64_t>(InfoList->Count()) : uint64_t{0};
  s.unsentOutputBytes = static_cast<uint64_t>(ServerSocket1.UnsentOutput());
  s.lastSave = lastSave_;
  s.saveInProgress = save_.Running();
  s.stateFilePath = StateFilePath();
  s.setAside = setAside_;
  if (ClientsList) {
    for (const apb::TAPBClientsList::ClientFigures& f : ClientsList->Figures(statusVisits_)) {
      // The client list and the socket are asked separately, so a listed client may have no
      // connection any more. It is still reported, with "?" as its address and 0 output bytes.
      const platform::ServerClientConnection* c = ServerSocket1.Find(f.handle);
      s.clients.push_back(ClientStatus{
          .handle = f.handle,
          .address = c != nullptr ? c->PeerEndpointText() : std::string("?"),
          .connectedSince = f.connectedAt,
          .connectedMs = now - f.connectedTick,
          .unsent = static_cast<uint64_t>(f.waiting),
          .unsentExact = f.waitingExact,
          .outstanding = static_cast<uint64_t>(f.outstanding),
          .batchId = f.batchId,
          .batchAgeMs = f.batchId != 0 ? now - f.batchTick : 0u,
          .unacknowledgedMs = f.waiting > 0 ? now - f.waitingSince : 0u,
          .resent = f.resent,
          .outputBytes = c != nullptr ? static_cast<uint64_t>(c->PendingOutput()) : uint64_t{0},
          .received = f.received,
          .passedOn = f.passedOn,
          .idleMs = now - f.lastActivityTick,
          .catchingUp = f.catchingUp,
          .catchUpOwed = f.catchUpOwed,
      });
    }
  }
  return s;
}

// Through the same save as every 101st batch: what the current turn holds goes to the
// journal and out first, then the state file, and a durable save empties the journal.
std::string TSKD_APB_Server::SaveReply() {
  // The refusals come as reply text, so the person asking sees why nothing was written.
  if (!Configured || !InfoList) return "not saved: the server is not configured yet\n";
  // Ends the turn before the register is counted, so that the count and the save see its outcome.
  EndTurn();
  if (InfoList->Count() == 0)
    return "not saved: the register is empty (an empty register never replaces the file)\n";
  // Written on the saver thread as every 101st batch's save is; the reply waits for
  // it (a save running already ends first), so it says what this save did.
  FinishRunningSave();
  const bool started = StartSave();
  FinishRunningSave();
  const bool durable = started && lastSave_.durable;
  BatchCount = 0;  // the next periodic save counts from here, as after every save
  const SaveFigures& f = lastSave_;
  // Three outcomes: on the disk, replaced but possibly lost in a power cut, or not replaced at
  // all. In the last case the error is the whole answer; in the second it is added in brackets as
  // a warning.
  std::string text = durable ? "saved: " : f.saved ? "saved, not known to be on the disk: " : "not saved: ";
  if (!f.saved) return text + f.error + "\n";
  text += std::to_string(f.records) + " records to " + StateFilePath() + " in " +
          std::to_string(f.duration.count()) + " ms; journal " + std::to_string(turns_.Size()) + " bytes";
  if (!f.error.empty()) text += " (" + f.error + ")";
  return text + "\n";
}

// The start must come from the steady clock, which measures the duration; the time shown to people
// is the system clock's at the end of the save. Each figure is overwritten, so an error from an
// earlier save does not linger beside a later success.
void TSKD_APB_Server::NoteSave(std::chrono::steady_clock::time_point started, size_t records, bool saved,
                               bool durable, const std::string& error) {
  lastSave_.any = true;
  lastSave_.at = std::chrono::system_clock::now();
  lastSave_.duration =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  lastSave_.records = records;
  lastSave_.saved = saved;
  lastSave_.durable = durable;
  lastSave_.error = error;
}

}  // namespace service
