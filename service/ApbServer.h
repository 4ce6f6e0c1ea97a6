// The service module of the anti-passback server: its lifecycle, the once-a-second
// supervision loop, the five client connection handlers and the state file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apb/CatchUp.h"
#include "apb/ClientsList.h"
#include "apb/InfoList.h"
#include "apb/ReadOutcome.h"
#include "platform/ControlSocket.h"
#include "platform/LockFile.h"
#include "platform/MetricsHttp.h"
#include "platform/ServerSocket.h"
#include "platform/Service.h"
#include "platform/Watchdog.h"
#include "service/BackgroundSave.h"
#include "service/ConfigurationSource.h"
#include "service/ConnectionBounds.h"
#include "service/Dispatch.h"
#include "service/LinkSettings.h"
#include "service/QueueBounds.h"
#include "service/ServerCounters.h"
#include "service/StatusReport.h"
#include "service/TurnJournal.h"

namespace service {

// The service RUR_APB_Server ("Kelvor APB Service"). It owns the listener, the
// passage register and the client registry for its whole run.
// Thread rule: everything below runs on the service's worker thread: the events,
// the loop, the handlers (dispatched by the loop), the state file. The only
// exceptions are construction, the setters (before the service starts) and
// destruction (after it has stopped).
class TSKD_APB_Server : public platform::Service, private platform::ServerSocketEvents {
 public:
  static constexpr int kSaveEveryBatches = 100;  // the file is written at every 101st merged batch
  // Comma-separated addresses and CIDR ranges of the clients allowed to connect
  // (platform::PeerAllowList); unset: any address. Read once, at start.
  static constexpr const char* kAllowedClientsVariable = "APB_ALLOWED_CLIENTS";
  // host:port of the Prometheus metrics endpoint (platform::ParseHttpListenAddress);
  // unset or empty: none. Read once, at start.
  static constexpr const char* kMetricsListenVariable = "APB_METRICS_LISTEN";

  // Configured from the installation database (DatabaseConfiguration).
  TSKD_APB_Server();
  // Configured from `source` (tests and benchmarks).
  explicit TSKD_APB_Server(std::unique_ptr<ConfigurationSource> source);
  ~TSKD_APB_Server() override;

  // The state folder: "Torvane.dat", its journal and the lock file "apb-server.lock".
  // APB_STATE_DIR when set, else the executable's folder; ServiceStart refuses a
  // folder that is not an existing absolute path, or one another server has locked.
  static constexpr const char* kStateDirVariable = "APB_STATE_DIR";
  static constexpr const char* kLockFileName = "apb-server.lock";
  static std::string StateFolderFromEnvironment();
  // Directory of "Torvane.dat", with or without a trailing '/'; only tests change it.
  void SetStateDirectory(std::string dir);
  std::string StateFilePath() const;
  // Period of the supervision loop (default 1000 ms); only tests shorten it.
  // Takes effect from the next wait, which then lasts the new period.
  void SetLoopPeriod(std::chrono::milliseconds period) {
    loopPeriod_ = period;
    nextWaitEnd_ = {};
  }
  // What one status report may spend counting the clients' unsent keys (visits of
  // pending records, TAPBClientsList::Figures); only tests change it.
  void SetStatusVisits(uint64_t visits) { statusVisits_ = visits; }
  // When socket events are dispatched; set from APB_DISPATCH at construction.
  void SetDispatchMode(DispatchMode mode) { dispatch_ = mode; }
  DispatchMode Dispatch() const { return dispatch_; }

  // Service events. The start fails (the service does not run) only when the
  // allow-list setting or a client limit setting is malformed.
  void ServiceStart(bool& Started);
  void ServiceExecute();
  void ServiceStop(bool& Stopped);
  void ServiceShutdown();

  // One tick of the supervision loop: the gate while unconfigured (and the listener
  // once it configures), else the listener, the client pass, the resend sweep and the
  // day change.
  void SupervisionTick();

  // The end of a successful gate pass: the passage register created if absent, the
  // state file loaded into it, ListenPort := port and Configured set; the tick that
  // called the gate opens the listener. False, and still unconfigured, when the register cannot be
  // created.
  bool Configure(int32_t port);

  // Start and stop actions on the two registers.
  void CreateRegisters();
  void ReleaseRegisters();

