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
    std::ofstream(dir.File("bin/systemctl")) << "#!/bin/sh\necho \"$@\" >> '" << dir.File("systemctl.calls")
                                              << "'\n";
    fs::permissions(dir.File("bin/systemctl"), fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    // The server's own VTR.ini, never the host's: a database on a closed port of
    // loopback, so a server that runs here only ever fails to connect.
    fs::create_directories(dir.File("etc"));
    std::ofstream(dir.File("etc/VTR.ini")) << "[VTR]\r\nLocation=127.0.0.1/1\r\nPath=/nonexistent/apb-test.fdb\r\n";
    env = {"APB_UNIT_DIR=" + dir.File("units"), "PATH=" + dir.File("bin") + ":" + (path ? path : "/usr/bin:/bin"),
           "APB_SYSTEM_DIR=" + dir.File("etc"), "APB_COMPUTER_NAME=APBTEST", "APB_ADMIN_PASSWORD="};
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
  for (const char* word : {"INSTALL", "UNINSTALL", "SILENT", "APB_UNIT_DIR", "APB_SYSTEM_DIR", "NOTIFY_SOCKET",
                           "Torvane.dat", "VTR.ini", "SIGTERM", "APB_MAX_CONNECTIONS_PER_ADDRESS",
                           "APB_ACK_TIMEOUT", "APB_QUEUE_BUDGET"}) {
    EXPECT_NE(out.find(word), std::string::npos) << word;
  }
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
