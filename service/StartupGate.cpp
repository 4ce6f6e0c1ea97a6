// The start-up configuration gate: while the service is unconfigured, every tick logs
// in to the installation database, reads the port and the designated computer, and
// either configures the service (state file loaded), stops it (another computer is
// designated), or gives up until the next tick. The database session never outlives
// one pass.
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "common/ComputerName.h"
#include "database/IBDB.h"
#include "database/SettingsTable.h"
#include "database/StartupConnect.h"
#include "exchange/FrameInterface.h"
#include "platform/Log.h"
#include "service/ApbServer.h"

namespace service {

namespace {

constexpr const char* kSection = "ANTIPASSBACK";
constexpr const char* kCompKey = "TorvaneComp";
constexpr const char* kPortKey = "TorvanePort";
constexpr int32_t kDefaultPort = 1250;
constexpr std::chrono::milliseconds kPauseAfterFailedLogin{4000};

// Frees the settings reader the way every reader is freed.
struct ReaderDeleter {
  void operator()(database::TVtrIniFile* reader) const { database::TVtrIniFile::FreeLocked(reader); }
};
using ReaderPtr = std::unique_ptr<database::TVtrIniFile, ReaderDeleter>;

// Releases the master module on every way out of a pass.
struct MasterModuleRelease {
  ~MasterModuleRelease() { ReleaseMasterModule(); }
};

}  // namespace

void ReleaseMasterModule() {
  database::TdmMaster* module = database::dmMaster;
  database::dmMaster = nullptr;
  if (module == nullptr) return;
  try {
    delete module;
  } catch (const std::exception& e) {
    platform::LogError(std::string("closing the database session failed: ") + e.what());
  } catch (...) {
    platform::LogError("closing the database session failed");
  }
}

// Logs each outcome of the gate once, when it differs from the previous pass, so an
// operator sees what the service waits for without a line per tick.
void TSKD_APB_Server::ReportGateOutcome(GateOutcome outcome, const std::string& detail) {
  if (outcome == lastGateOutcome_ && detail == lastGateDetail_) return;
  const GateOutcome previous = lastGateOutcome_;
  lastGateOutcome_ = outcome;
  lastGateDetail_ = detail;
  if ((previous == GateOutcome::DatabaseUnreachable || previous == GateOutcome::LoginRefused) &&
      outcome != GateOutcome::DatabaseUnreachable && outcome != GateOutcome::LoginRefused) {
    platform::LogInfo("installation database reachable again: start-up login accepted");
  }
  switch (outcome) {
    case GateOutcome::None:
      break;
    case GateOutcome::DatabaseUnreachable:
      platform::LogError("installation database unreachable (see VTR.ini); retrying every few seconds");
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
  MasterModuleRelease release;
  try {
    // 1. Log in to the installation database.
    if (!database::StartupConnect()) {
      const bool connected = database::dmMaster != nullptr && database::dmMaster->IBD.Connected();
      ReleaseMasterModule();
      ReportGateOutcome(connected ? GateOutcome::LoginRefused : GateOutcome::DatabaseUnreachable, "");
      gatePause_(kPauseAfterFailedLogin);
      return;
    }
    // Say that the database is back before anything this pass goes on to log.
    if (lastGateOutcome_ == GateOutcome::DatabaseUnreachable || lastGateOutcome_ == GateOutcome::LoginRefused) {
      ReportGateOutcome(GateOutcome::None, "");
    }
    // 2-5. Read the designated computer and the port.
    std::string name;
    std::string readFailure;  // the setting and the database's text of a failed read
    {
      ReaderPtr reader;
      try {
        reader.reset(new database::TVtrIniFile());
      } catch (const std::exception& e) {
        ReportGateOutcome(GateOutcome::ReaderFailed, e.what());
        return;
      }
      // A setting that cannot be read is not a setting that is absent: a failed
      // statement gives up this pass (as a failed login does), it never stands for
      // the default.
      using Outcome = database::TVtrIniFile::ReadOutcome;
      std::string error;
      if (reader->Read(kSection, kCompKey, name, &error) == Outcome::Failed) {
        readFailure = std::string(kCompKey) + ": " + error;
      } else if (name.empty()) {
        ReportGateOutcome(GateOutcome::NoDesignatedComputer, "");
        return;
      } else {
        std::string port;
        switch (reader->Read(kSection, kPortKey, port, &error)) {
          case Outcome::Failed:
            readFailure = std::string(kPortKey) + ": " + error;
            break;
          case Outcome::Absent:
            ListenPort = kDefaultPort;
            break;
          case Outcome::Found:  // a NULL, empty or malformed value also gives the default
            ListenPort = database::StoredTextToInteger(port, kDefaultPort);
            break;
        }
      }
    }
    if (!readFailure.empty()) {
      ReleaseMasterModule();
      ReportGateOutcome(GateOutcome::ReaderFailed, readFailure);
      gatePause_(kPauseAfterFailedLogin);
      return;
    }
    // 6-7. Only the designated computer runs the server; the stored name must match
    // this computer's upper-cased name exactly.
    std::string local;
    if (!common::LocalComputerName(local)) {
      ReportGateOutcome(GateOutcome::NoComputerName, "");
      return;
    }
    if (name != local) {
      ReleaseMasterModule();
      ReportGateOutcome(GateOutcome::OtherComputer,
                        "another computer is designated to run the anti-passback server (TorvaneComp \"" + name +
                            "\", this computer \"" + local + "\"): the service stops");
      ReportStopped();
      return;
    }
    // 8-10. Configured: the register comes from the state file.
    if (!InfoList) {
      try {
        InfoList = std::make_unique<apb::TAPBInfoList>();
      } catch (const std::exception&) {
        ReportGateOutcome(GateOutcome::Failed, "cannot create the passage register; retrying");
        return;
      }
    }
    LoadStateFile();
    Configured = true;
    const int32_t port = ListenPort & 0xFFFF;
    std::string detail = "configured: designated computer " + local + ", port " + std::to_string(port);
    if (ListenPort < 1 || ListenPort > 65535) {
      detail += " (setting TorvanePort " + std::to_string(ListenPort) + " is outside 1..65535; its low 16 bits are used)";
    }
    ReportGateOutcome(GateOutcome::Success, detail);
  } catch (const std::exception& e) {
    ReportGateOutcome(GateOutcome::Failed, std::string("start-up configuration failed: ") + e.what());
  } catch (...) {
    ReportGateOutcome(GateOutcome::Failed, "start-up configuration failed");
  }
}

void TSKD_APB_Server::OnThreadMessage(const platform::ThreadMessage& message) {
  if (!database::DispatchAppMessage(message)) exchange::DispatchSweepTick(message);
}

void TSKD_APB_Server::SetGatePause(std::function<void(std::chrono::milliseconds)> pause) {
  gatePause_ = pause ? std::move(pause) : [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
}

}  // namespace service
