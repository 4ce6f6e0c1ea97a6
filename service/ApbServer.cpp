// Lifecycle of the service module and its supervision loop.
#include "service/ApbServer.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <thread>

#include "common/Text.h"
#include "platform/Allocator.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"
#include "platform/PeerAllowList.h"
#include "platform/ProcessInfo.h"
#include "platform/Tick.h"

namespace service {

TSKD_APB_Server::TSKD_APB_Server() : TSKD_APB_Server(std::make_unique<DatabaseConfiguration>()) {}

TSKD_APB_Server::TSKD_APB_Server(std::unique_ptr<ConfigurationSource> source)
    : platform::Service("RUR_APB_Server", "Kelvor APB Service"),
      ServerSocket1(static_cast<platform::ServerSocketEvents&>(*this)),
      source_(std::move(source)),
      stateDirectory_(StateFolderFromEnvironment()),
      dispatch_(DispatchModeFromEnvironment()) {
  SetGatePause(nullptr);
  // The gate's attempt runs inside one pass of the loop, whose own watchdog ping
  // comes only after it, and a stop is taken up only between passes.
  source_->SetWait({[this] { return StopAsked(); }, [this] { watchdog_.Pet(); }});
}

TSKD_APB_Server::~TSKD_APB_Server() = default;

void TSKD_APB_Server::SetStateDirectory(std::string dir) {
  stateDirectory_ = platform::WithTrailingSeparator(std::move(dir));
}

std::string TSKD_APB_Server::StateFilePath() const { return stateDirectory_ + "Torvane.dat"; }

// ---- lifecycle ----

void TSKD_APB_Server::ServiceStart(bool& Started) {
  // A malformed allow-list must not quietly let everyone in: the service does not start.
  if (!ApplyAllowedClients() || !ApplyQueueAndConnectionBounds() || !ApplyLinkSettings() ||
      !ApplyJournalPolicy() || !ApplyCatchUp() || !ReadMetricsSetting() || !OpenStateFolder() ||
      !OpenControlSocket()) {
    Started = false;
    return;
  }
  if (dispatch_ == DispatchMode::Immediate) platform::LogInfo("socket events are dispatched as they arrive");
  CreateRegisters();
  StartMetrics();
  Started = true;
}

bool TSKD_APB_Server::ApplyAllowedClients() {
  const char* text = std::getenv(kAllowedClientsVariable);
  if (text == nullptr) {
    ServerSocket1.SetAllowList(std::nullopt);
    platform::LogWarning(std::string(kAllowedClientsVariable) +
                         " is not set: client connections are accepted from any address");
    return true;
  }
  platform::PeerAllowList list;
  std::string error;
  if (!platform::PeerAllowList::Parse(text, list, error)) {
    platform::LogError(std::string(kAllowedClientsVariable) + " " + error + "; the service does not start");
    return false;
  }
  platform::LogInfo("client connections are accepted only from " + list.Text());
  ServerSocket1.SetAllowList(std::move(list));
  return true;
}

bool TSKD_APB_Server::ApplyQueueAndConnectionBounds() {
  std::string error;
  if (!queueBounds_.Read(error) || !connectionBounds_.Read(error)) {
    platform::LogError(error + "; the service does not start");
    return false;
  }
  connectionBounds_.ApplyTo(ServerSocket1);
  platform::LogInfo("client limits: " + queueBounds_.Text() + "; " + connectionBounds_.Text());
  return true;
}

bool TSKD_APB_Server::ApplyLinkSettings() {
  std::string error;
  if (!ReadLinkSettings(links_, error)) {
    platform::LogError(error + "; the service does not start");
    return false;
  }
  ServerSocket1.SetKeepAlive(links_.keepAlive);
  platform::LogInfo(links_.Text());
  return true;
}

// A typo must not leave controllers without what they missed: an unknown value stops
// the start.
bool TSKD_APB_Server::ApplyCatchUp() {
  std::string error;
  if (!apb::ReadCatchUpSettings(catchUp_, error)) {
    platform::LogError(error + "; the service does not start");
    return false;
  }
  if (catchUp_.mode == apb::CatchUpMode::Missed) {
    platform::LogInfo("catch-up: what an address missed, within " + std::to_string(catchUp_.records) +
                      " records and " + std::to_string(catchUp_.seconds) + " s; else the whole register");
  } else if (catchUp_.mode == apb::CatchUpMode::Register) {
    platform::LogInfo("catch-up: every connection first receives the whole register");
  }
  return true;
}

// A typo must not silently weaken what an acknowledgement promises: an unknown value
// stops the start.
bool TSKD_APB_Server::ApplyJournalPolicy() {
  std::string error;
  apb::JournalPolicy policy = turns_.Policy();
  if (!apb::ReadJournalPolicy(policy, error)) {
    platform::LogError(error + "; the service does not start");
    return false;
  }
  turns_.SetPolicy(policy);
  platform::LogInfo(std::string("journal: ") + apb::JournalPolicyName(policy));
  return true;
}

// An address that does not parse stops the start: an operator who asked for metrics
// must not find out from a silent scrape target.
bool TSKD_APB_Server::ReadMetricsSetting() {
  const char* text = std::getenv(kMetricsListenVariable);
  if (text == nullptr || *text == '\0') return true;
  platform::HttpListenAddress address;
  std::string error;
  const bool parsed = platform::ParseHttpListenAddress(text, address, error);
  if (parsed && address.ipv6 && !platform::MetricsHttpServer::SupportsIpv6()) {
    error = "is an IPv6 address, and this build's HTTP library listens on IPv4 only";
  }
  if (!parsed || !error.empty()) {
    platform::LogError(std::string(kMetricsListenVariable) + "=\"" + common::ShownValue(text) + "\" " +
                       error + "; the service does not start");
    return false;
  }
  metricsAddress_ = address;
  return true;
}

// A port that cannot be taken is logged and the server runs on without metrics:
// serving the doors matters more than being watched.
void TSKD_APB_Server::StartMetrics() {
  if (!metricsAddress_) return;
  PublishCounters();
  std::string error;
  if (!metricsHttp_.Start(
          *metricsAddress_, [this] { return RenderMetricsText(published_.Latest()); }, error)) {
    platform::LogError(error + "; the server runs without its metrics endpoint");
    return;
  }
  platform::LogInfo("metrics at http://" + metricsAddress_->Text() + platform::MetricsHttpServer::kPath);
}

// The fields that are read rather than counted, then a copy for the HTTP side.
void TSKD_APB_Server::PublishCounters() {
  const platform::ServerSocket::RefusalCounts& refused = ServerSocket1.Refusals();
  counters_.refusedNotAllowed = refused.notAllowed;
  counters_.refusedAddressCap = refused.atAddressCap;
  counters_.refusedConnectionLimit = refused.atLimit;
  counters_.refusedNoDescriptor = refused.noDescriptor;
  counters_.bytesReceived = ServerSocket1.BytesReceived();
  counters_.bytesSent = ServerSocket1.BytesSent();
  counters_.outputBudgetClosures = ServerSocket1.OutputBudgetClosures();
  counters_.unsentOutputBytes = ServerSocket1.UnsentOutput();
  counters_.configured = Configured;
  counters_.clientsConnected = ServerSocket1.ConnectionCount();
  counters_.registerRecords = InfoList ? static_cast<uint64_t>(InfoList->Count()) : 0;
  counters_.queuedRecords = ClientsList ? ClientsList->QueuedRecords() : 0;
  published_.Publish(counters_);
}

void TSKD_APB_Server::CreateRegisters() {
  BatchCount = 0;
  try {
    InfoList = std::make_unique<apb::TAPBInfoList>();
  } catch (const std::exception& e) {
    InfoList.reset();
    platform::LogError(std::string("cannot create the passage register: ") + e.what());
  }
  try {
    ClientsList = std::make_unique<apb::TAPBClientsList>();
    ClientsList->SetQueueBudget(queueBounds_.Budget());
    ClientsList->SetTimeEvery(links_.timeEveryMs);
    ClientsList->SetCatchUp(catchUp_, InfoList.get());
  } catch (const std::exception& e) {
    ClientsList.reset();
    platform::LogError(std::string("cannot create the client registry: ") + e.what());
  }
  DayStamp = platform::DayNumber(platform::LocalNow());
}

void TSKD_APB_Server::ReleaseRegisters() {
  metricsHttp_.Stop();  // before anything it reports on goes away
  // Each step on its own, so a failing one does not keep the others from running.
  try {
    EndTurn();  // what the last turn holds is stored, answered and passed on first
  } catch (const std::exception& e) {
    platform::LogError(std::string("the last turn's answers were not sent: ") + e.what());
  }
  try {
    FinishRunningSave();  // a save on the saver thread ends (and is taken up) first
    SaveStateFile();
  } catch (const std::exception& e) {
    platform::LogError(std::string("state file not saved: ") + e.what());
  }
  turns_.Close();
  // No database session outlives a pass of the gate: there is none to release here.
  InfoList.reset();
  ClientsList.reset();
}

void TSKD_APB_Server::ServiceStop(bool& Stopped) {
  Stopped = true;
  ReleaseRegisters();
  CloseControlSocket();
}

void TSKD_APB_Server::ServiceShutdown() {
  ReleaseRegisters();
  CloseControlSocket();
}

// The stop has saved what there was to save (or the service ends without a stop:
// a failed start, a failure, another computer designated); nothing touches the state
// folder after this. On Windows the manager may start the next instance the moment
// it hears of the stop, while this process is still ending.
void TSKD_APB_Server::OnEnd() {
  turns_.Close();
  CloseControlSocket();
  stateLock_.Release();
}

// ---- the loop ----

// The queued socket events and control codes of a pass are processed before its tick, so
// that what they bring (answers owed, records broadcast, new clients' time messages)
// leaves in the client pass of the same pass, not one period later.
//
// The first pass runs at once: a standby that takes over reads its configuration and
// listens without waiting a period first. Every later pass waits for its tick.
void TSKD_APB_Server::ServiceExecute() {
  bool firstPass = true;
  while (!Terminated()) {
    // A stop asked for during the last pass (one that cut the gate's pause short, say)
    // is taken up now, not one period later.
    if (!firstPass && !StopAsked()) WaitForNextTick();
    firstPass = false;
    const auto passStart = std::chrono::steady_clock::now();
    ProcessQueuedRequests();
    if (Terminated()) break;  // a stop or shutdown was taken up
    SupervisionTick();
    EndPass(passStart);
  }
}

// What the service manager, the watchdog and the metrics hear after every pass.
void TSKD_APB_Server::EndPass(std::chrono::steady_clock::time_point passStart) {
  SetStatusDetail(StatusDetail());
  watchdog_.Pet();
  counters_.loopPass.Observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - passStart).count());
  if (metricsHttp_.Running()) PublishCounters();
}

