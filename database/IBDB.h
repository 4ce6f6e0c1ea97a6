// The database master module TdmMaster: the one database session of the process. It
// connects with the settings of VTR.ini, logs the program in through XSTART_APP (which
// also registers its exchange subscriber) and out through XSTOP_APP, and turns the
// database events of the listener into work for the exchange connection. Also the
// statement bracket (StartSQL/FinishSQL, from dbapi/Sql.h) and the hook through
// which the main thread's message loop reaches the live module.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "database/ServerProbe.h"
#include "dbapi/IbxDatabase.h"
#include "dbapi/IbxStatement.h"
#include "dbapi/Sql.h"
#include "exchange/Subscribers.h"
#include "platform/ThreadMessages.h"
#include "platform/Timer.h"

namespace exchange {
class TVTRConnection;
}
namespace platform {
class DynamicLibrary;
}

namespace database {

// Process-wide values of the module. InstanceNumber forms part of the subscriber
// address (0 in this service); ProtocolKindValue is set by every connection attempt
// from VTR.ini (0 TCP, 1 NETBEUI, 2 IPX).
extern std::atomic<int32_t> InstanceNumber;
extern std::atomic<int> ProtocolKindValue;

// The client library's connect timeout (isc_dpb_connect_timeout), in seconds. It does
// not cover the TCP connect: a server that gives no answer at all would hold the
// library there for the system's TCP retries, which is why the login asks the
// server's port first (ServerProbe.h, kServerProbeBound).
constexpr int kConnectTimeoutSeconds = 15;

// Ownership: owns its components (IBD and the transactions and statements on it, the
// TmEvents timer), the exchange connection and the program's own subscriber.
// Thread rule: created, logged in, read through and destroyed by one thread (the
// service's worker thread); its event handling (AppMessage, TmEventsTimer) runs on the
// main thread or on the creating thread. Login, Logout, destruction and the event
// handling are serialised by one process-wide module lock, always taken before the
// DatabaseLock: never call them while holding the DatabaseLock.
class TdmMaster {
 public:
  // Builds the components, starts TmEvents (250 ms, ticks to the creating thread),
  // loads the client library and looks up its blob-cancel entry, and installs this
  // module as the target of the message hook (DispatchAppMessage).
  TdmMaster();
  // Removes the hook, logs out, commits the active transactions, disconnects, waits
  // 1000 ms (for the database server), releases the client library, frees the rest.
  // Errors of the logout, commits and disconnect go to the system log.
  ~TdmMaster();
  TdmMaster(const TdmMaster&) = delete;
  TdmMaster& operator=(const TdmMaster&) = delete;

  // The application login (see the algorithm in the .cpp). `fatal` is set only on a
  // registration error, after its message went to the system log.
  bool Login(const std::string& loginName, const std::string& password, bool& databaseConnected, bool& fatal);
  // The application logout; true when nothing was logged in or XSTOP_APP returned a row.
  // Errors of the XSTOP_APP statement propagate (IbxError).
  bool Logout();

  // Message hook: EventsMessage is marked handled and runs TmEventsTimer at once.
  void AppMessage(const platform::ThreadMessage& message, bool& handled);
  // Events handler: takes the pending events, queues the next wait, and hands the
  // taken events to the exchange connection.
  void TmEventsTimer();
  // Before IBD disconnects: stops the event listener when the connection still answers.
  void IBDBeforeDisconnect(IbxDatabase& sender);

  // Components (created in this order, destroyed in reverse).
  IbxDatabase IBD;
  IbxTransaction IBTS;  // read-write, for Login and Logout
  IbxStatement IBS;
  IbxTransaction IBTR;  // read-write: the exchange procedures store and remove frames
  IbxStatement IBSR;
  platform::Timer TmEvents;

  exchange::TVTRConnection* Connection() const { return connection_.get(); }
  exchange::TVTRAbonent* Abonent() const { return abonent_.get(); }
  const exchange::TVTROperator& Operator() const { return operator_; }
  // The [LN] values last read, still scrambled.
  const std::string& StoredLogin() const { return storedLogin_; }
  const std::string& StoredPassword() const { return storedPassword_; }
  bool ClientLibraryLoaded() const { return library_ != nullptr; }
  // How the next connection waits for a server that does not answer (ServerProbe.h):
  // what ends the wait early and what is called meanwhile. Set before Login.
  void SetConnectWait(ConnectWait wait) { connectWait_ = std::move(wait); }
  // Why the last connection attempt failed ("" after a success): what is wrong with
  // VTR.ini, and the client library's status text. Never holds the password.
  const std::string& ConnectFailure() const { return connectFailure_; }

 private:
  bool Connect(int32_t& reqTime);
  // Throws with the reason when the server of `databaseName` gives no answer to a
  // TCP connect within kServerProbeBound, or a stop ended the wait.
  void ProbeBeforeConnect(const std::string& databaseName);
  void ReplaceConnection(std::unique_ptr<exchange::TVTRConnection> next);

  std::unique_ptr<platform::DynamicLibrary> library_;  // the client library, by name
  std::string storedLogin_;
  std::string storedPassword_;
  std::string connectFailure_;
  ConnectWait connectWait_;
  exchange::TVTROperator operator_;
  std::unique_ptr<exchange::TVTRAbonent> abonent_;        // outlives the connection
  std::unique_ptr<exchange::TVTRConnection> connection_;  // refers to IBD, IBSR, abonent_
};

// The liveness test of the module's IBD under the DatabaseLock; false for nullptr.
bool IsConnectionAlive(TdmMaster* module);

// The message hook for a thread's message loop: hands EventsMessage to the live
// module's AppMessage, and a tick of its TmEvents timer to TmEventsTimer. True when
// the message was handled; false for any other message, and for every message once
// the module is gone (a message still queued then never reaches it). Errors of the
// handlers go to the system log. Thread rule: any thread with a message loop.
bool DispatchAppMessage(const platform::ThreadMessage& message);

// Test seam: how the module's destruction waits its 1000 ms (nullptr: sleep).
using DestructionWait = std::function<void(uint32_t ms)>;
void SetDestructionWait(DestructionWait wait);

}  // namespace database