  // The state file (Torvane.dat): load into and save from the passage register.
  // Failures are logged and swallowed; the previous file survives a failed save.
  // A file that is there but cannot be read (no permission, not a regular file, too
  // large for memory) is never replaced: the load sets it aside under a name that
  // says why (apb::SetStateFileAside) and the register starts empty. Only when it can
  // be neither read nor set aside is the load false (configureError_ says why): the
  // server then stays unconfigured, so that no save can replace it, and the gate
  // tries again at its next pass.
  // A save returns true when it is durable (the new file and its name flushed to the
  // disk); the journal is then emptied, since the file holds all it held.
  bool LoadStateFile();
  bool SaveStateFile();
  // The save of every 101st batch and of "save": a snapshot of the register and the
  // journal's mark taken now (a frozen copy that shares the chunks: a reference each),
  // written by the saver thread (BackgroundSave) while the loop serves on. When one is
  // running already, exactly one more follows it (however many come due meanwhile).
  // Its outcome is taken up by TakeUpSave at the next loop turn: logged as a save on
  // the worker is, and only a durable one empties the journal up to its mark. False
  // when nothing was started (no register, an empty one, or one more noted).
  bool StartSave();
  // Takes up the outcome of a finished background save (and starts the one more
  // that came due meanwhile); nothing while it writes. Run after every loop turn.
  void TakeUpSave();
  // Waits for a running background save and takes its outcome up, without starting
  // the one more (the caller saves next). The stop's first step, and "save"'s.
  void FinishRunningSave();

  // The local control socket (platform/ControlSocket.h), served by the loop with the
  // client sockets. Requests: "status" (text for a person), "status json" (the same
  // figures as one JSON object), "save" (the state file saved now, as at every 101st
  // batch). Returns the reply; empty for anything else (the connection is closed).
  std::string ControlReply(const std::string& request);

  // The client connection handlers.
  void ServerSocket1ClientConnect(platform::ServerSocket& Sender, platform::ServerClientConnection& Socket);
  void ServerSocket1ClientDisconnect(platform::ServerSocket& Sender,
                                     platform::ServerClientConnection& Socket);
  void ServerSocket1ClientError(platform::ServerSocket& Sender, platform::ServerClientConnection& Socket,
                                platform::SocketErrorKind ErrorEvent, int& ErrorCode);
  void ServerSocket1ClientRead(platform::ServerSocket& Sender, platform::ServerClientConnection& Socket);
  void ServerSocket1ClientWrite(platform::ServerSocket& Sender, platform::ServerClientConnection& Socket);

 protected:
  // The start-up configuration gate: run by every tick while Configured is false.
  // Asks the configuration source; only on the designated computer does it configure
  // the service; another designated computer stops it.
  virtual void StartupGate();

  // One loop turn: the socket events that come within timeoutMs (0: those ready),
  // then the end of the turn (EndTurn). The poll's result.
  int PollTurn(int timeoutMs);
  // The file system of the journal (not owned; set before Configure); only tests
  // change it.
  void SetJournalFileSystem(platform::FileSystem& fs) { turns_.SetFileSystem(fs); }
  // Whether every 101st merged batch starts a save (true); only the bench turns it off,
  // to measure the load without the periodic saves beside the load with them.
  void SetPeriodicSaves(bool on) { periodicSaves_ = on; }

  // How the gate waits after a failed login (4000 ms, cut short by a stop or
  // shutdown, the watchdog pinged meanwhile); only tests change it. Empty: that wait again.
  void SetGatePause(std::function<void(std::chrono::milliseconds)> pause);

  platform::ServerSocket ServerSocket1;
  bool Configured = false;                            // false at start; set once by Configure, never cleared
  int32_t ListenPort = 1250;                          // set by Configure; the listener uses its low 16 bits
  int32_t BatchCount = 0;                             // merged batches since the last counted save
  bool periodicSaves_ = true;                         // SetPeriodicSaves
  std::unique_ptr<apb::TAPBInfoList> InfoList;        // the passage register; may be absent
  std::unique_ptr<apb::TAPBClientsList> ClientsList;  // the client registry; may be absent
  int32_t DayStamp = 0;                               // day number of the last day-change action