// The wait. In tick mode the socket events wait in the kernel meanwhile; in immediate
// mode they are dispatched as they arrive until the period is over. Waits end one
// period apart, however long the work between them took, so nothing waits longer
// than one period for the next pass; a pass that overran its period is followed by
// a whole period, never by passes back to back.
void TSKD_APB_Server::WaitForNextTick() {
  const auto now = std::chrono::steady_clock::now();
  if (nextWaitEnd_ <= now || nextWaitEnd_ - now > loopPeriod_) nextWaitEnd_ = now + loopPeriod_;
  if (dispatch_ == DispatchMode::Immediate) {
    DispatchUntil(nextWaitEnd_);
  } else {
    std::this_thread::sleep_until(nextWaitEnd_);
  }
  nextWaitEnd_ += loopPeriod_;
}

// Loop turns until the deadline: each waits for socket events no longer than the time
// left (not at all while write opportunities are due), dispatches them and runs the
// write opportunities they scheduled.
void TSKD_APB_Server::DispatchUntil(std::chrono::steady_clock::time_point deadline) {
  using std::chrono::milliseconds;
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= milliseconds::zero()) return;
    const auto waitMs = std::chrono::ceil<milliseconds>(left).count();
    if (PollTurn(static_cast<int>(std::min<decltype(waitMs)>(waitMs, 60000))) < 0) {
      // Waiting itself fails: sleep out the period rather than spin; the pass after
      // the tick polls again.
      if (!pollFailureReported_) platform::LogWarning("waiting for socket events failed");
      pollFailureReported_ = true;
      std::this_thread::sleep_until(deadline);
      return;
    }
    pollFailureReported_ = false;
  }
}

