// A throw-away Firebird database on the test server, for the listener and connection
// tests: created with a unique file name, reached through the raw isc_* API (so these
// tests do not depend on the layer they exercise), dropped at the end.
#pragma once

#include <cstdint>
#include <string>

namespace exchange_test {

// Server settings from APB_TEST_FB_HOST/USER/PASSWORD/DIR. Returns false when they
// are unset; then the caller skips (or fails when CI is set, see FB_TEST_REQUIRED).
struct FbServer {
  std::string host, user, password, dir;
  static bool FromEnvironment(FbServer& server);
};

// Skips the current test when no server is configured, or fails it when CI is set.
#define FB_TEST_REQUIRED(server)                                                    \
  do {                                                                              \
    if (!::exchange_test::FbServer::FromEnvironment(server)) {                      \
      if (std::getenv("CI") != nullptr) FAIL() << "APB_TEST_FB_* not set under CI"; \
      GTEST_SKIP() << "APB_TEST_FB_* not set: no Firebird server for this test";    \
    }                                                                               \
  } while (0)

// Thread rule: one thread at a time per object.
class FbTestDatabase {
 public:
  // Creates "<dir>/<prefix>-<pid>-<n>.fdb" on the server, SQL dialect 1, WIN1251.
  FbTestDatabase(const FbServer& server, const std::string& prefix);
  ~FbTestDatabase();  // detaches and drops the database
  FbTestDatabase(const FbTestDatabase&) = delete;
  FbTestDatabase& operator=(const FbTestDatabase&) = delete;

  const std::string& ConnectionString() const { return connection_; }
  // A second attachment of its own for the test's statements, made on first use.
  // Runs one statement (DDL or DML, no result) in its own committed transaction.
  void Execute(const std::string& sql);
  // Attaches a new connection (the caller detaches it with Detach).
  uint32_t Attach() const;
  static void Detach(uint32_t handle);
  // Asks the server for database information on `handle`; false when that fails.
  static bool Ping(uint32_t handle);
  // Ends every other user attachment of this database on the server side.
  void KillOtherAttachments();

 private:
  FbServer server_;
  std::string path_;
  std::string connection_;
  uint32_t handle_ = 0;  // the test's own attachment
};

}  // namespace exchange_test