 private:
  // platform::Service
  void OnStart(bool& started) override { ServiceStart(started); }
  void OnExecute() override { ServiceExecute(); }
  void OnStop(bool& stopped) override { ServiceStop(stopped); }
  void OnShutdown() override { ServiceShutdown(); }
  // Lets go of the journal, the control socket and the state folder's lock once the
  // stop (and its save) is over: a restart's next instance needs all three at once.
  void OnEnd() override;
  // Thread messages of the worker thread other than control codes: the ticks of the
  // database master module's timer while a gate pass holds one.
  void OnThreadMessage(const platform::ThreadMessage& message) override;

  // platform::ServerSocketEvents: each runs its handler and keeps a failure in it
  // from ending the loop.
  void OnClientConnect(platform::ServerSocket& sender, platform::ServerClientConnection& socket) override;
  void OnClientDisconnect(platform::ServerSocket& sender, platform::ServerClientConnection& socket) override;
  void OnClientRead(platform::ServerSocket& sender, platform::ServerClientConnection& socket) override;
  void OnClientWrite(platform::ServerSocket& sender, platform::ServerClientConnection& socket) override;
  void OnClientError(platform::ServerSocket& sender, platform::ServerClientConnection& socket,
                     platform::SocketErrorKind kind, int& errorCode) override;

  // Checks the state folder and locks it for the life of the module; false (logged)
  // when it is unusable or another server holds it.
  bool OpenStateFolder();
  // The load's way with a file that is there but cannot be loaded (`why`); false
  // (configureError_ set) when it cannot be set aside either.
  bool SetUnreadableStateFileAside(const std::string& path, bool tooLarge, const std::string& why);
  // Reads the allow-list setting into the listener; false when it is malformed.
  bool ApplyAllowedClients();
  bool ApplyCatchUp();
  // Reads the settings of QueueBounds and ConnectionBounds (the per-address cap and the
  // output budget go to the listener, the queue budget to the registry in
  // CreateRegisters); false when one is malformed.
  bool ApplyQueueAndConnectionBounds();
  bool ApplyLinkSettings();  // dead links and the heartbeat
  // Reads APB_JOURNAL; false when it names no policy.
  bool ApplyJournalPolicy();
  // Opens the control socket where ControlSocketPath says and watches it with the
  // client sockets. False only when APB_CONTROL_SOCKET is malformed; when the socket
  // cannot be made the server runs without it (logged).
  bool OpenControlSocket();
  void CloseControlSocket();
  // Serves the control connections that are ready (and their time limits).
  void ServeControl();
  std::string StatusReply(bool json);
  StatusFacts GatherStatus();      // what the status report shows
  std::string WaitingFor() const;  // what an unconfigured server waits for
  // The service manager's status detail: what the server waits for, or whom it serves.
  std::string StatusDetail() const;
  std::string SaveReply();
  // What the last save of the state file did, for the status report.
  void NoteSave(std::chrono::steady_clock::time_point started, size_t records, bool saved, bool durable,
                const std::string& error);
  // Reads APB_METRICS_LISTEN; false when it is malformed.
  bool ReadMetricsSetting();
  // The metrics endpoint: started at the end of a good start, stopped first thing at
  // the stop. It reads only published_, which the worker fills once per loop pass.
  void StartMetrics();
  void PublishCounters();

  // The steps of the loop and of a configured tick.
  void WaitForNextTick();
  void EndPass(std::chrono::steady_clock::time_point passStart);
  void DispatchUntil(std::chrono::steady_clock::time_point deadline);
  void ProcessQueuedRequests();
  bool KeepListenerOpen();
  void ServeClients();  // the five below, in this order
  void ClientPass();
  void ResendSweep();
  void EnforceQueueBounds();
  void DayChange();
  void ReturnDrainedMemory();
  // Closes a client's connection for a queue bound (at the next safe point of the
  // socket layer) with one log line; false when it is gone or closing already.
  bool CloseClient(int handle, const std::string& why);

