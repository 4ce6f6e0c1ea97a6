// apb-server as an operator and systemd meet it: switches, help, the unit it
// installs, and its status reports.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "ChildProcess.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

class ApbServerTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::vector<std::string> env;

  void SetUp() override {
    fs::create_directories(dir.File("units"));
    // Where systemd runs, a stand-in systemctl takes the calls (found first in PATH).
    fs::create_directories(dir.File("bin"));
    std::ofstream(dir.File("bin/systemctl"))
        << "#!/bin/sh\necho \"$@\" >> '" << dir.File("systemctl.calls") << "'\n";
    fs::permissions(dir.File("bin/systemctl"), fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    // The server's own VTR.ini, never the host's: a database on a closed port of
    // loopback, so a server that runs here only ever fails to connect.
    fs::create_directories(dir.File("etc"));
    std::ofstream(dir.File("etc/VTR.ini"))
        << "[VTR]\r\nLocation=127.0.0.1/1\r\nPath=/nonexistent/apb-test.fdb\r\n";
    // Its own state folder, never the build's.
    fs::create_directories(dir.File("state"));
    env = {"APB_UNIT_DIR=" + dir.File("units"),
           "PATH=" + dir.File("bin") + ":" + (path ? path : "/usr/bin:/bin"),
           "APB_SYSTEM_DIR=" + dir.File("etc"),
           "APB_COMPUTER_NAME=APBTEST",
           "APB_ADMIN_PASSWORD=",
           "APB_STATE_DIR=" + dir.File("state")};
  }

  // Runs apb-server to its end; returns the exit status, with its output in out/err.
  int Run(const std::vector<std::string>& args, std::string& out, std::string& err) {
    ChildProcess p;
    EXPECT_TRUE(p.Start(APB_SERVER_PATH, args, env, dir.File("out"), dir.File("err")));
    int status = -1;
    EXPECT_TRUE(p.Wait(10000, status));
    out = ReadWholeFile(dir.File("out"));
    err = ReadWholeFile(dir.File("err"));
    return status;
  }
  std::string Unit() const { return dir.File("units/RUR_APB_Server.service"); }
};

TEST_F(ApbServerTest, HelpNamesSwitchesEnvironmentAndFiles) {
  std::string out, err;
  EXPECT_EQ(Run({"--help"}, out, err), 0);
  for (const char* word :
       {"INSTALL", "UNINSTALL", "SILENT", "APB_UNIT_DIR", "APB_SYSTEM_DIR", "NOTIFY_SOCKET", "Torvane.dat",
        "VTR.ini", "SIGTERM", "APB_MAX_CONNECTIONS_PER_ADDRESS", "APB_ACK_TIMEOUT", "APB_QUEUE_BUDGET",
        "APB_STATE_DIR", "apb-server.lock", "WATCHDOG_USEC", "--print-unit"}) {
    EXPECT_NE(out.find(word), std::string::npos) << word;
  }
}

// Every APB_* variable the server's code names (a quoted "APB_..." in the sources of
// the libraries apb-server is built from, the Windows halves left out) has a row of
// its own in the help's list of the environment, so a setting added to the code and
// not to the help is caught here.
TEST_F(ApbServerTest, HelpHasARowForEveryVariableTheServerReads) {
  std::set<std::string> names;
  const std::regex quoted("\"(APB_[A-Z0-9_]+)[\"=]");
  for (const char* folder :
       {"apb", "app", "common", "database", "dbapi", "exchange", "platform", "service"}) {
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(APB_SOURCE_DIR) / folder)) {
      const fs::path& path = entry.path();
      const std::string name = path.filename().string();
      if (!entry.is_regular_file() || (path.extension() != ".cpp" && path.extension() != ".h")) continue;
      if (path.parent_path().filename() == "win" || name.ends_with("Win.cpp")) continue;
      const std::string text = ReadWholeFile(path.string());
      for (std::sregex_iterator m(text.begin(), text.end(), quoted), end; m != end; ++m)
        names.insert((*m)[1]);
    }
  }
  // The scan found the code's settings, not nothing.
  for (const char* known : {"APB_STATE_DIR", "APB_QUEUE_BUDGET", "APB_JOURNAL", "APB_UNIT_DIR"})
    ASSERT_EQ(names.count(known), 1u) << known << " not found under " << APB_SOURCE_DIR;

  std::string out, err;
  ASSERT_EQ(Run({"--help"}, out, err), 0);
  const size_t environment = out.find("\nEnvironment:\n");
  ASSERT_NE(environment, std::string::npos) << out;
  const std::string rows = out.substr(environment, out.find("\n\n", environment + 1) - environment);
  for (const std::string& name : names) {
    EXPECT_TRUE(rows.find("\n  " + name + " ") != std::string::npos ||
                rows.find("\n  " + name + "\n") != std::string::npos)
        << name << " has no row in the help's environment list:\n"
        << rows;
  }
}

