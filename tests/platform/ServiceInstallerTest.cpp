/*
 * Checks how a service is registered with systemd while keeping its files in a scratch folder. The
 * fixture cases install and uninstall there: an InstallPlace redirects the unit folder, the
 * systemd runtime folder and, when needed, the systemctl program, and the results are read back
 * from the unit file, the returned notes and messages, or the log of a fake systemctl. The
 * UnitTextTest cases need no folder and look straight at the text BuildUnitText produces, or at
 * its refusal.
 */
#include "platform/ServiceInstaller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, just as an empty file does, so a missing
// file shows up as a failed comparison in the caller.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ServiceInstallerTest : public ::testing::Test {
 protected:
  fs::path dir;
  // The watchdog is left at its default here; the install case expects WatchdogSec=60s from it.
  platform::UnitDescription unit{"RUR_APB_Server", "Kelvor APB Service", "/opt/apb/bin/apb-server"};
  platform::InstallPlace place;

  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/apb-install.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    fs::create_directories(dir / "units");
    place.unitDir = (dir / "units").string();
    // This folder is not created, which makes the installer take systemd as not running;
    // FakeSystemctl switches to one that exists.
    place.systemdRuntimeDir = (dir / "no-systemd").string();
  }
  void TearDown() override { fs::remove_all(dir); }

  // A stand-in for systemctl that logs its arguments and exits with `status`.
  void FakeSystemctl(int status) {
    fs::create_directories(dir / "systemd-running");
    place.systemdRuntimeDir = (dir / "systemd-running").string();
    const fs::path script = dir / "systemctl";
    // The unnamed stream closes at the end of this statement, so the script is complete and no
    // longer open for writing when it is run; Linux refuses to execute a file that is open for
    // writing. Appending keeps one line per call, in call order.
    std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> '" << (dir / "calls").string() << "'\nexit " << status
                          << "\n";
    fs::permissions(script, fs::perms::owner_all);
    place.systemctl = script.string();
  }
  fs::path UnitFile() const { return dir / "units" / "RUR_APB_Server.service"; }
};

