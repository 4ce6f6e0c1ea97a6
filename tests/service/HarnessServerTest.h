// A fixture for tests of the real service in a harness process (APB_HARNESS_PATH) on
// a loopback port the system picks at the bind: its own state folder and log,
// starting the server, joining clients, and the server's log shown when a test fails.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "LoopbackClient.h"
#include "ProtocolClient.h"

namespace testing_support {

class HarnessServerTest : public ::testing::Test {
 protected:
  TempDir dir;
  // The server's port: 0 until StartServer has seen the server listen.
  uint16_t port = 0;
  ChildProcess server;
  int64_t nextKey = 1;  // the next key a test reports

  std::string Log() const { return dir.File("server.log"); }
  // Starts the harness with the state in `dir`, further switches `extra`, and the
  // environment entries `env` ("NAME=value"); its standard error goes to Log(). Then
  // waits for it to listen and sets `port` to the port it listens on. The first start
  // listens on port 0, so the system picks a free port at the bind; a later one keeps
  // the port of the run before it (free again once that server has ended), so that
  // clients find the restarted server where they found the first. Set `port` to 0
  // before a start for a new port instead. With `listens` false (a start that is to
  // fail, or not to listen yet) it does not wait, and `port` stays as it is.
  void StartServer(std::vector<std::string> extra = {}, std::vector<std::string> env = {},
                   bool listens = true) {
    std::vector<std::string> args{"--port", std::to_string(port), "--state-dir", dir.Path()};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(server.Start(APB_HARNESS_PATH, args, env, "", Log()));
    if (listens) {
      ASSERT_TRUE(TakeListeningPort(Log(), port)) << "the server does not listen (on port " << port << ")";
    }
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "server log:\n" << ReadWholeFile(Log()).substr(0, 20000);
  }
  // Connects `c` (from `localAddress` when given) and takes its "TIMESET".
  void Join(ProtocolClient& c, const std::string& localAddress = "") {
    if (!localAddress.empty()) c.Connection().SetLocalAddress(localAddress);
    ASSERT_TRUE(c.Connect(port, 10000));
    apb::LineList m;
    ASSERT_TRUE(c.Read(m, 10000));
    ASSERT_EQ(m.front(), "TIMESET");
  }
};

}  // namespace testing_support
