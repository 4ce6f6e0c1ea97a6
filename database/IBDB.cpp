// The master module: connection from VTR.ini, application login and logout, the
// event handler, creation and destruction, and the message hook.
#include "database/IBDB.h"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include "common/ComputerName.h"
#include "common/Scramble.h"
#include "common/Text.h"
#include "database/ConnectionSettings.h"
#include "dbapi/ClientApi.h"
#include "dbapi/DatabaseLock.h"
#include "dbapi/IbxError.h"
#include "exchange/VTRConnection.h"
#include "exchange/VTREvents.h"
#include "platform/DynamicLibrary.h"
#include "platform/Log.h"
#include "platform/WipeMemory.h"

namespace database {

std::atomic<int32_t> InstanceNumber{0};
std::atomic<int> ProtocolKindValue{common::kProtocolTcp};

namespace {

constexpr uint32_t kEventsInterval = 250;  // ms, TmEvents
constexpr uint32_t kDestructionWaitMs = 1000;

// The texts of the registration error (the installation's operators know them).
constexpr const char* kRegistrationCaption = "Ошибка обращения к базе данных";
constexpr const char* kRegistrationText =
    "Ошибка регистрации старта программы.\r\n"
    "Проверьте наличие файла  ib_local.dll в каталоге UDF сервера Interbase\r\n"
    "затем перзапустите сервер Interbase и программу.";

// Serialises Login, Logout, destruction and the event handling of the module, and
// guards the hook's target. Taken before the DatabaseLock, never after it.
std::recursive_mutex& ModuleLock() {
  static auto* lock = new std::recursive_mutex();
  return *lock;
}
TdmMaster* g_hookTarget = nullptr;  // guarded by ModuleLock

std::mutex g_waitMutex;
DestructionWait g_wait;  // guarded by g_waitMutex

std::atomic<uintptr_t> g_nextTimerId{0x44424D00};  // "DBM" + n: ids of TmEvents timers

// A text for the system log with every occurrence of the secrets replaced.
std::string Redacted(std::string text, std::initializer_list<const std::string*> secrets) {
  for (const std::string* secret : secrets) {
    if (secret->empty()) continue;
    for (size_t at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at + 3)) {
      text.replace(at, secret->size(), "***");
    }
  }
  return text;
}

}  // namespace

// ---- creation and destruction ----

TdmMaster::TdmMaster()
    : IBTS(IBD), IBS(IBD, IBTS), IBTR(IBD), IBSR(IBD, IBTR), TmEvents(g_nextTimerId.fetch_add(1)) {
  IBD.SetSqlDialect(1);
  IBD.SetConnectTimeout(kConnectTimeoutSeconds);
  IBD.BeforeDisconnect = [this](IbxDatabase& sender) { IBDBeforeDisconnect(sender); };
  TmEvents.Start(kEventsInterval);

  // The module's own reference to the client library (the one the process found by
  // name), for its blob-cancel entry; a missing library or export leaves the entry
  // empty and everything else working.
  if (const ClientApiLoad& load = ClientLibraryLoad(); load.loaded) {
    library_ = platform::DynamicLibrary::Open(load.library);
  }
  SetBlobCancelEntry(library_ != nullptr ? library_->Symbol("isc_cancel_blob") : nullptr);

  std::lock_guard<std::recursive_mutex> module(ModuleLock());
  g_hookTarget = this;
  connection_.reset();
}

TdmMaster::~TdmMaster() {
  {
    std::lock_guard<std::recursive_mutex> module(ModuleLock());
    if (g_hookTarget == this) g_hookTarget = nullptr;  // no message reaches the module now
    TmEvents.Stop();
    try {
      Logout();
      IBD.CommitActiveTransactions();
      IBD.Disconnect();
    } catch (const std::exception& e) {
      // The rest of the logout and disconnection is skipped; the release below runs.
      platform::LogError(std::string("database module: ") + e.what());
    }
  }
  DestructionWait wait;
  {
    std::lock_guard<std::mutex> guard(g_waitMutex);
    wait = g_wait;
  }
  if (wait) {
    wait(kDestructionWaitMs);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(kDestructionWaitMs));
  }
  if (library_ != nullptr) {
    SetBlobCancelEntry(nullptr);
    library_.reset();
  }
  // Free the exchange objects while the components they refer to still exist, and
  // close what an error above left open.
  std::lock_guard<std::recursive_mutex> module(ModuleLock());
  connection_.reset();
  abonent_.reset();
  IBD.ForceClose();
  IBD.BeforeDisconnect = nullptr;
  platform::WipeString(operator_.Password);
}

void SetDestructionWait(DestructionWait wait) {
  std::lock_guard<std::mutex> guard(g_waitMutex);
  g_wait = std::move(wait);
}

void TdmMaster::ReplaceConnection(std::unique_ptr<exchange::TVTRConnection> next) {
  std::lock_guard<std::recursive_mutex> module(ModuleLock());
  connection_ = std::move(next);
}

// ---- connection and login ----

