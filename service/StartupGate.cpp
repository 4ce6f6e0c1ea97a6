// The start-up configuration gate: while the service is unconfigured, every tick asks
// the configuration source for the designated computer and the port, and either
// configures the service (state file loaded), stops it (another computer is
// designated), or gives up until the next tick. The shipped source, the installation
// database, is here too: its session never outlives one pass.
#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include "common/ComputerName.h"
#include "database/IBDB.h"
#include "database/SettingsTable.h"
#include "database/StartupConnect.h"
#include "dbapi/ClientApi.h"
#include "exchange/FrameInterface.h"
#include "platform/Log.h"
#include "service/ApbServer.h"
#include "service/ConfigurationSource.h"

namespace service {

namespace {

constexpr const char* kSection = "ANTIPASSBACK";
constexpr const char* kCompKey = "TorvaneComp";
constexpr const char* kPortKey = "TorvanePort";
constexpr int32_t kDefaultPort = 1250;
constexpr std::chrono::milliseconds kPauseAfterFailedLogin{4000};

// The database session of one pass: the master module dmMaster with the exchange
// client it owns. Released (logout, disconnect) on every way out of the pass.
class GateSession {
 public:
  GateSession() = default;
  ~GateSession() { ReleaseMasterModule(); }
  GateSession(const GateSession&) = delete;
  GateSession& operator=(const GateSession&) = delete;

  // Frees the master module if there is one, ignoring a failure.
  void ReleaseMasterModule() {
    std::unique_ptr<database::TdmMaster> module = std::move(dmMaster);
    if (!module) return;
    try {
      module.reset();
    } catch (const std::exception& e) {
      platform::LogError(std::string("closing the database session failed: ") + e.what());
    } catch (...) {
      platform::LogError("closing the database session failed");
    }
  }

