// The service module's control socket: the status report (text and JSON) and the save
// on request, served from the worker's loop.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "common/ComputerName.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/Tick.h"
#include "service/ApbServer.h"

#ifndef APB_VERSION
#define APB_VERSION "unknown"
#endif

namespace service {
namespace {

using nlohmann::json;

std::string LocalTimeText(std::chrono::system_clock::time_point t) {
  const platform::LocalDateTime local = platform::LocalDateTimeAt(std::chrono::system_clock::to_time_t(t));
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.year, local.month, local.day, local.hour,
                local.minute, local.second);
  return text;
}

// "3d 04:05:06", "04:05:06".
std::string DurationText(int64_t seconds) {
  char text[48];
  const int64_t days = seconds / 86400;
  const auto h = static_cast<int>(seconds / 3600 % 24);
  const auto m = static_cast<int>(seconds / 60 % 60);
  const auto s = static_cast<int>(seconds % 60);
  if (days > 0) {
    std::snprintf(text, sizeof text, "%lldd %02d:%02d:%02d", static_cast<long long>(days), h, m, s);
  } else {
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", h, m, s);
  }
  return text;
}

// Milliseconds as seconds with one decimal: "12.3 s".
std::string SecondsText(uint64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
  return text;
}

std::string Padded(std::string text, size_t width) {
  text.append(text.size() < width ? width - text.size() : 1, ' ');
  return text;
}

// The text form: the same figures as the JSON object, for a person.
std::string RenderText(const json& s) {
  std::string t = "apb-server " + s["version"].get<std::string>() + ", pid " +
                  std::to_string(s["pid"].get<long>()) + ", up " +
                  DurationText(s["uptime_s"].get<int64_t>()) + "\n";
  if (s["configured"].get<bool>()) {
    t += "configured: designated computer " + s["designated_computer"].get<std::string>() + ", port " +
         std::to_string(s["port"].get<int>()) + (s["listening"].get<bool>() ? "" : " (not listening yet)") +
         "\n";
  } else {
    t += "not configured: waiting for " + s["waiting_for"].get<std::string>() + "\n";
  }
  t += "dispatch " + s["dispatch"].get<std::string>() + ", journal " +
       s["journal"]["policy"].get<std::string>() + " (" +
       std::to_string(s["journal"]["bytes"].get<uint64_t>()) + " bytes), register " +
       std::to_string(s["register_records"].get<uint64_t>()) + " records\n";
  t += "unsent output of all clients: " + std::to_string(s["unsent_output_bytes"].get<uint64_t>()) + " bytes\n";
  const json& save = s["last_save"];
  if (save.is_null()) {
    t += "last save: none since the start\n";
  } else {
    t += "last save: " + save["at"].get<std::string>() + ", " +
         std::to_string(save["duration_ms"].get<int64_t>()) + " ms, " +
         std::to_string(save["records"].get<uint64_t>()) + " records, " +
         (save["durable"].get<bool>() ? std::string("on the disk")
          : save["saved"].get<bool>() ? "written but not known to be on the disk"
                                      : std::string("FAILED")) +
         (save["error"].get<std::string>().empty() ? "" : ": " + save["error"].get<std::string>()) + "\n";
  }
  const json& aside = s["state_file"]["set_aside"];
  if (!aside.is_null()) {
    t += "STATE FILE SET ASIDE: " + s["state_file"]["path"].get<std::string>() + " could not be loaded (" +
         aside["why"].get<std::string>() + "); kept as " + aside["as"].get<std::string>() + " since " +
         aside["at"].get<std::string>() + ", the register started empty\n";
  }
  const json& clients = s["clients"];
  t += "clients: " + std::to_string(clients.size()) + "\n";
  if (clients.empty()) return t;
  const size_t widths[] = {24, 20, 10, 8, 6, 8, 8, 8, 10, 10, 10, 8};
  const char* heads[] = {"ADDRESS", "CONNECTED SINCE", "UNSENT",   "OUTSTND",  "BATCH",  "AGE",
                         "UNACKED", "RESENT",          "OUTBYTES", "RECEIVED", "PASSED", "IDLE"};
  for (size_t i = 0; i < std::size(heads); ++i) t += Padded(heads[i], widths[i]);
  while (t.back() == ' ') t.pop_back();
  t += "\n";
  for (const json& c : clients) {
    const bool outstanding = c["batch_id"].get<int>() != 0;
    const std::string cells[] = {
        c["address"].get<std::string>(),
        c["connected_since"].get<std::string>(),
        // A count the report had no time for shows the bound it holds: "<=N".
        (c["unsent_exact"].get<bool>() ? "" : "<=") + std::to_string(c["unsent"].get<uint64_t>()),
        std::to_string(c["outstanding"].get<uint64_t>()),
        outstanding ? std::to_string(c["batch_id"].get<int>()) : "-",
        outstanding ? SecondsText(c["batch_age_ms"].get<uint64_t>()) : "-",
        c["unsent"].get<uint64_t>() > 0 ? SecondsText(c["unacknowledged_ms"].get<uint64_t>()) : "-",
        std::to_string(c["resent"].get<uint64_t>()),
        std::to_string(c["output_bytes"].get<uint64_t>()),
        std::to_string(c["received"].get<uint64_t>()),
        std::to_string(c["passed_on"].get<uint64_t>()),
        SecondsText(c["idle_ms"].get<uint64_t>()),
    };
    for (size_t i = 0; i < std::size(cells); ++i) t += Padded(cells[i], widths[i]);
    while (!t.empty() && t.back() == ' ') t.pop_back();
    t += "\n";
  }
  return t;
}

}  // namespace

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
    control_.Close();
    return true;
  }
  platform::LogInfo("control socket " + path + " (from " + origin + "), for the server's own user only");
  return true;
}

