#include "dbapi/ClientApi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dbapi/IbxDatabase.h"
#include "dbapi/IbxError.h"
#include "dbapi/IbxStatement.h"
#include "dbapi/IscStatus.h"
#include "platform/DynamicLibrary.h"

namespace database {
namespace {

// A library every machine of the platform has and that exports no isc_* entry point
// (set by the build: the C library here, kernel32.dll on Windows).
constexpr const char* kOtherLibrary = APB_TEST_OTHER_LIBRARY;

struct LoadCase {
  const char* what;
  std::vector<std::string> names;
  bool loaded;
  std::vector<std::string> inReport;  // texts the report must hold
};

TEST(ClientApiLoad, TriesEachNameAndSaysWhyItWasNotUsed) {
  const std::vector<LoadCase> cases = {
      {"none opens",
       {"apb-no-such-client-1", "apb-no-such-client-2"},
       false,
       {"no InterBase/Firebird client library found (tried apb-no-such-client-1, apb-no-such-client-2)",
        "apb-no-such-client-1 cannot be opened", "apb-no-such-client-2 cannot be opened"}},
      {"a library without the entry points",
       {kOtherLibrary},
       false,
       {std::string(kOtherLibrary) + " has no entry point isc_attach_database"}},
      {"no names at all", {}, false, {"no InterBase/Firebird client library found (tried )"}},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.what);
    const ClientApiLoad load = LoadClientApi(c.names);
    EXPECT_EQ(load.loaded, c.loaded);
    EXPECT_TRUE(load.library.empty());
    EXPECT_EQ(load.api.isc_attach_database, nullptr);
    for (const std::string& text : c.inReport)
      EXPECT_NE(load.report.find(text), std::string::npos) << load.report;
  }
}

TEST(ClientApiLoad, SkipsUnusableNamesAndFillsEveryRequiredEntry) {
  if (!ClientLibraryLoaded()) GTEST_SKIP() << ClientLibraryLoad().report;
  const std::string client = ClientLibraryLoad().library;
  const ClientApiLoad load = LoadClientApi({"apb-no-such-client", kOtherLibrary, client});
  ASSERT_TRUE(load.loaded) << load.report;
  EXPECT_EQ(load.library, client);
  EXPECT_EQ(load.report, "database client library: " + client);
#define APB_EXPECT_ENTRY(name) EXPECT_NE(load.api.name, nullptr) << #name;
  APB_CLIENT_API_REQUIRED(APB_EXPECT_ENTRY)
#undef APB_EXPECT_ENTRY
  // The same library as the process's table: the same entry points.
  EXPECT_EQ(load.api.isc_attach_database, Api().isc_attach_database);
}

// The process's own load: under one of the platform's names, or, on a machine without
// any (Windows without InterBase or Firebird), a clear error for every database call.
TEST(ClientApiProcess, LoadedUnderAPlatformNameOrEveryCallFailsClearly) {
  const std::vector<std::string> names = platform::DatabaseClientLibraryNames();
  ASSERT_FALSE(names.empty());
  const ClientApiLoad& load = ClientLibraryLoad();
  if (load.loaded) {
    EXPECT_NE(std::find(names.begin(), names.end(), load.library), names.end()) << load.library;
    EXPECT_NO_THROW(Api());
    return;
  }
  for (const std::string& name : names) EXPECT_NE(load.report.find(name), std::string::npos) << load.report;
  EXPECT_THROW(Api(), IbxError);

  IbxDatabase db;
  db.SetDatabaseName("localhost:/nowhere/apb.fdb");
  db.Params() = {"user_name=SYSDBA", "password=secret"};
  try {
    db.Connect();
    ADD_FAILURE() << "connected without a client library";
  } catch (const IbxError& e) {
    const std::string text = e.what();
    for (const std::string& name : names) EXPECT_NE(text.find(name), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  }
  EXPECT_THROW(db.CreateDatabase(), IbxError);
  EXPECT_FALSE(db.Connected());
  EXPECT_FALSE(db.TestConnected());
  EXPECT_NO_THROW(db.Disconnect());

  // Objects on the unconnected database fail with the layer's error, and go quietly.
  IbxTransaction t(db);
  EXPECT_THROW(t.Start(), IbxError);
  IbxStatement s(db, t);
  s.SetSql("select 1 from rdb$database");
  EXPECT_THROW(s.ExecQuery(), IbxError);
  s.Close();
  EXPECT_EQ(IscStatusText(nullptr), "");
}

}  // namespace
}  // namespace database