  std::unique_ptr<database::TdmMaster> dmMaster;
};

// Frees the settings reader the way every reader is freed.
struct ReaderDeleter {
  void operator()(database::TVtrIniFile* reader) const { database::TVtrIniFile::FreeLocked(reader); }
};
using ReaderPtr = std::unique_ptr<database::TVtrIniFile, ReaderDeleter>;

ConfigurationReading NotYet(ConfigurationWait why, std::string detail, bool pause) {
  ConfigurationReading reading;
  reading.why = why;
  reading.detail = std::move(detail);
  reading.pauseBeforeRetry = pause;
  return reading;
}

}  // namespace

ConfigurationReading DatabaseConfiguration::Read() {
  GateSession session;
  // Log in to the installation database.
  if (!database::StartupConnect(session.dmMaster, {Wait().stopAsked, Wait().waiting})) {
    const bool connected = session.dmMaster && session.dmMaster->IBD.Connected();
    const std::string why =
        !connected && session.dmMaster ? session.dmMaster->ConnectFailure() : std::string();
    session.ReleaseMasterModule();
    // No client library is not an unreachable database: the status names what to
    // install (or the bitness to use) instead of pointing at VTR.ini. The library is
    // looked for again at every pass.
    if (!connected && !database::ClientLibraryLoaded()) {
      return NotYet(ConfigurationWait::NoClientLibrary, database::ClientLibraryLoad().problem, true);
    }
    return NotYet(connected ? ConfigurationWait::LoginRefused : ConfigurationWait::DatabaseUnreachable, why,
                  true);
  }
  // Read the designated computer and the port. A setting that cannot be read is not
  // a setting that is absent: a failed statement gives up this pass (as a failed login
  // does), it never stands for the default.
  Configuration config;
  std::string readFailure;  // the setting and the database's text of a failed read
  {
    ReaderPtr reader;
    try {
      reader.reset(new database::TVtrIniFile(session.dmMaster.get()));
    } catch (const std::exception& e) {
      return NotYet(ConfigurationWait::ReaderFailed, e.what(), false);
    }
    using Outcome = database::TVtrIniFile::ReadOutcome;
    std::string error;
    std::string port;
    if (reader->Read(kSection, kCompKey, config.designatedComputer, &error) == Outcome::Failed) {
      readFailure = std::string(kCompKey) + ": " + error;
    } else if (config.designatedComputer.empty()) {
      return NotYet(ConfigurationWait::NoDesignatedComputer, "", false);
    } else {
      switch (reader->Read(kSection, kPortKey, port, &error)) {
        case Outcome::Failed:
          readFailure = std::string(kPortKey) + ": " + error;
          break;
        case Outcome::Absent:
          config.port = kDefaultPort;
          break;
        case Outcome::Found:  // a NULL, empty or malformed value also gives the default
          config.port = database::StoredTextToInteger(port, kDefaultPort);
          break;
      }
    }
  }
  if (!readFailure.empty()) {
    session.ReleaseMasterModule();
    return NotYet(ConfigurationWait::ReaderFailed, readFailure, true);
  }
  session.ReleaseMasterModule();
  ConfigurationReading reading;
  reading.configuration = std::move(config);
  return reading;
}

ConfigurationReading FixedConfiguration::Read() {
  if (!port_) return NotYet(ConfigurationWait::NoDesignatedComputer, "", false);
  Configuration config;
  config.port = *port_;
  if (!common::LocalComputerName(config.designatedComputer)) {
    return NotYet(ConfigurationWait::Failed, "this computer's name is not available", false);
  }
  ConfigurationReading reading;
  reading.configuration = std::move(config);
  return reading;
}

// Logs each outcome of the gate once, when it differs from the previous pass, so an
// operator sees what the service waits for without a line per tick.
void TSKD_APB_Server::ReportGateOutcome(GateOutcome outcome, const std::string& detail) {
  if (outcome == lastGateOutcome_ && detail == lastGateDetail_) return;
  const GateOutcome previous = lastGateOutcome_;
  lastGateOutcome_ = outcome;
  lastGateDetail_ = detail;
  const auto databaseWait = [](GateOutcome o) {
    return o == GateOutcome::DatabaseUnreachable || o == GateOutcome::NoClientLibrary ||
           o == GateOutcome::LoginRefused;
  };
  if (databaseWait(previous) && !databaseWait(outcome)) {
    platform::LogInfo("installation database reachable again: start-up login accepted");
  }
  switch (outcome) {
    case GateOutcome::None:
      break;
    case GateOutcome::DatabaseUnreachable:
      platform::LogError("installation database unreachable (" + (detail.empty() ? "see VTR.ini" : detail) +
                         "); retrying every few seconds");
      break;
    case GateOutcome::NoClientLibrary:
      platform::LogError("no database client library to reach the installation database (" + detail +
                         "); looking again every few seconds");
      break;
    case GateOutcome::LoginRefused:
      platform::LogError(
          "installation database refused the start-up login of \"SYSTEM\" (check the administrator "
          "password setting); retrying every few seconds");
      break;
    case GateOutcome::ReaderFailed:
      platform::LogError("cannot read the settings table of the installation database (" + detail +
                         "); retrying");
      break;
    case GateOutcome::NoDesignatedComputer:
      platform::LogError(
          "no designated computer configured (setting ANTIPASSBACK/TorvaneComp is empty or missing); "
          "the service does not listen until it is set");
      break;
    case GateOutcome::NoComputerName:
      platform::LogError(
          "this computer's name is not available (host name missing or longer than 15 bytes; "
          "set APB_COMPUTER_NAME); retrying");
      break;
    case GateOutcome::OtherComputer:
    case GateOutcome::Success:
    case GateOutcome::Failed:
      platform::Log(outcome == GateOutcome::Success ? platform::LogLevel::Info : platform::LogLevel::Error,
                    detail);
      break;
  }
}

void TSKD_APB_Server::StartupGate() {
  try {
    // The attempt may wait for the database (up to the login's probe bound): the
    // service's status says meanwhile what the last attempt found.
    SetStatusDetail(StatusDetail());
    const ConfigurationReading reading = source_->Read();
    if (!reading.configuration) {
      // A stop cut the attempt short, or came while it ended: the loop takes it up now.
      if (StopAsked()) return;
      ReportGateOutcome(OutcomeOf(reading.why), reading.detail);
      SetStatusDetail(StatusDetail());  // now, not after the pause
      if (reading.pauseBeforeRetry) gatePause_(kPauseAfterFailedLogin);
      return;
    }
    // Say that the database is back before anything this pass goes on to log.
    if (lastGateOutcome_ == GateOutcome::DatabaseUnreachable ||
        lastGateOutcome_ == GateOutcome::NoClientLibrary || lastGateOutcome_ == GateOutcome::LoginRefused) {
      ReportGateOutcome(GateOutcome::None, "");
    }
    // Only the designated computer runs the server; the stored name must match this
    // computer's upper-cased name exactly.
    const Configuration& config = *reading.configuration;
    std::string local;
    if (!common::LocalComputerName(local)) {
      ReportGateOutcome(GateOutcome::NoComputerName, "");
      return;
    }
    if (config.designatedComputer != local) {
      ReportGateOutcome(GateOutcome::OtherComputer,
                        "another computer is designated to run the anti-passback server (TorvaneComp \"" +
                            config.designatedComputer + "\", this computer \"" + local +
                            "\"): the service stops");
      ReportStopped();
      return;
    }
    if (!Configure(config.port)) {
      ReportGateOutcome(GateOutcome::Failed, configureError_);
      return;
    }
    ReportGateOutcome(GateOutcome::Success, ConfiguredText(local, config.port));
  } catch (const std::exception& e) {
    ReportGateOutcome(GateOutcome::Failed, std::string("start-up configuration failed: ") + e.what());
  } catch (...) {
    ReportGateOutcome(GateOutcome::Failed, "start-up configuration failed");
  }
}

bool TSKD_APB_Server::Configure(int32_t port) {
  if (!InfoList) {
    try {
      InfoList = std::make_unique<apb::TAPBInfoList>();
    } catch (const std::exception&) {
      configureError_ = "cannot create the passage register; retrying";
      return false;
    }
  }
  // The journal's lock is taken before the state file is read, so no second server
  // on the same files can change either in between.
  if (!OpenJournal()) return false;
  if (!LoadStateFile()) return false;
  if (!ReplayJournal()) return false;
  ListenPort = port;
  Configured = true;
  return true;
}

bool TSKD_APB_Server::OpenJournal() {
  std::string error;
  if (turns_.Open(StateFilePath(), error)) return true;
  configureError_ = "cannot open the journal: " + error + "; retrying";
  return false;
}

// The records accepted since the state file's last save go back into the register
// through the live path's merge. When the replay took anything or cut damage off,
// the state file is saved at once, which empties the journal. A long replay (a large
// journal on a slow disk) pings the watchdog as it moves on: the gate runs inside one
// pass of the loop, and the loop's own ping comes only after it.
bool TSKD_APB_Server::ReplayJournal() {
  bool changed = false;
  std::string error;
  if (!turns_.Replay(
          *InfoList, [this] { watchdog_.Pet(); }, changed, error)) {
    // A later save would empty the journal with what could not be read: the gate
    // tries the whole configuration again instead.
    configureError_ = "journal not fully replayed: " + error + "; retrying";
    return false;
  }
  if (changed) SaveStateFile();
  return true;
}

TSKD_APB_Server::GateOutcome TSKD_APB_Server::OutcomeOf(ConfigurationWait why) {
  switch (why) {
    case ConfigurationWait::DatabaseUnreachable:
      return GateOutcome::DatabaseUnreachable;
    case ConfigurationWait::NoClientLibrary:
      return GateOutcome::NoClientLibrary;
    case ConfigurationWait::LoginRefused:
      return GateOutcome::LoginRefused;
    case ConfigurationWait::ReaderFailed:
      return GateOutcome::ReaderFailed;
    case ConfigurationWait::NoDesignatedComputer:
      return GateOutcome::NoDesignatedComputer;
    case ConfigurationWait::Failed:
      break;
  }
  return GateOutcome::Failed;
}

std::string TSKD_APB_Server::ConfiguredText(const std::string& computer, int32_t port) {
  std::string text =
      "configured: designated computer " + computer + ", port " + std::to_string(port & 0xFFFF);
  if (port < 1 || port > 65535) {
    text +=
        " (setting TorvanePort " + std::to_string(port) + " is outside 1..65535; its low 16 bits are used)";
  }
  return text;
}

void TSKD_APB_Server::OnThreadMessage(const platform::ThreadMessage& message) {
  if (!database::DispatchAppMessage(message)) exchange::DispatchSweepTick(message);
}

// The pause runs inside the pass, after the login's wait for a silent server (which
// pings as it goes): without pings of its own, the two together could leave the
// service manager a gap of half its interval and the pause.
void TSKD_APB_Server::PauseFeedingWatchdog(std::chrono::milliseconds duration) {
  constexpr std::chrono::milliseconds kSlice{500};
  const auto end = std::chrono::steady_clock::now() + duration;
  for (;;) {
    watchdog_.Pet();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero() || !PauseUnlessStopAsked(std::min(left, kSlice))) return;
  }
}

void TSKD_APB_Server::SetGatePause(std::function<void(std::chrono::milliseconds)> pause) {
  gatePause_ = pause ? std::move(pause) : [this](std::chrono::milliseconds ms) { PauseFeedingWatchdog(ms); };
}

}  // namespace service
