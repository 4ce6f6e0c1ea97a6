// Throw-away test databases over the raw isc_* API.
#include "FbTestDatabase.h"

#include <stdexcept>

#include "dbapi/ClientApi.h"
#include "dbapi/IscStatus.h"

namespace exchange_test {
namespace {

using database::Api;

std::string StatusText(const ISC_STATUS* status) { return database::IscStatusText(status); }

// An isc_* status vector holds an error when element 0 is 1 and element 1, the error code, is not
// 0; success and mere warnings pass.
void Check(const ISC_STATUS* status, const std::string& what) {
  if (status[0] == 1 && status[1] != 0) throw std::runtime_error(what + ": " + StatusText(status));
}

}  // namespace

FbTestDatabase::FbTestDatabase(const dbtest::FbTarget& server, const std::string& prefix) : server_(server) {
  const std::string file = dbtest::UniqueFile(prefix);
  path_ = server.dir + "/" + file;
  connection_ = server.NameOf(file);
  const std::string sql = "CREATE DATABASE '" + connection_ + "' USER '" + server.user + "' PASSWORD '" +
                          server.password + "' PAGE_SIZE 4096 DEFAULT CHARACTER SET WIN1251";
  ISC_STATUS_ARRAY status{};
  isc_db_handle db = 0;
  isc_tr_handle tr = 0;
  // With both handles at 0 the statement creates the file and leaves db attached to it; the 1 is
  // the SQL dialect. Attach() then makes the lasting attachment, which has WIN1251 as its
  // connection character set.
  Api().isc_dsql_execute_immediate(status, &db, &tr, 0, sql.c_str(), 1, nullptr);
  Check(status, "create test database");
  Api().isc_detach_database(status, &db);
  handle_ = Attach();
}

FbTestDatabase::~FbTestDatabase() {
  if (handle_ == 0) return;
  ISC_STATUS_ARRAY status{};
  isc_db_handle db = handle_;
  Api().isc_drop_database(status, &db);
  // A successful drop sets db to 0. If it failed, the attachment is still open and is at least
  // closed here.
  if (db != 0) Api().isc_detach_database(status, &db);
}

database::NativeHandle FbTestDatabase::Attach() const {
  std::string dpb(1, static_cast<char>(isc_dpb_version1));
  // Each entry is a tag, one length byte and the value, so a value may have at most 255 bytes.
  const auto add = [&dpb](char tag, const std::string& value) {
    dpb += tag;
    dpb += static_cast<char>(value.size());
    dpb += value;
  };
  add(isc_dpb_user_name, server_.user);
  add(isc_dpb_password, server_.password);
  add(isc_dpb_lc_ctype, "WIN1251");
  ISC_STATUS_ARRAY status{};
  isc_db_handle db = 0;
  Api().isc_attach_database(status, 0, connection_.c_str(), &db, static_cast<short>(dpb.size()), dpb.data());
  Check(status, "attach test database");
  return db;
}

void FbTestDatabase::Detach(database::NativeHandle handle) {
  ISC_STATUS_ARRAY status{};
  isc_db_handle db = handle;
  if (db != 0) Api().isc_detach_database(status, &db);
}

bool FbTestDatabase::Ping(database::NativeHandle handle) {
  ISC_STATUS_ARRAY status{};
  isc_db_handle db = handle;
  const char items[] = {isc_info_page_size, isc_info_end};
  char result[64];
  // The returned page size is not looked at; only the status tells whether the connection still
  // answers.
  Api().isc_database_info(status, &db, sizeof items, items, sizeof result, result);
  return !(status[0] == 1 && status[1] != 0);
}

// Execute() runs on handle_, so CURRENT_CONNECTION is this object's own attachment and survives.
// The system flag spares the server's internal attachments.
void FbTestDatabase::KillOtherAttachments() {
  Execute(
      "DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION AND MON$SYSTEM_FLAG = 0");
}

void FbTestDatabase::Execute(const std::string& sql) {
  ISC_STATUS_ARRAY status{};
  isc_db_handle db = handle_;
  isc_tr_handle tr = 0;
  Api().isc_start_transaction(status, &tr, 1, &db, 0, nullptr);
  Check(status, "start transaction");
  Api().isc_dsql_execute_immediate(status, &db, &tr, 0, sql.c_str(), 1, nullptr);
  // The message is built before the rollback, which gets a status vector of its own, so its
  // outcome cannot replace the error that is thrown.
  if (status[0] == 1 && status[1] != 0) {
    const std::string error = StatusText(status);
    ISC_STATUS_ARRAY ignored{};
    Api().isc_rollback_transaction(ignored, &tr);
    throw std::runtime_error("execute: " + error);
  }
  Api().isc_commit_transaction(status, &tr);
  Check(status, "commit");
}

}  // namespace exchange_test