// The help names this system's service manager and none of Windows' (the Windows
// help: tests/app/win/ProgramsWinTest.cpp).
TEST_F(ApbServerTest, HelpSpeaksOfSystemdNotOfTheWindowsServiceManager) {
  std::string out, err;
  ASSERT_EQ(Run({"--help"}, out, err), 0);
  for (const char* word :
       {"systemd", "systemctl", "SIGPWR", "/run/apb-server", "DynamicUser=", "LoadCredential="})
    EXPECT_NE(out.find(word), std::string::npos) << word;
  for (const char* word : {"services.msc", "service control manager", "sc query", "Event Viewer", "wevtutil",
                           "REG_MULTI_SZ", "HKLM", "icacls", "%ProgramData%", "C:\\", "pipe"})
    EXPECT_EQ(out.find(word), std::string::npos) << word;
}

TEST_F(ApbServerTest, UnknownArgumentIsRefusedWithoutStartingTheService) {
  std::string out, err;
  EXPECT_EQ(Run({"-instal"}, out, err), 2);
  EXPECT_NE(err.find("-instal"), std::string::npos) << err;
  EXPECT_EQ(out, "");
}

TEST_F(ApbServerTest, InstallAndUninstallWriteAndRemoveTheUnit) {
  struct Case {
    std::vector<std::string> install;
    std::vector<std::string> uninstall;
    bool silent;
  };
  const std::vector<Case> cases = {
      {{"-INSTALL"}, {"/uninstall"}, false},
      {{"/Install", "-silent"}, {"-SILENT", "-UNINSTALL"}, true},
  };
  for (const auto& c : cases) {
    std::string out, err;
    ASSERT_EQ(Run(c.install, out, err), 0) << err;
    const std::string unit = ReadWholeFile(Unit());
    EXPECT_NE(unit.find("ExecStart=\"" + fs::canonical(APB_SERVER_PATH).string() + "\"\n"), std::string::npos)
        << unit;
    EXPECT_NE(unit.find("Type=notify\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("Description=Kelvor APB Service\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("WantedBy=multi-user.target\n"), std::string::npos) << unit;
    // The package installs the text --print-unit gives: the same as INSTALL writes.
    std::string printed, printErr;
    EXPECT_EQ(Run({"--print-unit"}, printed, printErr), 0) << printErr;
    EXPECT_EQ(printed, unit);
    if (c.silent) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_NE(out.find("installed"), std::string::npos) << out;
    }

    ASSERT_EQ(Run(c.uninstall, out, err), 0) << err;
    EXPECT_FALSE(FileExists(Unit()));
    if (c.silent) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_NE(out.find("uninstalled"), std::string::npos) << out;
    }
  }
}

TEST_F(ApbServerTest, FailuresGoToStandardErrorEvenWhenSilent) {
  std::string out, err;
  EXPECT_NE(Run({"-UNINSTALL", "-SILENT"}, out, err), 0);
  EXPECT_NE(err.find("not installed"), std::string::npos) << err;
  EXPECT_EQ(out, "");
  env[0] = "APB_UNIT_DIR=" + dir.File("no-such-dir");
  EXPECT_NE(Run({"-INSTALL", "-SILENT"}, out, err), 0);
  EXPECT_NE(err.find("no-such-dir"), std::string::npos) << err;
}

// The installed unit as systemd runs it: an unprivileged dynamic user with its state
// folder as APB_STATE_DIR, the settings and the password as credentials (the
// settings file named where INSTALL found it), restarts on failure, the watchdog.
TEST_F(ApbServerTest, TheInstalledUnitRunsLockedDown) {
  std::string out, err;
  ASSERT_EQ(Run({"-INSTALL", "-SILENT"}, out, err), 0) << err;
  const std::string unit = ReadWholeFile(Unit());
  for (const std::string& line : std::vector<std::string>{
           "DynamicUser=yes", "User=apb-server", "StateDirectory=apb-server", "RuntimeDirectory=apb-server",
           "Environment=APB_STATE_DIR=%S/apb-server", "Environment=APB_SYSTEM_DIR=%d",
           "LoadCredential=VTR.ini:" + dir.File("etc") + "/VTR.ini", "SetCredential=VTR.ini:\\n",
           "LoadCredential=apb-admin-password:/etc/apb-server/admin-password", "Restart=on-failure",
           "WatchdogSec=60s", "ProtectSystem=strict", "CapabilityBoundingSet="}) {
    EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line << "\n" << unit;
  }
  EXPECT_EQ(unit.find("Restart=no"), std::string::npos);
}