bool TdmMaster::Connect(int32_t& reqTime) {
  if (IBD.Connected()) return true;  // nothing is re-read
  connectFailure_.clear();
  std::string settingsProblem;  // named with the library's text when the attempt fails
  try {
    const std::string settingsPath = ConnectionSettingsPath();
    ConnectionSettings settings = ReadConnectionSettings(platform::ProfileFile::Load(settingsPath));
    settingsProblem = ConnectionSettingsProblem(settingsPath, settings);
    reqTime = settings.ReqTime;
    std::string user(common::TrimSpaceAndControls(common::DecodeText(settings.Login)));
    std::string password(common::TrimSpaceAndControls(common::DecodeText(settings.Password)));
    IBD.Params().clear();
    IBD.Params().push_back("user_name=" + user);
    IBD.Params().push_back("password=" + password);
    IBD.Params().push_back("lc_ctype=WIN1251");
    platform::WipeString(password);
    storedLogin_ = settings.Login;
    storedPassword_ = settings.Password;
    const int kind = common::ProtocolKind(settings.Protocol);
    ProtocolKindValue = kind;
    std::string location = settings.Location;
    std::string computer;
    if (common::EqualsIgnoreCaseAscii(location, "LOCAL") && common::LocalComputerName(computer)) {
      location = common::UpperAscii(computer);
    }
    const std::string databaseName = common::ConnectionString(location, settings.Path, kind);
    IBD.SetDatabaseName(databaseName);
    if (kind == common::kProtocolTcp) ProbeBeforeConnect(databaseName);
    IBD.Connect();
    // The connection needs the password no more: it stays out of memory.
    platform::WipeString(IBD.Params()[1]);
    IBD.Params()[1] = "password=";
    return true;
  } catch (const std::exception& e) {
    std::string password;
    if (IBD.Params().size() > 1 && IBD.Params()[1].rfind("password=", 0) == 0)
      password = IBD.Params()[1].substr(9);
    const std::string text = Redacted(e.what(), {&password});
    platform::WipeString(password);
    connectFailure_ = settingsProblem.empty() ? text : settingsProblem + "; " + text;
    if (IBD.Params().size() > 1) platform::WipeString(IBD.Params()[1]);
    return false;
  }
}

// The client library's connect to a server whose packets are dropped (a machine that
// is off, a cable out) waits for the system's TCP retries, over two minutes, inside
// the worker's pass: past the watchdog's interval and any stop. Neither the
// library's connect timeout (isc_dpb_connect_timeout, 15 s here) nor ConnectionTimeout
// of its firebird.conf bounds that TCP connect (Firebird 3: 135 s with SYNs dropped
// and the kernel's default retries). So the server's port is asked first, within a bound of our
// own that a stop ends and during which the watchdog is fed; a server that gives no
// answer fails the connection at once, with the reason. The attach itself is not
// moved to another thread that the worker could stop waiting for: the module, its
// connection and transaction handles and its timer belong to the thread that made
// them, and the library has no way to abandon an attach in progress, so such a
// thread would live on with a half-made module after its pass. A probe that is
// refused, cannot resolve the name or cannot be made leaves the attach to find out
// and say so itself. A server that answers the probe and goes silent before the
// attach's own connect still holds the attach.
void TdmMaster::ProbeBeforeConnect(const std::string& databaseName) {
  const std::optional<ServerAddress> server = ServerAddressOf(databaseName);
  if (!server) return;  // a local database, or a port the library finds by means we do not know
  std::string why;
  switch (ProbeServer(*server, connectWait_, kServerProbeBound, why)) {
    case ProbeOutcome::NoAnswer:
    case ProbeOutcome::Stopped:
      throw std::runtime_error(why);
    case ProbeOutcome::Answered:
    case ProbeOutcome::Failed:
      break;
  }
}

