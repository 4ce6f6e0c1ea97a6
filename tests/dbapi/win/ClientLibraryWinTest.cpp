// The loader against client DLLs of both bitnesses (stand-ins beside the test program,
// tests/dbapi/CMakeLists.txt): a library of this program's bitness is loaded, one of
// the other is refused with what to install, and the process's own load takes a
// library placed after its first look. The cases run in this order in one process:
// the first needs a process that has loaded no client library yet.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "dbapi/ClientApi.h"
#include "dbapi/IbxError.h"
#include "platform/DynamicLibrary.h"

namespace database {
namespace {

namespace fs = std::filesystem;

fs::path ProgramFolder() {
  wchar_t path[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path(std::wstring(path, n)).parent_path();
}

const int kMine = platform::ProgramBits();
const int kOther = kMine == 64 ? 32 : 64;

fs::path StandIn(int bits) { return ProgramFolder() / ("standin" + std::to_string(bits)) / "gds32.dll"; }

// PATH with `folder` in front for the life of the object: the loader and SearchPath
// both look there.
class PathInFront {
 public:
  explicit PathInFront(const fs::path& folder) {
    wchar_t old[32768];
    const DWORD n = ::GetEnvironmentVariableW(L"PATH", old, 32768);
    saved_.assign(old, n < 32768 ? n : 0);
    ::SetEnvironmentVariableW(L"PATH", (folder.wstring() + L";" + saved_).c_str());
  }
  ~PathInFront() { ::SetEnvironmentVariableW(L"PATH", saved_.c_str()); }
  PathInFront(const PathInFront&) = delete;
  PathInFront& operator=(const PathInFront&) = delete;

 private:
  std::wstring saved_;
};

std::string Sentence(const std::string& name, int library, int program) {
  const std::string l = std::to_string(library);
  const std::string p = std::to_string(program);
  return name + " is a " + l + "-bit library; this is the " + p + "-bit server: install the " + p +
         "-bit client or use the " + l + "-bit server";
}

// A server that found no client library at its start takes one installed later at
// its next look, without a restart: the failure is not kept for the process's life.
TEST(ClientLibraryProcessLoad, ALibraryPlacedAfterTheFirstLookIsFoundAtTheNext) {
  const fs::path late = ProgramFolder() / "late-client";
  std::error_code ignored;
  fs::remove_all(late, ignored);  // a run before this one may have left its copy
  fs::create_directories(late);
  PathInFront path(late);
  const ClientApiLoad before = ClientLibraryLoad();
  ASSERT_FALSE(before.loaded) << "this machine has a client library: " << before.library;
  EXPECT_EQ(before.problem, "client library not found (tried gds32.dll, fbclient.dll)");
  EXPECT_FALSE(ClientLibraryLoaded());
  EXPECT_THROW(Api(), IbxError);

  fs::copy_file(StandIn(kMine), late / "fbclient.dll");
  EXPECT_TRUE(ClientLibraryLoaded());
  const ClientApiLoad after = ClientLibraryLoad();
  EXPECT_EQ(after.library, "fbclient.dll") << after.report;
  EXPECT_TRUE(after.problem.empty());
  EXPECT_NE(Api().isc_attach_database, nullptr);
}

// 193 from the loader (or a search that passes the file over) becomes what to do, and
// no insert of the system's message is left unfilled.
TEST(ClientLibraryBitness, ALibraryOfTheOtherBitnessIsRefusedWithWhatToInstall) {
  const std::string other = StandIn(kOther).string();
  ASSERT_TRUE(fs::exists(other)) << other;
  EXPECT_EQ(platform::ForeignLibraryBits(other), kOther);

  std::string error;
  EXPECT_EQ(platform::DynamicLibrary::Open(other, &error), nullptr);
  EXPECT_EQ(error.find('%'), std::string::npos) << error;

  const ClientApiLoad byPath = LoadClientApi({other});
  EXPECT_FALSE(byPath.loaded);
  EXPECT_EQ(byPath.problem, Sentence(other, kOther, kMine));
  EXPECT_NE(byPath.report.find(other + " cannot be opened ("), std::string::npos) << byPath.report;
  EXPECT_NE(byPath.report.find("is a " + std::to_string(kOther) + "-bit library"), std::string::npos)
      << byPath.report;
  EXPECT_EQ(byPath.report.find('%'), std::string::npos) << byPath.report;

  // Found by name on the search path, as a server finds an installed client.
  PathInFront path(StandIn(kOther).parent_path());
  const ClientApiLoad byName = LoadClientApi({"gds32.dll", "apb-no-such-client.dll"});
  EXPECT_FALSE(byName.loaded);
  EXPECT_EQ(byName.problem, Sentence("gds32.dll", kOther, kMine)) << byName.report;
  EXPECT_EQ(byName.report.find('%'), std::string::npos) << byName.report;
}

TEST(ClientLibraryBitness, ALibraryOfThisBitnessIsLoaded) {
  const std::string mine = StandIn(kMine).string();
  EXPECT_EQ(platform::ForeignLibraryBits(mine), 0);
  const ClientApiLoad load = LoadClientApi({mine});
  ASSERT_TRUE(load.loaded) << load.report;
  EXPECT_EQ(load.library, mine);
  EXPECT_TRUE(load.problem.empty());
  EXPECT_NE(load.api.isc_attach_database, nullptr);
}

// Nothing under the name at all: the status's words, apart from a wrong bitness.
TEST(ClientLibraryBitness, NoLibraryAtAllIsNotFound) {
  const ClientApiLoad load = LoadClientApi({"apb-no-such-client.dll"});
  EXPECT_FALSE(load.loaded);
  EXPECT_EQ(load.problem, "client library not found (tried apb-no-such-client.dll)");
  EXPECT_EQ(platform::ForeignLibraryBits("apb-no-such-client.dll"), 0);
}

}  // namespace
}  // namespace database