// Every socket event that is ready, then the control codes. Socket events go
// first so that a stop taken up in this pass still saves what they brought.
void TSKD_APB_Server::ProcessQueuedRequests() {
  if (PollTurn(0) < 0) platform::LogWarning("waiting for socket events failed");
  ProcessRequests();
}

int TSKD_APB_Server::PollTurn(int timeoutMs) {
  const int polled = ServerSocket1.Poll(timeoutMs);
  try {
    EndTurn();
  } catch (const std::exception& e) {
    // Out of memory while answering: the loop goes on; the senders resend.
    platform::LogError(std::string("end of the loop turn failed: ") + e.what());
  }
  try {
    TakeUpSave();
  } catch (const std::exception& e) {
    platform::LogError(std::string("the end of a save was not taken up: ") + e.what());
  }
  return polled;
}

void TSKD_APB_Server::SupervisionTick() {
  ServeControl();  // its time limits, whatever else the tick does
  if (!Configured) {
    StartupGate();
    // The pass that configured opens the listener too, rather than the next tick; the
    // client work waits for that tick (no client can have connected yet). A service
    // asked to stop meanwhile takes the stop up next and never starts listening.
    if (Configured && !StopAsked()) KeepListenerOpen();
    return;
  }
  if (!KeepListenerOpen() || !ClientsList) return;
  ServeClients();
}