// Login(login name, password, out database-connected, in/out fatal):
//  1. Connect; on failure database-connected := false and the result is false.
//  2. A fresh exchange connection replaces the old one.
//  3. database-connected := true; login upper-cased, password lower-cased.
//  4. Within StartSQL(IBS)..FinishSQL(IBS): run XSTART_APP with the login, password
//     and subscriber address; an execution error means "no row". On a row: a new own
//     subscriber with the returned operator record, the exchange connection set up and
//     registered; the result is true. Any other error: the registration error goes to
//     the system log and fatal := true.
bool TdmMaster::Login(const std::string& loginName, const std::string& password, bool& databaseConnected,
                      bool& fatal) {
  std::lock_guard<std::recursive_mutex> module(ModuleLock());
  int32_t reqTime = 0;
  if (!Connect(reqTime)) {
    databaseConnected = false;
    return false;
  }
  ReplaceConnection(nullptr);
  ReplaceConnection(std::make_unique<exchange::TVTRConnection>(IBD, IBSR));
  databaseConnected = true;
  std::string computer;
  if (!common::LocalComputerName(computer)) computer.clear();  // the address then ends in ":"
  const std::string login = common::UpperAscii(loginName);
  std::string lowered = common::LowerAscii(password);

  bool result = false;
  SqlBracket bracket(IBS);
  try {
    IBS.Close();
    const std::string address = exchange::BuildAddress(80, InstanceNumber.load(), computer);
    IBS.SetSql(
        {"Select ROP_NICKNAME, RRIGHT, RGRADE, OP_ID   ", "from XSTART_APP(:LGN,:PSW,:ADDRESS)          "});
    IBS.Prepare();
    IBS.Param(0).SetString(login);
    IBS.Param(1).SetString(lowered);
    IBS.Param(2).SetString(address);
    bool executed = true;
    try {
      IBS.ExecQuery();
    } catch (const IbxError&) {
      executed = false;  // rejected or failing login: no row
    }
    if (executed && !IBS.Eof()) {
      abonent_.reset();
      // Posts go to the module's current exchange connection: the subscriber outlives
      // the connection it was created with (a later login or the logout replaces it).
      exchange::PostHandler post = [this](const std::string& receiver, const uint8_t* frame, uint32_t size) {
        return connection_ ? connection_->PostRequest(receiver, frame, size) : -1;
      };
      abonent_ = std::make_unique<exchange::TVTRAbonent>(address, address, nullptr, std::move(post), nullptr);
      exchange::TVTROperator& op = abonent_->Operator();
      op.Login = login;
      op.Password = lowered;
      op.Nickname = IBS.Field(0).AsString();
      op.OpId = IBS.Field(3).AsInteger();
      op.Right = IBS.Field(1).AsInteger();
      op.Grade = IBS.Field(2).AsInteger();
      operator_ = op;
      connection_->Setup(abonent_.get(), 3, true, reqTime);
      result = true;
    }
  } catch (const std::exception& e) {
    platform::ShowMessageBox(kRegistrationCaption, kRegistrationText);
    platform::LogError("database login: " + Redacted(e.what(), {&password, &lowered}));
    fatal = true;
    result = false;
  }
  bracket.Finish();
  platform::WipeString(lowered);
  return result;
}

// Logout: events off; the listener stopped while the connection answers; then, with a
// subscriber and a live connection, XSTOP_APP with the operator's login, password and
// the subscriber address. A row clears the subscriber's login, password and nickname.
// The exchange connection is freed at the end.
bool TdmMaster::Logout() {
  std::lock_guard<std::recursive_mutex> module(ModuleLock());
  exchange::EventsEnabled.store(0);
  try {
    if (IBD.TestConnected()) exchange::StopListener();
  } catch (const std::exception&) {
  }
  if (!abonent_) return true;
  if (!IsConnectionAlive(this)) return false;
  bool result = false;
  SqlBracket bracket(IBS);  // an error of the statement leaves the lock on its way out
  IBS.Close();
  IBS.SetSql("SELECT RVALUE FROM XSTOP_APP(:LGN,:PSW,:ADDRESS)");
  IBS.Param(0).SetString(operator_.Login);
  IBS.Param(1).SetString(operator_.Password);
  IBS.Param(2).SetString(abonent_->Name());
  IBS.ExecQuery();
  if (!IBS.Eof()) {
    result = true;
    exchange::TVTROperator& op = abonent_->Operator();
    op.Login.clear();
    platform::WipeString(op.Password);
    op.Nickname.clear();
  }
  bracket.Finish();
  ReplaceConnection(nullptr);
  return result;
}

bool IsConnectionAlive(TdmMaster* module) {
  if (module == nullptr) return false;
  platform::LockGuard guard(DatabaseLock());
  return module->IBD.TestConnected();
}

void TdmMaster::IBDBeforeDisconnect(IbxDatabase& sender) {
  platform::LockGuard guard(DatabaseLock());
  try {
    if (sender.TestConnected()) exchange::StopListener();
  } catch (const std::exception&) {
  }
}

// ---- events ----

void TdmMaster::AppMessage(const platform::ThreadMessage& message, bool& handled) {
  if (message.message != exchange::EventsMessage) return;
  handled = true;
  TmEventsTimer();  // the set in the message is not used: PendingEvents is
}

void TdmMaster::TmEventsTimer() {
  std::lock_guard<std::recursive_mutex> module(ModuleLock());
  const uint32_t events = exchange::CollectEvents();
  if (events != 0 && connection_) connection_->DispatchEvents(events);
}

bool DispatchAppMessage(const platform::ThreadMessage& message) {
  std::lock_guard<std::recursive_mutex> module(ModuleLock());
  TdmMaster* target = g_hookTarget;
  if (target == nullptr) return false;
  bool handled = false;
  const bool tick = message.message == platform::kTimerMessage && message.wParam == target->TmEvents.Id();
  try {
    if (tick) {
      handled = true;
      target->TmEventsTimer();
    } else {
      target->AppMessage(message, handled);
    }
  } catch (const std::exception& e) {
    handled = true;
    platform::LogError(std::string("database events: ") + e.what());
  }
  if (tick) target->TmEvents.TickHandled();
  return handled;
}

}  // namespace database
