// Where the database tests find a Firebird server (the variables scripts/test
// exports) and the embedded engine, unique database names, and the demo-database
// script. Without a server the tests skip, or fail when CI is set.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace database {
class IbxDatabase;
}

namespace dbtest {

struct FbTarget {
  bool available = false;
  std::string reason;     // why not available
  bool embedded = false;  // bare paths, in-process engine
  std::string host;       // "127.0.0.1" for the server
  std::string user;
  std::string password;
  std::string dir;  // a directory the engine can write

  // The connection string of a database file `file` in dir.
  std::string NameOf(const std::string& file) const;
};

// The server of APB_TEST_FB_HOST/USER/PASSWORD/DIR.
FbTarget ServerTarget();
// The embedded engine, in a private temporary directory.
FbTarget EmbeddedTarget();

// A file name unique in the process and across processes: "<tag>-<pid>-<n>.fdb".
std::string UniqueFile(const std::string& tag);

// Runs db/create-db.sh with the target's account, the operator password (none when
// `operatorPassword` is null) and the arguments; false and the output on failure.
bool CreateDemoDatabase(const FbTarget& target, const std::string& name, const std::vector<std::string>& args,
                        const char* operatorPassword, std::string* output = nullptr);

// Whether the database client library was found (see dbapi/ClientApi.h), and the
// reason a test gives when it skips because it was not.
bool ClientLibraryPresent();
std::string NoClientLibraryReason();

// Drops a database (errors ignored): the tests leave no files behind.
void DropDatabase(const FbTarget& target, const std::string& name);

// Connects `db` to the database `name` with the target's account and the
// installation's character set (WIN1251); throws the database layer's error.
void ConnectTo(database::IbxDatabase& db, const FbTarget& target, const std::string& name);

// Runs one statement (DDL or DML) on a database in a transaction of its own, committed;
// throws the database layer's error when it fails.
void ExecSql(const FbTarget& target, const std::string& name, const std::string& sql);

}  // namespace dbtest

// Skips the test when the target is missing, or fails it when CI is set. Without a
// database client library (a Windows machine without InterBase or Firebird) it
// always skips: there is nothing the test could reach.
#define APB_REQUIRE_TARGET(target)                                                        \
  do {                                                                                    \
    if (!dbtest::ClientLibraryPresent()) GTEST_SKIP() << dbtest::NoClientLibraryReason(); \
    if (!(target).available) {                                                            \
      if (std::getenv("CI") != nullptr) FAIL() << (target).reason;                        \
      GTEST_SKIP() << (target).reason;                                                    \
    }                                                                                     \
  } while (0)