void TSKD_APB_Server::CloseControlSocket() {
  ServerSocket1.WatchDescriptor(-1, {});
  control_.Close();
}

void TSKD_APB_Server::ServeControl() {
  try {
    control_.Serve([this](const std::string& request) { return ControlReply(request); });
  } catch (const std::exception& e) {
    platform::LogError(std::string("control request failed: ") + e.what());
  }
}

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
  std::string why;
  switch (lastGateOutcome_) {
    case GateOutcome::None:
    case GateOutcome::Success:
      why = "the first reading of the configuration";
      break;
    case GateOutcome::DatabaseUnreachable:
      why = "the installation database (unreachable: " + (lastGateDetail_.empty() ? "see VTR.ini" : lastGateDetail_) + ")";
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
      why = "nothing: " + lastGateDetail_;
      break;
    case GateOutcome::Failed:
      why = "a configuration that works (" + lastGateDetail_ + ")";
      break;
  }
  return why;
}

std::string TSKD_APB_Server::StatusDetail() const {
  if (!Configured) return "waiting for " + WaitingFor();
  const int port = ListenPort & 0xFFFF;
  if (!ServerSocket1.Active()) return "configured, not yet listening on port " + std::to_string(port);
  const size_t clients = ServerSocket1.ConnectionCount();
  return "serving " + std::to_string(clients) + (clients == 1 ? " client" : " clients") + " on port " +
         std::to_string(ServerSocket1.BoundPort());
}

