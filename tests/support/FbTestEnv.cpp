// Test targets and demo databases for the database tests.
#include "FbTestEnv.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "RunScript.h"
#include "dbapi/ClientApi.h"
#include "dbapi/IbxDatabase.h"
#include "dbapi/IbxStatement.h"
#include "platform/DynamicLibrary.h"

namespace dbtest {
namespace {

// Describes where a test database can live, as a server target read from the environment or an
// embedded one in a temporary folder, and creates, fills and drops databases there. A test usually
// takes a target, makes a name with UniqueFile and NameOf, and passes both to the other helpers.
// An unavailable target is reported through its flag and reason, not by an exception. An unset
// variable and an empty one count the same.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

std::string FbTarget::NameOf(const std::string& file) const {
  const std::string path = dir + "/" + file;
  return embedded ? path : host + ":" + path;
}

FbTarget ServerTarget() {
  FbTarget t;
  t.host = Env("APB_TEST_FB_HOST");
  t.user = Env("APB_TEST_FB_USER");
  t.password = Env("APB_TEST_FB_PASSWORD");
  t.dir = Env("APB_TEST_FB_DIR");
  // The password is not part of the check, so an empty one does not make the target unavailable.
  t.available = !t.host.empty() && !t.user.empty() && !t.dir.empty();
  if (!t.available) {
    t.reason =
        "no Firebird server for the tests: APB_TEST_FB_HOST, APB_TEST_FB_USER, APB_TEST_FB_PASSWORD and "
        "APB_TEST_FB_DIR are not set (scripts/test sets them)";
  }
  return t;
}

// The embedded engine's directory: made on first use, removed at exit (the tests
// drop their databases, so it is empty by then).
struct EmbeddedDir {
  std::string path;
  EmbeddedDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "apb-embedded.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the buffer must be writable. On failure path
    // stays empty, which EmbeddedTarget reports as unavailable.
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~EmbeddedDir() {
    std::error_code ignored;
    // Removes the folder only when it is empty. The error_code overload keeps a failure from
    // throwing out of the destructor.
    if (!path.empty()) std::filesystem::remove(path, ignored);
  }
};

FbTarget EmbeddedTarget() {
  // A local static, so every call in the process shares one folder.
  static const EmbeddedDir embeddedDir;
  const std::string& dir = embeddedDir.path;
  FbTarget t;
  t.embedded = true;
  t.user = "SYSDBA";
  t.dir = dir;
  t.available = !dir.empty();
  if (!t.available) t.reason = "cannot make a temporary directory for the embedded engine";
  return t;
}

std::string UniqueFile(const std::string& tag) {
  // Atomic, so threads that ask at the same time get different numbers; the process id separates
  // parallel test runs.
  static std::atomic<int> counter{0};
  return tag + "-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1)) + ".fdb";
}

bool CreateDemoDatabase(const FbTarget& target, const std::string& name, const std::vector<std::string>& args,
                        const char* operatorPassword, std::string* output) {
  const std::string script = std::string(APB_SOURCE_DIR) + "/db/create-db.sh";
  std::vector<std::string> argv = {"/bin/bash", script};
  argv.insert(argv.end(), args.begin(), args.end());
  // The database name goes last, after the caller's arguments.
  argv.push_back(name);
  // The secrets travel in the environment, never on the command line.
  std::vector<std::string> env = {"ISC_USER=" + target.user, "ISC_PASSWORD=" + target.password};
  // A null password leaves the variable out, while an empty string still passes it with an empty
  // value.
  if (operatorPassword != nullptr) env.push_back(std::string("APB_OPERATOR_PASSWORD=") + operatorPassword);
  return RunScript(argv, env, {"ISC_USER", "ISC_PASSWORD", "APB_OPERATOR_PASSWORD"}, output);
}

bool ClientLibraryPresent() { return database::ClientLibraryLoaded(); }

std::string NoClientLibraryReason() {
  std::string names;
  for (const std::string& name : platform::DatabaseClientLibraryNames())
    names += (names.empty() ? "" : ", ") + name;
  return "no InterBase/Firebird client library on this machine (" + names + ")";
}

void DropDatabase(const FbTarget& target, const std::string& name) {
  // A database that is missing or cannot be reached must not fail a test's cleanup, so the
  // exception ends here.
  try {
    database::IbxDatabase db;
    db.SetDatabaseName(name);
    db.Params() = {"user_name=" + target.user, "password=" + target.password};
    db.Connect();
    db.DropDatabase();
  } catch (const std::exception&) {
  }
}

void ConnectTo(database::IbxDatabase& db, const FbTarget& target, const std::string& name) {
  db.SetDatabaseName(name);
  db.Params() = {"user_name=" + target.user, "password=" + target.password, "lc_ctype=WIN1251"};
  db.Connect();
}

void ExecSql(const FbTarget& target, const std::string& name, const std::string& sql) {
  database::IbxDatabase db;
  ConnectTo(db, target, name);
  // The transaction and the statement refer to db, so they are declared after it and destroyed
  // before it. When ExecQuery throws, Commit is not reached.
  database::IbxTransaction t(db);
  database::IbxStatement s(db, t);
  t.Start();
  s.SetSql(sql);
  s.ExecQuery();
  s.Close();
  t.Commit();
}

}  // namespace dbtest