// The configured tick's work on the clients once the listener is open.
void TSKD_APB_Server::ServeClients() {
  ClientPass();
  ResendSweep();
  EnforceQueueBounds();
  DayChange();
  ReturnDrainedMemory();
}

bool TSKD_APB_Server::KeepListenerOpen() {
  if (ServerSocket1.Active()) return true;
  ServerSocket1.SetPort(ListenPort);
  std::string error;
  if (!ServerSocket1.Open(error)) {
    // Retried every tick; said once until it works.
    if (!listenFailureReported_) platform::LogWarning(error + "; retrying every tick");
    listenFailureReported_ = true;
    return false;
  }
  listenFailureReported_ = false;
  platform::LogInfo("listening on port " + std::to_string(ServerSocket1.BoundPort()));
  return true;
}

// Raises a write opportunity for every client while holding the registry lock; the
// write handler takes the same (re-entrant) lock again.
void TSKD_APB_Server::ClientPass() {
  ClientsList->NewCatchUpPass();
  ClientsList->ForEachClient([](platform::ClientConnection& socket) { socket.Write(); });
}

void TSKD_APB_Server::ResendSweep() { counters_.resentRecords += ClientsList->Sweep(); }

// Closes the clients whose queues passed a bound: those the queue budget dropped
// (their records are gone already) and those that have left records waiting for
// longer than the acknowledgement timeout. Their connections close at the socket
// layer's next safe point; the disconnect event removes them from the registry.
void TSKD_APB_Server::EnforceQueueBounds() {
  constexpr int kLinesPerStep = 20;  // a mass closing is summed up after these
  int lines = 0;
  size_t unlogged = 0;
  auto close = [&](int handle, const std::string& why) {
    if (lines < kLinesPerStep) {
      if (CloseClient(handle, why)) ++lines;
    } else if (platform::ServerClientConnection* c = ServerSocket1.Find(handle);
               c != nullptr && c->Connected()) {
      c->Close();
      ++unlogged;
    }
  };
  for (const QueueBounds::Closing& c : queueBounds_.Passed(*ClientsList, platform::GetTickCount())) {
    close(c.handle, c.why);
  }
  if (unlogged > 0) {
    platform::LogWarning("closed " + std::to_string(unlogged) +
                         " more client connection(s) for their queues");
  }
}

bool TSKD_APB_Server::CloseClient(int handle, const std::string& why) {
  platform::ServerClientConnection* c = ServerSocket1.Find(handle);
  if (c == nullptr || !c->Connected()) return false;
  platform::LogWarning("closing client connection " + std::to_string(handle) + " from " + c->PeerText() +
                       ": " + why);
  c->Close();
  return true;
}

// Once the queues and the output a burst filled have drained, the memory they took is
// free but still the process's: the heap keeps it for the next burst. A server that
// carried a thousand clients through a million records would stay at that peak for
// good, so at the first tick that finds everything drained after a large burst, the
// heap hands its free pages back. Small bursts are left alone: there is little to give
// and the walk is not free.
void TSKD_APB_Server::ReturnDrainedMemory() {
  constexpr size_t kRecordsWorthReturning = 100000;    // about 5 MB of queue entries
  constexpr size_t kOutputWorthReturning = 16u << 20;  // bytes
  const size_t queued = ClientsList->QueuedRecords();
  const size_t output = ServerSocket1.UnsentOutput();
  queuedPeak_ = std::max(queuedPeak_, queued);
  outputPeak_ = std::max(outputPeak_, output);
  if (queued != 0 || output != 0) return;
  if (queuedPeak_ < kRecordsWorthReturning && outputPeak_ < kOutputWorthReturning) return;
  queuedPeak_ = 0;
  outputPeak_ = 0;
  platform::ReturnFreeMemory();
}

void TSKD_APB_Server::DayChange() {
  const int32_t today = platform::DayNumber(platform::LocalNow());
  if (today == DayStamp) return;
  DayStamp = today;
  ClientsList->MarkAllTimeDue();
}

}  // namespace service