std::string TSKD_APB_Server::StatusReply(bool asJson) {
  const uint32_t now = platform::GetTickCount();
  json s;
  s["version"] = APB_VERSION;
  s["pid"] = static_cast<long>(::getpid());
  s["uptime_s"] =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - startedAt_).count();
  s["configured"] = Configured;
  if (Configured) {
    std::string computer;
    s["designated_computer"] = common::LocalComputerName(computer) ? computer : std::string("?");
    s["waiting_for"] = nullptr;
  } else {
    s["designated_computer"] = nullptr;
    s["waiting_for"] = WaitingFor();
  }
  const bool listening = ServerSocket1.Active();
  s["listening"] = listening;
  s["port"] = listening ? static_cast<int>(ServerSocket1.BoundPort()) : static_cast<int>(ListenPort & 0xFFFF);
  s["dispatch"] = DispatchModeName(dispatch_);
  s["journal"] = {{"policy", apb::JournalPolicyName(turns_.Policy())}, {"bytes", turns_.Size()}};
  s["register_records"] = InfoList ? static_cast<uint64_t>(InfoList->Count()) : uint64_t{0};
  s["unsent_output_bytes"] = static_cast<uint64_t>(ServerSocket1.UnsentOutput());
  if (lastSave_.any) {
    s["last_save"] = {{"at", LocalTimeText(lastSave_.at)},
                      {"duration_ms", lastSave_.duration.count()},
                      {"records", static_cast<uint64_t>(lastSave_.records)},
                      {"saved", lastSave_.saved},
                      {"durable", lastSave_.durable},
                      {"error", lastSave_.error}};
  } else {
    s["last_save"] = nullptr;
  }
  s["state_file"] = {{"path", StateFilePath()}, {"set_aside", nullptr}};
  if (setAside_.any) {
    s["state_file"]["set_aside"] = {
        {"as", setAside_.aside}, {"at", LocalTimeText(setAside_.at)}, {"why", setAside_.why}};
  }
  json clients = json::array();
  if (ClientsList) {
    for (const apb::TAPBClientsList::ClientFigures& f : ClientsList->Figures(statusVisits_)) {
      const platform::ServerClientConnection* c = ServerSocket1.Find(f.handle);
      clients.push_back({
          {"handle", f.handle},
          {"address", c != nullptr ? c->PeerEndpointText() : std::string("?")},
          {"connected_since", LocalTimeText(f.connectedAt)},
          {"connected_ms", now - f.connectedTick},
          {"unsent", static_cast<uint64_t>(f.waiting)},
          {"unsent_exact", f.waitingExact},
          {"outstanding", static_cast<uint64_t>(f.outstanding)},
          {"batch_id", f.batchId},
          {"batch_age_ms", f.batchId != 0 ? now - f.batchTick : 0u},
          {"unacknowledged_ms", f.waiting > 0 ? now - f.waitingSince : 0u},
          {"resent", f.resent},
          {"output_bytes", c != nullptr ? static_cast<uint64_t>(c->PendingOutput()) : uint64_t{0}},
          {"received", f.received},
          {"passed_on", f.passedOn},
          {"idle_ms", now - f.lastActivityTick},
      });
    }
  }
  s["clients"] = std::move(clients);
  // Text from the system (paths, the database's messages) need not be UTF-8: a byte
  // that is not becomes U+FFFD rather than failing the whole report.
  if (asJson) return s.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  return RenderText(s);
}

// Through the same save as every 101st batch: what the current turn holds goes to the
// journal and out first, then the state file, and a durable save empties the journal.
std::string TSKD_APB_Server::SaveReply() {
  if (!Configured || !InfoList) return "not saved: the server is not configured yet\n";
  EndTurn();
  if (InfoList->Count() == 0)
    return "not saved: the register is empty (an empty register never replaces the file)\n";
  const bool durable = SaveStateFile();
  BatchCount = 0;  // the next periodic save counts from here, as after every save
  const SaveFigures& f = lastSave_;
  std::string text = durable ? "saved: " : f.saved ? "saved, not known to be on the disk: " : "not saved: ";
  if (!f.saved) return text + f.error + "\n";
  text += std::to_string(f.records) + " records to " + StateFilePath() + " in " +
          std::to_string(f.duration.count()) + " ms; journal " +
          std::to_string(turns_.Size()) + " bytes";
  if (!f.error.empty()) text += " (" + f.error + ")";
  return text + "\n";
}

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