// systemd's own judgement of the unit INSTALL writes: it verifies, and its exposure
// is at most 2.0. Skipped only where systemd-analyze is missing and CI is unset.
TEST_F(ApbServerTest, SystemdVerifiesTheUnitAndRatesItsExposureAtMostTwo) {
  const char* analyze = "/usr/bin/systemd-analyze";
  if (::access(analyze, X_OK) != 0) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << analyze << " is missing";
    GTEST_SKIP() << analyze << " is missing";
  }
  std::string out, err;
  ASSERT_EQ(Run({"-INSTALL", "-SILENT"}, out, err), 0) << err;
  auto runAnalyze = [&](const std::vector<std::string>& args, std::string& text) {
    ChildProcess p;
    EXPECT_TRUE(p.Start(analyze, args, {"SYSTEMD_LOG_COLOR=0", "SYSTEMD_COLORS=0"}, dir.File("analyze.out"),
                        dir.File("analyze.err")));
    int status = -1;
    EXPECT_TRUE(p.Wait(60000, status));
    text = ReadWholeFile(dir.File("analyze.out")) + ReadWholeFile(dir.File("analyze.err"));
    return status;
  };
  std::string verify;
  EXPECT_EQ(runAnalyze({"verify", Unit()}, verify), 0) << verify;
  EXPECT_EQ(verify, "");

  std::string security;
  ASSERT_EQ(runAnalyze({"security", "--offline=true", "--no-pager", Unit()}, security), 0) << security;
  const std::string marker = "Overall exposure level for RUR_APB_Server.service: ";
  const size_t at = security.find(marker);
  ASSERT_NE(at, std::string::npos) << security;
  const double exposure = std::strtod(security.c_str() + at + marker.size(), nullptr);
  EXPECT_GT(exposure, 0.0) << security;
  EXPECT_LE(exposure, 2.0) << security;
}

// APB_STATE_DIR must name an existing folder by its absolute path; anything else stops
// the start with the reason.
TEST_F(ApbServerTest, AnUnusableStateFolderStopsTheStart) {
  WriteWholeFile(dir.File("a-file"), "");
  struct Case {
    std::string value;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"state", "not an absolute path"},
      {dir.File("missing"), "No such file or directory"},
      {dir.File("a-file"), "Not a directory"},
  };
  for (const auto& c : cases) {
    env.back() = "APB_STATE_DIR=" + c.value;
    std::string out, err;
    EXPECT_EQ(Run({}, out, err), 1) << c.value;
    EXPECT_NE(err.find("APB_STATE_DIR"), std::string::npos) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_NE(err.find("does not start"), std::string::npos) << err;
  }
}

// The program locks the folder APB_STATE_DIR names: a second one refuses to start.
TEST_F(ApbServerTest, TheStateFolderIsLockedForTheLifeOfTheServer) {
  ChildProcess first;
  ASSERT_TRUE(first.Start(APB_SERVER_PATH, {}, env, "", dir.File("first.err")));
  const std::string expected = std::to_string(first.Pid()) + "\n";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ReadWholeFile(dir.File("state/apb-server.lock")) != expected &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(ReadWholeFile(dir.File("state/apb-server.lock")), expected)
      << ReadWholeFile(dir.File("first.err"));
  std::string out, err;
  EXPECT_EQ(Run({}, out, err), 1);
  EXPECT_NE(err.find("pid " + std::to_string(first.Pid())), std::string::npos) << err;
  EXPECT_TRUE(first.Running());
  first.Signal(SIGTERM);
  int status = -1;
  EXPECT_TRUE(first.Wait(10000, status));
  EXPECT_EQ(status, 0);
}

// Run as systemd runs it: READY=1 once running, STOPPING=1 when SIGTERM arrives,
// exit status 0.
TEST_F(ApbServerTest, ReportsReadyAndStoppingToTheNotifySocket) {
  const std::string socketPath = dir.File("notify");
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  env.push_back("NOTIFY_SOCKET=" + socketPath);
  ChildProcess server;
  ASSERT_TRUE(server.Start(APB_SERVER_PATH, {}, env, "", dir.File("err")));
  auto waitFor = [&](const std::string& what) {
    char buf[1024];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      if (std::string(buf, static_cast<size_t>(n)).find(what) != std::string::npos) return true;
    }
  };
  EXPECT_TRUE(waitFor("READY=1"));
  // The gate tried the database of the test's own VTR.ini.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ReadWholeFile(dir.File("err")).find("installation database unreachable") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(ReadWholeFile(dir.File("err")).find("installation database unreachable"), std::string::npos)
      << ReadWholeFile(dir.File("err"));
  server.Signal(SIGTERM);
  EXPECT_TRUE(waitFor("STOPPING=1"));
  int status = -1;
  EXPECT_TRUE(server.Wait(10000, status));
  EXPECT_EQ(status, 0);
  ::close(fd);
}

}  // namespace