  // The steps of the read handler after the read: the messages received (and counted);
  // then either the acknowledgements sent and each accepted batch merged into the
  // passage register and passed on to the other clients, or the read held for EndTurn.
  apb::ReadOutcome Receive(int handle, const std::string& bytes);
  void AnswerAndPassOn(platform::ServerClientConnection& Socket, apb::ReadOutcome& read);
  void StartCatchUp(platform::ServerClientConnection& Socket);
  void HoldForEndOfTurn(int handle, apb::ReadOutcome read);
  void Answer(platform::ServerClientConnection& Socket, const apb::ReadOutcome& read);
  void MergeAndPassOn(int handle, apb::TAPBInfoList& batch);
  // What a write opportunity sends (`answer` in place of the acknowledgement owed).
  void WriteDue(platform::ServerClientConnection& Socket, std::string_view answer);
  // Immediate dispatch: a write opportunity at the end of this loop turn for every
  // client but the sender, whose queues a broadcast has just filled.
  void ScheduleWritesAfterBroadcast(int handle);
  void CountMergedBatch();
  // The journal (Torvane.jnl beside the state file): opened, then replayed over the
  // loaded state file at configuration; false (configureError_ set) when it fails.
  bool OpenJournal();
  bool ReplayJournal();  // false (journal closed again) when it cannot be read
  void PassOn(int handle, apb::TAPBInfoList& batch);
  // The end of a loop turn: the reads turns_ held answered and passed on once their
  // records are in the journal.
  void EndTurn();
  void ContinueCatchUp(platform::ServerClientConnection& Socket);
  void ResumeHeldCatchUps();
  void AnswerIfConnected(const TurnJournal::HeldRead& held);
  void PassOnHeld(TurnJournal::HeldRead& held);

  // What the last pass of the gate found; each change is logged once.
  enum class GateOutcome {
    None,
    DatabaseUnreachable,
    NoClientLibrary,
    LoginRefused,
    ReaderFailed,
    NoDesignatedComputer,
    NoComputerName,
    OtherComputer,
    Success,
    Failed,
  };
  void ReportGateOutcome(GateOutcome outcome, const std::string& detail);
  // The gate's pause after a failed login: PauseUnlessStopAsked in slices, pinging
  // the watchdog between them.
  void PauseFeedingWatchdog(std::chrono::milliseconds duration);
  static GateOutcome OutcomeOf(ConfigurationWait why);
  static std::string ConfiguredText(const std::string& computer, int32_t port);
  std::unique_ptr<ConfigurationSource> source_;
  GateOutcome lastGateOutcome_ = GateOutcome::None;
  std::string lastGateDetail_;
  std::function<void(std::chrono::milliseconds)> gatePause_;

  std::string stateDirectory_;
  platform::LockFile stateLock_;
  platform::ControlSocket control_;
  const std::chrono::steady_clock::time_point startedAt_ = std::chrono::steady_clock::now();
  SaveFigures lastSave_;  // for the status report and the reply to "save"
  // The save on the saver thread; and whether one more is due once it ends.
  BackgroundSave save_;
  bool saveAgain_ = false;
  // The outcome of a background save: counted, logged, the journal emptied up to its
  // mark when it is durable. `again`: the save that came due meanwhile starts.
  void ApplySaveOutcome(const SaveOutcome& outcome, bool again);
  // The state file found unreadable at the configuration and set aside, for the
  // status report.
  SetAsideFile setAside_;
  platform::Watchdog watchdog_;  // pinged after every pass of the loop
  std::chrono::milliseconds loopPeriod_{1000};
  std::chrono::steady_clock::time_point nextWaitEnd_{};  // when the next wait ends
  DispatchMode dispatch_ = DispatchMode::Tick;
  uint64_t statusVisits_ = apb::TAPBClientsList::kFiguresVisits;
  bool pollFailureReported_ = false;
  bool listenFailureReported_ = false;
  // The most records queued and bytes of unsent output seen at a tick since the heap
  // last gave its free pages back (ReturnDrainedMemory).
  size_t queuedPeak_ = 0;
  size_t outputPeak_ = 0;
  QueueBounds queueBounds_;            // the defaults until ServiceStart reads the settings
  ConnectionBounds connectionBounds_;  // likewise
  LinkSettings links_;                 // likewise
  apb::CatchUpSettings catchUp_;       // APB_CATCH_UP and its bounds, read by ServiceStart
  // The journal and the reads a loop turn holds for it; its policy read by ServiceStart.
  TurnJournal turns_;
  std::string configureError_;  // why the last Configure failed

  ServerCounters counters_;  // the worker's own
  std::optional<platform::HttpListenAddress> metricsAddress_;
  PublishedCounters published_;  // outlives metricsHttp_, which reads it
  platform::MetricsHttpServer metricsHttp_;
};

}  // namespace service