TEST_F(ServiceInstallerTest, InstallWritesTheUnitAndUninstallRemovesIt) {
  const auto installed = platform::InstallService(unit, place);
  ASSERT_TRUE(installed.ok) << installed.message;
  const std::string text = ReadFile(UnitFile());
  EXPECT_NE(text.find("Description=Kelvor APB Service\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Type=notify\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ExecStart=\"/opt/apb/bin/apb-server\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("WantedBy=multi-user.target\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Restart=on-failure\n"), std::string::npos) << text;
  EXPECT_NE(text.find("WatchdogSec=60s\n"), std::string::npos) << text;
  ASSERT_EQ(installed.notes.size(), 1u);  // systemctl skipped: systemd is not running
  EXPECT_NE(installed.notes[0].find("skipped"), std::string::npos);
  EXPECT_FALSE(fs::exists(UnitFile().string() + ".tmp"));

  const auto removed = platform::UninstallService(unit, place);
  ASSERT_TRUE(removed.ok) << removed.message;
  EXPECT_FALSE(fs::exists(UnitFile()));
  // Removing a unit that is already gone is an error with its own message, not a quiet success.
  const auto again = platform::UninstallService(unit, place);
  EXPECT_FALSE(again.ok);
  EXPECT_NE(again.message.find("not installed"), std::string::npos) << again.message;
}

TEST_F(ServiceInstallerTest, SystemctlIsCalledWhenSystemdRuns) {
  FakeSystemctl(0);
  ASSERT_TRUE(platform::InstallService(unit, place).ok);
  ASSERT_TRUE(platform::UninstallService(unit, place).ok);
  // The whole log is compared, so the order counts too: install reloads and then enables,
  // uninstall disables and then reloads.
  EXPECT_EQ(ReadFile(dir / "calls"),
            "daemon-reload\nenable RUR_APB_Server.service\ndisable RUR_APB_Server.service\ndaemon-reload\n");
}

TEST_F(ServiceInstallerTest, FailingSystemctlIsReported) {
  FakeSystemctl(3);
  const auto r = platform::InstallService(unit, place);
  EXPECT_FALSE(r.ok);
  // The script fails whatever it is asked, so naming daemon-reload shows that the first command's
  // failure is the one reported.
  EXPECT_NE(r.message.find("daemon-reload failed with exit status 3"), std::string::npos) << r.message;
}

TEST_F(ServiceInstallerTest, MissingUnitDirectoryIsReported) {
  // A missing unit folder must make the install fail with the path in the message, rather than be
  // created on the way.
  place.unitDir = (dir / "absent").string();
  const auto r = platform::InstallService(unit, place);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.message.find("absent"), std::string::npos) << r.message;
}

TEST(UnitTextTest, ExecutablePathIsQuotedSoSystemdTakesItLiterally) {
  struct Case {
    std::string path;
    bool ok;
    std::string execStart;
  };
  // In ExecStart systemd expands % and $, so both are doubled: /opt/100%/apb becomes
  // /opt/100%%/apb. A quote or backslash gets a backslash in front, so a"b\c is written a\"b\\c. A
  // line break would end the directive and start new ones, so that path is refused, as are
  // relative and empty ones.
  const std::vector<Case> cases = {
      {"/usr/local/bin/apb-server", true, "ExecStart=\"/usr/local/bin/apb-server\"\n"},
      {"/opt/my apb/apb-server", true, "ExecStart=\"/opt/my apb/apb-server\"\n"},
      {"/opt/100%/apb", true, "ExecStart=\"/opt/100%%/apb\"\n"},
      {"/opt/$HOME/apb", true, "ExecStart=\"/opt/$$HOME/apb\"\n"},
      {"/opt/a\"b\\c", true, "ExecStart=\"/opt/a\\\"b\\\\c\"\n"},
      {"relative/apb-server", false, ""},
      {"", false, ""},
      {"/opt/apb\n[Service]\nExecStartPre=/bin/rm", false, ""},
  };
  for (const auto& c : cases) {
    std::string text, error;
    const bool ok = platform::BuildUnitText({"RUR_APB_Server", "Kelvor APB Service", c.path}, text, error);
    EXPECT_EQ(ok, c.ok) << c.path;
    if (ok) {
      EXPECT_NE(text.find(c.execStart), std::string::npos) << text;
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
}

// Names and paths from the description go into the unit only when systemd takes them
// literally; a specifier character in a credential path is escaped.
TEST(UnitTextTest, FolderNamesCredentialsAndVariablesAreCheckedBeforeTheyGoIn) {
  // Each row changes at most one field of a description that is otherwise accepted, so a refusal
  // can be put down to that field.
  struct Case {
    const char* what;
    std::function<void(platform::UnitDescription&)> change;
    bool ok;
    std::string line;  // expected in the text when ok
  };
  const std::vector<Case> cases = {
      {"plain", [](platform::UnitDescription&) {}, true, "LoadCredential=VTR.ini:/etc/VTR.ini\n"},
      {"percent in a path", [](platform::UnitDescription& u) { u.credentials[0].path = "/etc/100%/VTR.ini"; },
       true, "LoadCredential=VTR.ini:/etc/100%%/VTR.ini\n"},
      {"relative path", [](platform::UnitDescription& u) { u.credentials[0].path = "etc/VTR.ini"; }, false,
       ""},
      {"blank in a path", [](platform::UnitDescription& u) { u.credentials[0].path = "/etc/my settings"; },
       false, ""},
      {"newline in a path", [](platform::UnitDescription& u) { u.credentials[0].path = "/etc/x\nUser=root"; },
       false, ""},
      {"id with a colon", [](platform::UnitDescription& u) { u.credentials[0].id = "a:b"; }, false, ""},
      {"state folder with a slash", [](platform::UnitDescription& u) { u.stateDirectory = "../etc"; }, false,
       ""},
      {"user with a blank", [](platform::UnitDescription& u) { u.user = "apb server"; }, false, ""},
      {"variable with '='", [](platform::UnitDescription& u) { u.stateVariable = "A=B"; }, false, ""},
      {"no watchdog", [](platform::UnitDescription& u) { u.watchdogSeconds = 0; }, true,
       "Restart=on-failure\n"},
  };
  for (const auto& c : cases) {
    platform::UnitDescription unit{"RUR_APB_Server", "Kelvor APB Service", "/usr/sbin/apb-server"};
    unit.user = "apb-server";
    unit.stateDirectory = "apb-server";
    unit.stateVariable = "APB_STATE_DIR";
    unit.credentials = {{"VTR.ini", "/etc/VTR.ini"}};
    unit.credentialsVariable = "APB_SYSTEM_DIR";
    // Runs after the fields are filled, because several changes index credentials[0].
    c.change(unit);
    std::string text, error;
    const bool ok = platform::BuildUnitText(unit, text, error);
    EXPECT_EQ(ok, c.ok) << c.what << ": " << error;
    if (ok) {
      EXPECT_NE(text.find(c.line), std::string::npos) << c.what << "\n" << text;
      // The unit holds a backslash and an n here, then the real line end: a lone newline that
      // systemd uses as the credential when the file cannot be loaded.
      EXPECT_NE(text.find("SetCredential=VTR.ini:\\n\n"), std::string::npos) << c.what;
      EXPECT_NE(text.find("Environment=APB_STATE_DIR=%S/apb-server\n"), std::string::npos) << c.what;
      // Compares two truths, so the directive must be there for a positive value and absent for 0.
      EXPECT_EQ(text.find("WatchdogSec=") != std::string::npos, unit.watchdogSeconds > 0) << c.what;
    } else {
      EXPECT_FALSE(error.empty()) << c.what;
    }
  }
}

// The sandbox hides home folders, unless the executable lives in one.
TEST(UnitTextTest, HomeFoldersStayVisibleOnlyForAnExecutableInOne) {
  // With ProtectHome=yes, /home and /root look empty to the service, so an executable there could
  // not be started; read-only keeps it reachable. The /homes row makes sure that whole path
  // components are matched, not just the leading letters.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/sbin/apb-server", "ProtectHome=yes\n"},
      {"/home/ops/apb/apb-server", "ProtectHome=read-only\n"},
      {"/root/apb-server", "ProtectHome=read-only\n"},
      {"/homes/apb-server", "ProtectHome=yes\n"},
  };
  for (const auto& [path, line] : cases) {
    std::string text, error;
    ASSERT_TRUE(platform::BuildUnitText({"RUR_APB_Server", "Kelvor APB Service", path}, text, error))
        << error;
    EXPECT_NE(text.find(line), std::string::npos) << path;
  }
}

}  // namespace
