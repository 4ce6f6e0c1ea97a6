// The connection and transaction objects over isc_attach_database & co.
#include "dbapi/IbxDatabase.h"

#include <algorithm>
#include <type_traits>

#include "common/Text.h"
#include "dbapi/ClientApi.h"
#include "dbapi/DatabaseLock.h"
#include "dbapi/IbxError.h"
#include "dbapi/IscStatus.h"
#include "platform/WipeMemory.h"

namespace database {

static_assert(std::is_same_v<NativeHandle, FB_API_HANDLE>,
              "NativeHandle must be the client library's handle");
static_assert(sizeof(BlobId) == sizeof(ISC_QUAD), "a blob id holds exactly an ISC_QUAD");

namespace {

// Writes the item, the length 4 and the value low byte first, whatever the machine's own byte
// order: 300 becomes 04 2C 01 00 00 in hex after the item byte.
void AppendInt(std::string& dpb, char item, int32_t value) {
  dpb += item;
  dpb += static_cast<char>(4);
  for (int i = 0; i < 4; ++i) dpb += static_cast<char>((static_cast<uint32_t>(value) >> (8 * i)) & 0xFF);
}

// The database parameter buffer of the parameter lines. The buffer holds the
// password: the caller wipes it after use.
std::string BuildDpb(const std::vector<std::string>& params, int dialect, int connectTimeout,
                     int pageSize = 0, std::string_view charset = {}) {
  std::string dpb(1, static_cast<char>(isc_dpb_version1));
  for (const std::string& line : params) {
    const size_t eq = line.find('=');
    const std::string name = common::LowerAscii(common::Trim(std::string_view(line).substr(0, eq)));
    const std::string_view value =
        eq == std::string::npos ? std::string_view() : std::string_view(line).substr(eq + 1);
    char item = 0;
    if (name == "user_name" || name == "user") {
      item = isc_dpb_user_name;
    } else if (name == "password") {
      item = isc_dpb_password;
    } else if (name == "lc_ctype") {
      item = isc_dpb_lc_ctype;
    } else if (name == "sql_role_name" || name == "role_name") {
      item = isc_dpb_sql_role_name;
    } else {
      throw IbxError("unknown database parameter \"" + name + "\"");
    }
    if (value.size() > 255) throw IbxError("database parameter \"" + name + "\" is longer than 255 bytes");
    dpb += item;
    dpb += static_cast<char>(value.size());
    dpb.append(value);
  }
  AppendInt(dpb, isc_dpb_sql_dialect, dialect);
  if (connectTimeout > 0) AppendInt(dpb, isc_dpb_connect_timeout, connectTimeout);
  if (pageSize > 0) AppendInt(dpb, isc_dpb_page_size, pageSize);
  if (!charset.empty()) {
    if (charset.size() > 255) throw IbxError("character set name is too long");
    dpb += static_cast<char>(isc_dpb_set_db_charset);
    dpb += static_cast<char>(charset.size());
    dpb.append(charset);
  }
  return dpb;
}

bool Failed(const ISC_STATUS* status) { return status[0] == isc_arg_gds && status[1] != 0; }

// Overwrites a buffer that held a secret, in a way the optimiser keeps.
void Wipe(std::string& s) { platform::WipeString(s); }

}  // namespace

IbxDatabase::IbxDatabase() = default;

IbxDatabase::~IbxDatabase() {
  ForceClose();
  // Objects that outlive the connection are orphaned, not left pointing here.
  platform::LockGuard guard(DatabaseLock());
  ReleaseObjects(true);
  for (IbxAttachedObject* s : statements_) s->ForgetDatabase();
  for (IbxTransaction* t : transactions_) t->database_ = nullptr;
}

void IbxDatabase::Connect() {
  platform::LockGuard guard(DatabaseLock());
  if (handle_ != 0) return;
  // The name is passed with length 0, which makes the client library read up to the first NUL; one
  // inside the name would cut it short.
  if (databaseName_.find('\0') != std::string::npos) throw IbxError("database name holds a NUL byte");
  std::string dpb = BuildDpb(params_, sqlDialect_, connectTimeout_);
  // The attach call takes the length as a signed 16-bit number, so 32767 is the most the cast
  // below can carry.
  if (dpb.size() > 32767) {
    Wipe(dpb);
    throw IbxError("database parameters are too long");
  }
  ISC_STATUS_ARRAY status = {};
  isc_db_handle handle = 0;
  Api().isc_attach_database(status, 0, databaseName_.c_str(), &handle, static_cast<short>(dpb.size()),
                            dpb.data());
  Wipe(dpb);
  if (Failed(status)) {
    // A handle set despite the error is given back, using a second status array so that the first
    // still holds the details for the exception.
    if (handle != 0) {
      ISC_STATUS_ARRAY ignored = {};
      Api().isc_detach_database(ignored, &handle);
    }
    ThrowIscError(status, "cannot connect to database \"" + databaseName_ + "\"");
  }
  handle_ = handle;
}

void IbxDatabase::CreateDatabase(int pageSize, std::string_view defaultCharset) {
  platform::LockGuard guard(DatabaseLock());
  if (handle_ != 0) throw IbxError("cannot create a database while connected");
  if (databaseName_.empty() || databaseName_.find('\0') != std::string::npos)
    throw IbxError("invalid database name");
  std::string dpb = BuildDpb(params_, sqlDialect_, connectTimeout_, pageSize, defaultCharset);
  if (dpb.size() > 32767) {
    Wipe(dpb);
    throw IbxError("database parameters are too long");
  }
  ISC_STATUS_ARRAY status = {};
  isc_db_handle handle = 0;
  Api().isc_create_database(status, 0, databaseName_.c_str(), &handle, static_cast<short>(dpb.size()),
                            dpb.data(), 0);
  Wipe(dpb);
  if (Failed(status)) {
    if (handle != 0) {
      ISC_STATUS_ARRAY ignored = {};
      Api().isc_detach_database(ignored, &handle);
    }
    ThrowIscError(status, "cannot create database \"" + databaseName_ + "\"");
  }
  handle_ = handle;
}

void IbxDatabase::DropDatabase() {
  platform::LockGuard guard(DatabaseLock());
  if (handle_ == 0) throw IbxError("cannot drop: database not connected");
  // An exception from the hook does not stop the drop, but a hook that closed the connection does,
  // since no handle is left to drop with.
  if (BeforeDisconnect && !inHook_) {
    inHook_ = true;
    try {
      BeforeDisconnect(*this);
    } catch (...) {
    }
    inHook_ = false;
    if (handle_ == 0) throw IbxError("cannot drop: the connection was lost");
  }
  ReleaseObjects(true);
  ISC_STATUS_ARRAY status = {};
  isc_db_handle handle = handle_;
  Api().isc_drop_database(status, &handle);
  if (Failed(status)) {
    ISC_STATUS_ARRAY ignored = {};
    // The drop may have altered the local copy, so the detach starts from handle_ again. A failed
    // drop thus still ends the connection, and the error thrown is the drop's own.
    handle = handle_;
    Api().isc_detach_database(ignored, &handle);
    handle_ = 0;
    ThrowIscError(status, "cannot drop database");
  }
  handle_ = 0;
}

void IbxDatabase::ReleaseObjects(bool force) noexcept {
  for (IbxAttachedObject* s : statements_) s->ReleaseForClose(force);
  for (IbxTransaction* t : transactions_) t->EndForClose(force);
}

void IbxDatabase::Disconnect() { Close(false); }

void IbxDatabase::ForceClose() noexcept {
  try {
    Close(true);
  } catch (...) {
    // A forced close never fails.
  }
}

void IbxDatabase::Close(bool force) {
  platform::LockGuard guard(DatabaseLock());
  if (handle_ == 0) return;
  // inHook_ lets the hook test or close the connection itself: the nested Close skips the hook
  // instead of calling it again. A throwing hook stops an ordinary Disconnect before anything is
  // released, whereas a forced close carries on.
  if (BeforeDisconnect && !inHook_) {
    inHook_ = true;
    try {
      BeforeDisconnect(*this);
    } catch (...) {
      inHook_ = false;
      if (!force) throw;
    }
    inHook_ = false;
    if (handle_ == 0) return;  // the hook closed it (liveness test failed)
  }
  ReleaseObjects(force);
  ISC_STATUS_ARRAY status = {};
  isc_db_handle handle = handle_;
  Api().isc_detach_database(status, &handle);
  // Whether or not the detach succeeded, this handle is not used again: a detach
  // fails only on a broken connection, which the client library cleans up itself.
  handle_ = 0;
  if (!force && status[0] == isc_arg_gds && status[1] != 0) ThrowIscError(status, "cannot disconnect");
}

bool IbxDatabase::TestConnected() noexcept {
  platform::LockGuard guard(DatabaseLock());
  if (handle_ == 0) return false;
  static const char items[] = {isc_info_ods_version, isc_info_end};
  char result[64] = {};
  ISC_STATUS_ARRAY status = {};
  isc_db_handle handle = handle_;
  // Only the success of the call counts; the reply is not looked at. A failure closes the
  // connection at once, so the registered objects are released before false is returned.
  if (Api().isc_database_info(status, &handle, sizeof items, items, sizeof result, result) != 0) {
    ForceClose();
    return false;
  }
  return true;
}

void IbxDatabase::CommitActiveTransactions() {
  platform::LockGuard guard(DatabaseLock());
  std::string firstError;
  for (IbxTransaction* t : transactions_) {
    if (!t->InTransaction()) continue;
    try {
      t->Commit();
    } catch (const IbxError& e) {
      // A failed commit does not keep the remaining transactions from being tried; the first
      // message is thrown at the end.
      if (firstError.empty()) firstError = e.what();
    }
  }
  if (!firstError.empty()) throw IbxError(firstError);
}

void IbxDatabase::Register(IbxTransaction* t) {
  platform::LockGuard guard(DatabaseLock());
  transactions_.push_back(t);
}

void IbxDatabase::Unregister(IbxTransaction* t) {
  platform::LockGuard guard(DatabaseLock());
  transactions_.erase(std::remove(transactions_.begin(), transactions_.end(), t), transactions_.end());
}

void IbxDatabase::Register(IbxAttachedObject* s) {
  platform::LockGuard guard(DatabaseLock());
  statements_.push_back(s);
}

void IbxDatabase::Unregister(IbxAttachedObject* s) {
  platform::LockGuard guard(DatabaseLock());
  statements_.erase(std::remove(statements_.begin(), statements_.end(), s), statements_.end());
}

// ---- IbxTransaction ----

namespace {

std::string BuildTpb(const std::vector<std::string>& params) {
  if (params.empty()) return {};  // the server's default: read-write, concurrency, wait
  // One byte per parameter follows the version byte, in the given order: "read" and "nowait" give
  // three bytes in all. Combinations are not checked here.
  std::string tpb(1, static_cast<char>(isc_tpb_version3));
  for (const std::string& line : params) {
    const std::string name = common::LowerAscii(common::Trim(line));
    char item = 0;
    if (name == "read") {
      item = isc_tpb_read;
    } else if (name == "write") {
      item = isc_tpb_write;
    } else if (name == "concurrency") {
      item = isc_tpb_concurrency;
    } else if (name == "consistency") {
      item = isc_tpb_consistency;
    } else if (name == "read_committed") {
      item = isc_tpb_read_committed;
    } else if (name == "rec_version") {
      item = isc_tpb_rec_version;
    } else if (name == "no_rec_version") {
      item = isc_tpb_no_rec_version;
    } else if (name == "wait") {
      item = isc_tpb_wait;
    } else if (name == "nowait") {
      item = isc_tpb_nowait;
    } else {
      throw IbxError("unknown transaction parameter \"" + name + "\"");
    }
    tpb += item;
  }
  return tpb;
}

}  // namespace

IbxTransaction::IbxTransaction(IbxDatabase& database, std::vector<std::string> params)
    : database_(&database), params_(std::move(params)) {
  database_->Register(this);
}

IbxTransaction::~IbxTransaction() {
  platform::LockGuard guard(DatabaseLock());
  // Work still open is committed if possible, so a caller that wants it discarded must call
  // Rollback first.
  EndForClose(true);
  if (database_ != nullptr) database_->Unregister(this);
}

IbxDatabase& IbxTransaction::Database() const {
  if (database_ == nullptr) throw IbxError("the transaction's database connection is gone");
  return *database_;
}

void IbxTransaction::Start() {
  if (handle_ != 0) throw IbxError("transaction is already active");
  IbxDatabase& database = Database();
  if (!database.Connected()) throw IbxError("cannot start a transaction: database not connected");
  const std::string tpb = BuildTpb(params_);
  ISC_STATUS_ARRAY status = {};
  isc_db_handle db = database.Handle();
  isc_tr_handle handle = 0;
  Api().isc_start_transaction(status, &handle, 1, &db, static_cast<unsigned short>(tpb.size()),
                              tpb.empty() ? nullptr : tpb.data());
  if (status[0] == isc_arg_gds && status[1] != 0) ThrowIscError(status, "cannot start transaction");
  handle_ = handle;
}

void IbxTransaction::Commit() {
  if (handle_ == 0) throw IbxError("cannot commit: no active transaction");
  ISC_STATUS_ARRAY status = {};
  // The call works on a copy, so a failed commit leaves handle_ set and the transaction can still
  // be rolled back.
  isc_tr_handle handle = handle_;
  if (Api().isc_commit_transaction(status, &handle) != 0) ThrowIscError(status, "cannot commit");
  handle_ = 0;
}

void IbxTransaction::Rollback() {
  if (handle_ == 0) throw IbxError("cannot roll back: no active transaction");
  ISC_STATUS_ARRAY status = {};
  isc_tr_handle handle = handle_;
  if (Api().isc_rollback_transaction(status, &handle) != 0) ThrowIscError(status, "cannot roll back");
  handle_ = 0;
}

void IbxTransaction::EndForClose(bool /*force*/) noexcept {
  if (handle_ == 0) return;
  ISC_STATUS_ARRAY status = {};
  isc_tr_handle handle = handle_;
  // Rollback is tried only when the commit fails, from a fresh copy of the handle. Neither error
  // is reported, since this also runs in destructors.
  if (Api().isc_commit_transaction(status, &handle) != 0) {
    ISC_STATUS_ARRAY ignored = {};
    handle = handle_;
    Api().isc_rollback_transaction(ignored, &handle);
  }
  // On a broken connection neither call succeeds; the handle dies with the attachment.
  handle_ = 0;
}

}  // namespace database
