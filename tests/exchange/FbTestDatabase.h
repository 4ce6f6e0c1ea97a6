// A throw-away Firebird database on the test server, for the listener and connection
// tests on the server of the test environment (tests/support/FbTestEnv.h): created
// with a unique file name, reached through the raw isc_* API (so these
// tests do not depend on the layer they exercise), dropped at the end.
#pragma once

#include <cstdint>
#include <string>

#include "FbTestEnv.h"
#include "dbapi/IbxDatabase.h"

namespace exchange_test {

// Thread rule: one thread at a time per object.
class FbTestDatabase {
 public:
  // Creates "<dir>/<prefix>-<pid>-<n>.fdb" on the server, SQL dialect 1, WIN1251.
  FbTestDatabase(const dbtest::FbTarget& server, const std::string& prefix);
  ~FbTestDatabase();  // detaches and drops the database
  FbTestDatabase(const FbTestDatabase&) = delete;
  FbTestDatabase& operator=(const FbTestDatabase&) = delete;

  const std::string& ConnectionString() const { return connection_; }
  // A second attachment of its own for the test's statements, made on first use.
  // Runs one statement (DDL or DML, no result) in its own committed transaction.
  void Execute(const std::string& sql);
  // Attaches a new connection (the caller detaches it with Detach).
  database::NativeHandle Attach() const;
  static void Detach(database::NativeHandle handle);
  // Asks the server for database information on `handle`; false when that fails.
  static bool Ping(database::NativeHandle handle);
  // Ends every other user attachment of this database on the server side.
  void KillOtherAttachments();

 private:
  dbtest::FbTarget server_;
  std::string path_;
  std::string connection_;
  database::NativeHandle handle_ = 0;  // the test's own attachment
};

}  // namespace exchange_test
