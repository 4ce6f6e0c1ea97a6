// The start-up connection routine and the administrator password setting.
#include "database/StartupConnect.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "MasterFixture.h"
#include "Utf8Path.h"
#include "database/IBDB.h"
#include "dbapi/ClientApi.h"
#include "exchange/VTREvents.h"
#include "platform/Credentials.h"

namespace database {
namespace {

// Checks what the start-up routine leaves behind after success, a rejected login, an unreachable
// server and a registration error, and where the administrator password comes from. The result
// alone does not tell these failures apart: the module exists after each of them, and its
// connection state differs. The fixture's tests change VTR.ini or the environment first, then call
// StartupConnect with the fixture's own module pointer. The plain tests have no fixture, so they
// set and reset the process-wide hook and variables themselves.
class StartupConnectTest : public dbtest::MasterFixture {};

TEST_F(StartupConnectTest, LogsInAsSystemWithTheAdministratorPassword) {
  MakeDatabase();
  setenv("APB_ADMIN_PASSWORD", "SECRET-1", 1);  // letter case does not matter
  EXPECT_TRUE(StartupConnect(dmMaster));
  ASSERT_NE(dmMaster, nullptr);
  EXPECT_TRUE(dmMaster->IBD.Connected());
  EXPECT_EQ(dmMaster->Operator().Login, "SYSTEM");
  EXPECT_EQ(InstanceNumber.load(), 0);
  for (const std::string& line : LogLines()) EXPECT_EQ(line.find("ecret-1"), std::string::npos) << line;
}

TEST_F(StartupConnectTest, RejectedLoginLeavesAConnectedModule) {
  MakeDatabase();
  setenv("APB_ADMIN_PASSWORD", "not the password", 1);
  EXPECT_FALSE(StartupConnect(dmMaster));
  ASSERT_NE(dmMaster, nullptr);
  // VTR.ini still holds valid database credentials here. What is refused is the operator's
  // password, which is checked over a connection that is already open, so false does not mean
  // unconnected.
  EXPECT_TRUE(dmMaster->IBD.Connected());
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(StartupConnectTest, ClosedPortFailsQuicklyAndEachCallRereadsTheSettings) {
  MakeDatabase();
  // The host/port form names port 1 on this machine, where no server is expected. File and
  // credentials stay right, so the location is the sole cause of the failure.
  WriteSettings("127.0.0.1/1", file_, target_.user, target_.password);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(StartupConnect(dmMaster));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  ASSERT_NE(dmMaster, nullptr);
  EXPECT_FALSE(dmMaster->IBD.Connected());
  dmMaster.reset();  // what the gate does after every call

  // The same process now succeeds with nothing changed but the file, which shows that the settings
  // are not kept from the first call.
  WriteSettings(target_.host, file_, target_.user, target_.password);
  EXPECT_TRUE(StartupConnect(dmMaster));
  EXPECT_TRUE(dmMaster->IBD.Connected());
}

// A failed connection says why: the client library's text (here the refusal of a
// closed port: it cannot connect) and what is wrong with VTR.ini; never the
// database password.
TEST_F(StartupConnectTest, FailedConnectionNamesTheReasonWithoutThePassword) {
  MakeDatabase();
  struct Case {
    std::string location;
    std::string expected;
  } cases[] = {
      {"127.0.0.1/1", "Failed to establish a connection"},
      {"", "[VTR] Location is empty in "},
  };
  for (const Case& c : cases) {
    WriteSettings(c.location, file_, target_.user, target_.password);
    EXPECT_FALSE(StartupConnect(dmMaster));
    ASSERT_NE(dmMaster, nullptr);
    const std::string why = dmMaster->ConnectFailure();
    EXPECT_NE(why.find(c.expected), std::string::npos) << c.location << ": " << why;
    if (!target_.password.empty()) {
      EXPECT_EQ(why.find(target_.password), std::string::npos) << why;
    }
    dmMaster.reset();
  }
  WriteSettings(target_.host, file_, target_.user, target_.password);
  EXPECT_TRUE(StartupConnect(dmMaster));
  EXPECT_EQ(dmMaster->ConnectFailure(), "");
}

TEST_F(StartupConnectTest, RegistrationErrorClosesTheConnection) {
  MakeDatabase({"--without-start-app"});
  // Unlike a rejected operator, a failed registration must leave the module unconnected, with
  // listening off and an entry in the log.
  EXPECT_FALSE(StartupConnect(dmMaster));
  ASSERT_NE(dmMaster, nullptr);
  EXPECT_FALSE(dmMaster->IBD.Connected());
  EXPECT_FALSE(exchange::IsListening());
  EXPECT_FALSE(LogLines().empty());
}

TEST_F(StartupConnectTest, ModuleLeftByTheCallerIsFreedFirst) {
  MakeDatabase();
  ASSERT_TRUE(StartupConnect(dmMaster));
  ASSERT_TRUE(StartupConnect(dmMaster));  // the first module is freed, not leaked
  // One wait stands for one destroyed module; the second is still held by dmMaster at this point.
  EXPECT_EQ(Waits().size(), 1u);
  // The query leaves out its own connection and attachments without a remote protocol, such as the
  // engine's internal ones. What remains is the second module's attachment; a leaked first one
  // would make the count 2.
  EXPECT_EQ(Query("select count(*) from mon$attachments where mon$attachment_id <> current_connection and "
                  "mon$remote_protocol is not null"),
            std::vector<std::string>{"1"});
}

// The login asks the server's port before the client library connects: each way of
// naming the server leads the probe where the library goes, and a server that answers
// is logged in to as before, with the service's stop check and watchdog given.
TEST_F(StartupConnectTest, LogsInThroughTheProbeWithEachFormOfTheServer) {
  MakeDatabase();
  if (target_.host.find_first_of("/:[") != std::string::npos)
    GTEST_SKIP() << "server named with a port: " << target_.host;
  ConnectWait wait;
  wait.stopAsked = [] { return false; };
  wait.waiting = [] {};
  for (const std::string& location :
       {target_.host, target_.host + "/3050", target_.host + "/gds_db", "[" + target_.host + "]"}) {
    WriteSettings(location, file_, target_.user, target_.password);
    EXPECT_TRUE(StartupConnect(dmMaster, wait))
        << location << ": " << (dmMaster ? dmMaster->ConnectFailure() : "");
    ASSERT_NE(dmMaster, nullptr);
    EXPECT_TRUE(dmMaster->IBD.Connected()) << location;
    dmMaster.reset();
  }
}

// A machine without a database client library (Windows without InterBase or
// Firebird): the login fails as against an unreachable database, the module holds no
// library, and freeing it touches nothing of the missing library.
TEST(StartupConnectWithoutClientLibrary, FailsAsAnUnreachableDatabase) {
  if (ClientLibraryLoaded())
    GTEST_SKIP() << "this machine has a client library: " << ClientLibraryLoad().library;
  // There is no fixture here to replace the wait. The hook is process-wide, so it is put back at
  // the end, after the module has been freed under it.
  SetDestructionWait([](uint32_t) {});
  std::unique_ptr<TdmMaster> dmMaster;
  EXPECT_FALSE(StartupConnect(dmMaster));
  ASSERT_NE(dmMaster, nullptr);
  EXPECT_FALSE(dmMaster->IBD.Connected());
  EXPECT_FALSE(dmMaster->ClientLibraryLoaded());
  EXPECT_FALSE(HasBlobCancelEntry());
  EXPECT_FALSE(IsConnectionAlive(dmMaster.get()));
  dmMaster.reset();
  SetDestructionWait(nullptr);
}

TEST(AdminPassword, CredentialFileThenEnvironmentThenEmpty) {
  const auto dir = std::filesystem::temp_directory_path() / ("apb-cred-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / kAdminPasswordFile;
  struct Case {
    const char* fileText;  // nullptr: no file
    bool setDir;
    const char* env;  // nullptr: unset
    std::string expected;
  } cases[] = {
      {"from-file\n", true, "from-env", "from-file"},
      {"crlf\r\n", true, nullptr, "crlf"},
      {"two\n\n", true, nullptr, "two\n"},
      {"\xEF\xBB\xBFwith-mark\r\n", true, nullptr, "with-mark"},
      {"", true, "from-env", ""},
      {nullptr, true, "from-env", "from-env"},
      {"ignored", false, "from-env", "from-env"},
      {nullptr, false, nullptr, ""},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(file);
    if (c.fileText != nullptr) std::ofstream(file, std::ios::binary) << c.fileText;
    if (c.setDir) {
      setenv("CREDENTIALS_DIRECTORY", dir.string().c_str(), 1);
    } else {
      unsetenv("CREDENTIALS_DIRECTORY");
    }
    if (c.env != nullptr) {
      setenv("APB_ADMIN_PASSWORD", c.env, 1);
    } else {
      unsetenv("APB_ADMIN_PASSWORD");
    }
    EXPECT_EQ(AdminPassword(), c.expected) << (c.fileText ? c.fileText : "<no file>");
  }
  // A file over the bound counts as unreadable.
  std::ofstream(file, std::ios::binary) << std::string(kMaxAdminPasswordSize + 1, 'x');
  setenv("CREDENTIALS_DIRECTORY", dir.string().c_str(), 1);
  setenv("APB_ADMIN_PASSWORD", "fallback", 1);
  EXPECT_EQ(AdminPassword(), "fallback");
  unsetenv("CREDENTIALS_DIRECTORY");
  unsetenv("APB_ADMIN_PASSWORD");
  std::filesystem::remove_all(dir);
}

// A credential folder whose name is not ASCII (a German and a Cyrillic one): the
// password file in it is read.
TEST(AdminPassword, CredentialFolderNamedOutsideAscii) {
  const auto base =
      std::filesystem::temp_directory_path() / ("apb-cred-nonascii-" + std::to_string(getpid()));
  std::filesystem::create_directories(base);
  const std::u8string baseText = base.u8string();
  unsetenv("APB_ADMIN_PASSWORD");
  int n = 0;
  for (const char* name : testing_support::kNonAsciiFolderNames) {
    const std::string folder = std::string(baseText.begin(), baseText.end()) + "/" + name;
    std::filesystem::create_directory(testing_support::Utf8Path(folder));
    const std::string password = "geheim-" + std::to_string(++n);
    std::ofstream(testing_support::Utf8Path(folder + "/" + kAdminPasswordFile), std::ios::binary)
        << password << "\r\n";
    setenv("CREDENTIALS_DIRECTORY", folder.c_str(), 1);
    EXPECT_EQ(AdminPassword(), password) << name;
  }
  unsetenv("CREDENTIALS_DIRECTORY");
  std::filesystem::remove_all(base);
}

// Without CREDENTIALS_DIRECTORY: Linux has no credential folder (the environment
// variable serves); Windows reads the file from its folder under %ProgramData%.
TEST(AdminPassword, DefaultCredentialFolderOfThePlatform) {
  unsetenv("CREDENTIALS_DIRECTORY");
  setenv("APB_ADMIN_PASSWORD", "from-env", 1);
  const std::string dir = platform::CredentialsDirectory();
  if (dir.empty()) {
    EXPECT_EQ(AdminPassword(), "from-env");
  } else {
    EXPECT_EQ(std::filesystem::path(dir).filename(), "RUR_APB_Server");
    const auto file = std::filesystem::path(dir) / kAdminPasswordFile;
    // This is the folder a real installation uses, and the test writes and then deletes the file,
    // so it must stop before touching one that already exists.
    ASSERT_FALSE(std::filesystem::exists(file)) << "a real password file is in the way: " << file.string();
    std::filesystem::create_directories(dir);
    std::ofstream(file, std::ios::binary) << "from-folder\r\n";
    EXPECT_EQ(AdminPassword(), "from-folder");
    std::filesystem::remove(file);
    // With the file gone the variable counts again, so the password is looked up anew on each
    // call.
    EXPECT_EQ(AdminPassword(), "from-env");
  }
  unsetenv("APB_ADMIN_PASSWORD");
}

}  // namespace
}  // namespace database
