// A connection to one database through the client library's isc_* API: database
// name, parameter lines, SQL dialect, connect, liveness query, forced close, a hook
// that runs before every disconnection, and the native handle for direct isc_* calls.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace database {

// The client library's handle type, FB_API_HANDLE: a 32-bit number in a 64-bit
// program, a pointer in a 32-bit one (the client header's own rule), so that the
// handle has the size the library of that bitness reads and writes.
#if defined(_LP64) || defined(__LP64__) || defined(__arch64__) || defined(_WIN64)
using NativeHandle = uint32_t;
#else
using NativeHandle = void*;
#endif
// A blob id: the 8 bytes of an ISC_QUAD, as they lie in memory.
using BlobId = uint64_t;

class IbxTransaction;

// What a connection asks of an object that holds a server handle on it (a statement)
// and registers with it: to free that handle before the connection detaches, and to
// forget the connection when the connection is destroyed first. Both run under the
// DatabaseLock and never throw.
class IbxAttachedObject {
 public:
  virtual void ReleaseForClose(bool force) noexcept = 0;
  virtual void ForgetDatabase() noexcept = 0;

 protected:
  IbxAttachedObject() = default;
  ~IbxAttachedObject() = default;  // not owned through this interface
};

// Ownership: the connection does not own its transactions and statements; they
// register themselves with it. Disconnecting ends every active transaction (commit;
// rollback when the commit fails) and frees every statement handle, so no server
// object outlives the attachment. A transaction or statement that outlives its
// connection is orphaned when the connection is destroyed: its operations then fail
// with IbxError and destroying it touches nothing else.
// Thread rule: any thread; callers serialise all use of one connection and the objects
// on it with the DatabaseLock (connect, disconnect and the liveness test take it too).
class IbxDatabase {
 public:
  IbxDatabase();
  ~IbxDatabase();  // forced close when still connected (the hook runs)
  IbxDatabase(const IbxDatabase&) = delete;
  IbxDatabase& operator=(const IbxDatabase&) = delete;

  // The connection string: "host:/path", "host/port:/path" or a bare path (embedded).
  void SetDatabaseName(std::string name) { databaseName_ = std::move(name); }
  const std::string& DatabaseName() const { return databaseName_; }

  // Parameter lines "name=value": "user_name=", "password=", "lc_ctype=", "role_name=".
  // An unknown name or a value over 255 bytes makes Connect fail; the error text
  // names the parameter, never its value.
  std::vector<std::string>& Params() { return params_; }
  const std::vector<std::string>& Params() const { return params_; }

  void SetSqlDialect(int dialect) { sqlDialect_ = dialect; }  // default 1
  int SqlDialect() const { return sqlDialect_; }

  // Seconds the client library may spend establishing a network connection; 0 leaves
  // the library's default. Not a parameter line, so Params() stays as the caller set it.
  void SetConnectTimeout(int seconds) { connectTimeout_ = seconds; }

  // Attaches. Throws IbxError; does nothing when already connected.
  void Connect();

  // Creates the database file named by DatabaseName with the parameter lines (the
  // owner's user name and password), this dialect, the page size and default
  // character set given, and leaves it connected. Throws IbxError.
  void CreateDatabase(int pageSize = 4096, std::string_view defaultCharset = "WIN1251");

  // Deletes the connected database's file and ends the connection (the hook runs
  // first). Throws IbxError; the connection is closed in every case.
  void DropDatabase();
  bool Connected() const { return handle_ != 0; }

  // Runs the before-disconnect hook, ends the active transactions, frees the
  // statement handles and detaches. Throws IbxError when the detach fails (the
  // connection then counts as closed all the same). No-op when not connected.
  void Disconnect();

  // Like Disconnect, but swallows every error. The hook runs unless it is already
  // running (the liveness test inside the hook may close by force).
  void ForceClose() noexcept;

  // Liveness: false when not connected; otherwise asks the server for database
  // information, and when that fails closes by force and returns false.
  bool TestConnected() noexcept;

  // Called before every disconnection (Disconnect, ForceClose, destruction).
  std::function<void(IbxDatabase&)> BeforeDisconnect;

  // The attachment handle for direct isc_* calls (blobs, events); 0 when not connected.
  NativeHandle Handle() const { return handle_; }

  // Commits every registered transaction that is active; errors are collected and
  // the first is thrown after all were tried.
  void CommitActiveTransactions();

 private:
  friend class IbxTransaction;
  friend class IbxStatement;
  void Register(IbxTransaction* t);
  void Unregister(IbxTransaction* t);
  void Register(IbxAttachedObject* s);
  void Unregister(IbxAttachedObject* s);
  void Close(bool force);
  void ReleaseObjects(bool force) noexcept;

  std::string databaseName_;
  std::vector<std::string> params_;
  int sqlDialect_ = 1;
  int connectTimeout_ = 0;
  NativeHandle handle_ = 0;
  bool inHook_ = false;
  std::vector<IbxTransaction*> transactions_;
  std::vector<IbxAttachedObject*> statements_;
};

// A transaction on one connection. Parameter lines: none = read-write with the
// server's default isolation; "read" = read-only; also "write", "concurrency",
// "consistency", "read_committed", "rec_version", "no_rec_version", "wait", "nowait".
// An unknown line makes Start fail. Destroying an active transaction commits it
// (rollback when the commit fails): this system never discards statement work.
// Thread rule: as IbxDatabase.
class IbxTransaction {
 public:
  explicit IbxTransaction(IbxDatabase& database, std::vector<std::string> params = {});
  ~IbxTransaction();
  IbxTransaction(const IbxTransaction&) = delete;
  IbxTransaction& operator=(const IbxTransaction&) = delete;

  IbxDatabase& Database() const;  // throws IbxError when the connection is gone
  std::vector<std::string>& Params() { return params_; }

  void Start();     // throws IbxError (also when already active or not connected)
  void Commit();    // throws IbxError; the transaction stays active when it fails
  void Rollback();  // throws IbxError
  bool InTransaction() const { return handle_ != 0; }

  // The transaction handle for direct isc_* calls; 0 when not active.
  NativeHandle Handle() const { return handle_; }

 private:
  friend class IbxDatabase;
  void EndForClose(bool force) noexcept;  // commit, else rollback, else drop the handle
  IbxDatabase* database_;                 // nullptr once the connection is destroyed
  std::vector<std::string> params_;
  NativeHandle handle_ = 0;
};

}  // namespace database
