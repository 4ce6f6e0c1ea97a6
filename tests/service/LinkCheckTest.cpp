// Dead links and quiet ones, on the real service in a harness process: a connection
// whose link goes silent is closed by the system within the dead-link bound and never
// written to again; a client that is sent nothing hears the time at the heartbeat's
// period, in both dispatch modes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "HarnessServerTest.h"
#include "ProtocolClient.h"
#include "SilentLink.h"
#include "platform/KeepAlive.h"
#include "service/LinkSettings.h"

namespace {

using apb::LineList;
using Clock = std::chrono::steady_clock;
using namespace testing_support;

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// ---- the heartbeat ----

class HeartbeatTest : public HarnessServerTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // The kinds of the messages `c` receives over `seconds` ("TIME", "BEGIN", ...), each
  // with its arrival in seconds since the start; a batch is acknowledged. With a
  // reporter, it reports a new key every 700 ms meanwhile.
  std::vector<std::pair<std::string, double>> Watch(ProtocolClient& c, double seconds,
                                                    ProtocolClient* reporter = nullptr) {
    std::vector<std::pair<std::string, double>> heard;
    const auto start = Clock::now();
    auto nextReport = start;
    uint32_t id = 1;
    LineList m;
    while (SecondsSince(start) < seconds) {
      if (reporter != nullptr && Clock::now() >= nextReport) {
        EXPECT_TRUE(reporter->Send(BatchMessage(id++, {{nextKey++, 1, 1}})));
        nextReport += std::chrono::milliseconds(700);
      }
      while (c.Read(m, 20)) {
        heard.emplace_back(m.front(), SecondsSince(start));
        if (m.front() == "BEGIN") {
          EXPECT_TRUE(c.Send(AnswerMessage(static_cast<uint32_t>(std::stoul(m[1])), 0)));
        }
      }
      if (reporter != nullptr) {
        while (reporter->Read(m, 20)) heard.emplace_back("reporter " + m.front(), SecondsSince(start));
      }
    }
    return heard;
  }
  static size_t Count(const std::vector<std::pair<std::string, double>>& heard, const std::string& kind) {
    size_t n = 0;
    for (const auto& [k, at] : heard) n += k == kind ? 1 : 0;
    return n;
  }
};

// A client that is sent nothing hears "TIME" about every 2 s; one that is sent
// batches (and one sent acknowledgements) every second hears nothing extra.
TEST_P(HeartbeatTest, AQuietClientHearsTheTimeAtThePeriodAndABusyOneNothingExtra) {
  StartServer({}, {std::string("APB_DISPATCH=") + GetParam(), "APB_TIME_EVERY=2"});
  EXPECT_EQ(CountInFile(Log(), "heartbeat: a TIME message after 2 s without output"), 1u);
  {
    ProtocolClient quiet;
    Join(quiet);
    const auto heard = Watch(quiet, 7.5);
    // At 0-1 s past each 2 s (the client pass runs once a second): 3 or 4 in 7.5 s.
    ASSERT_GE(heard.size(), 3u);
    EXPECT_LE(heard.size(), 4u);
    EXPECT_EQ(Count(heard, "TIME"), heard.size()) << "nothing but the time";
    EXPECT_LT(heard.front().second, 3.5);
    for (size_t i = 1; i < heard.size(); ++i) {
      const double gap = heard[i].second - heard[i - 1].second;
      EXPECT_GT(gap, 1.5) << "between the TIME messages " << i - 1 << " and " << i;
      EXPECT_LT(gap, 3.5) << "between the TIME messages " << i - 1 << " and " << i;
    }
  }
  ProtocolClient busy, reporter;
  Join(busy);
  Join(reporter);
  const auto heard = Watch(busy, 6.5, &reporter);
  EXPECT_GE(Count(heard, "BEGIN"), 5u) << "the busy client was sent batches";
  EXPECT_GE(Count(heard, "reporter ANSWER"), 9u) << "the reporter was answered";
  EXPECT_EQ(Count(heard, "TIME"), 0u) << "a client sent batches gets no time message beside them";
  EXPECT_EQ(Count(heard, "reporter TIME"), 0u) << "nor does one sent acknowledgements";
}

// Off (the default): the time only on connection; the bytes are the design's.
TEST_P(HeartbeatTest, WithoutTheSettingAQuietClientHearsNothing) {
  StartServer({}, {std::string("APB_DISPATCH=") + GetParam()});
  EXPECT_EQ(CountInFile(Log(), "heartbeat: off"), 1u);
  ProtocolClient quiet;
  Join(quiet);
  EXPECT_TRUE(quiet.Silent(4500));
}

INSTANTIATE_TEST_SUITE_P(Modes, HeartbeatTest, ::testing::Values("tick", "immediate"));

// ---- dead links ----

class DeadLinkTest : public HarnessServerTest {};

// A bad setting stops the start, naming the variable.
TEST_F(DeadLinkTest, ABadSettingStopsTheStart) {
  for (const char* setting : {"APB_DEAD_LINK_SECONDS=3", "APB_TIME_EVERY=1h"}) {
    const std::string log = dir.File("bad.log");
    std::remove(log.c_str());
    ChildProcess child;
    ASSERT_TRUE(
        child.Start(APB_HARNESS_PATH, {"--port", "0", "--state-dir", dir.Path()}, {setting}, "", log));
    int status = -1;
    ASSERT_TRUE(child.Wait(10000, status)) << setting << ": still running";
    EXPECT_EQ(status, 1) << setting;
    const std::string text = ReadWholeFile(log);
    const std::string name = std::string(setting).substr(0, std::string(setting).find('='));
    EXPECT_NE(text.find(name + "=\""), std::string::npos) << text;
    EXPECT_NE(text.find("does not start"), std::string::npos) << text;
    EXPECT_EQ(text.find("listening on port"), std::string::npos) << text;
  }
}

// The test's setting: 6 s, unless APB_TEST_DEAD_LINK_SECONDS asks for another (to
// measure the default, 60; 0 shows the server without the options).
uint32_t TestDeadLinkSeconds() {
  const char* text = std::getenv("APB_TEST_DEAD_LINK_SECONDS");
  return text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : 6;
}

// A controller on a link that goes silent, twice: once quiet (only the keepalive
// probes can find the link dead) and once while the server is sending it records
// (its unacknowledged batch finds it). Each time the connection is closed within the
// bound, logged as a dead link; once the link is back nothing reaches the old
// connection (the server's system holds none: what the client sends is refused with
// a reset), and the controller's new connection is served at once.
TEST_F(DeadLinkTest, ASilentLinkIsClosedWithinTheBoundAndNeverWrittenToAgain) {
  SilentLink link;
  if (!link.Error().empty()) GTEST_SKIP() << link.Error();
  const uint32_t seconds = TestDeadLinkSeconds();
  link.OnServerSide([&] {
    StartServer({}, {"APB_DEAD_LINK_SECONDS=" + std::to_string(seconds), "APB_ACK_TIMEOUT=86400"});
  });
  ASSERT_NE(port, 0);
  ProtocolClient reporter;
  link.OnServerSide([&] { Join(reporter); });  // on the server's own loopback: never silenced
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(CountInFile(Log(), "dead links: " + platform::KeepAlive::ForDeadLinkSeconds(seconds).Text()), 1u);
  uint32_t id = 1;
  LineList m;
  const double bound = seconds == 0 ? 20 : seconds * 1.5 + 5;
  for (const bool recordsInFlight : {false, true}) {
    SCOPED_TRACE(recordsInFlight ? "records in flight" : "quiet");
    ProtocolClient door;
    link.OnClientSide([&] {
      door.Connection().SetServerAddress(SilentLink::kServerAddress);
      Join(door);
    });
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(reporter.Send(BatchMessage(id++, {{nextKey++, 1, 1}})));
    ASSERT_TRUE(reporter.Read(m, 5000));
    ASSERT_TRUE(door.ReadBatch(m, 5000)) << "the link works before it goes";

    std::string why;
    ASSERT_TRUE(link.Silence(why)) << why;
    const auto silenced = Clock::now();
    if (recordsInFlight) {
      // A batch for the door that it will not acknowledge: the link is gone.
      ASSERT_TRUE(reporter.Send(BatchMessage(id++, {{nextKey++, 1, 1}})));
      ASSERT_TRUE(reporter.Read(m, 5000));
    }
    const size_t before = CountInFile(Log(), ": dead link (");
    while (CountInFile(Log(), ": dead link (") == before && SecondsSince(silenced) < bound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double closedAfter = SecondsSince(silenced);
    ASSERT_EQ(CountInFile(Log(), ": dead link ("), before + 1)
        << "no dead link closed within " << bound << " s";
    std::cerr << (recordsInFlight ? "with records in flight" : "quiet") << ": closed " << closedAfter
              << " s after the link went silent (" << seconds << " s setting)\n";
    EXPECT_EQ(CountInFile(Log(), "Connection timed out"), before + 1) << "the system's reason is named";

    // The link back: nothing more arrives on the old connection, and what it sends is
    // refused by the server's system.
    ASSERT_TRUE(link.Heal(why)) << why;
    std::string bytes;
    EXPECT_EQ(door.Connection().ReceiveSome(bytes, 2000), 0) << "bytes after the close: " << bytes;
    door.Send(AnswerMessage(1, 0));
    EXPECT_TRUE(door.Connection().WaitClosed(5000)) << "the server still holds the connection";
  }
  // The controller's next connection is served as any other.
  ProtocolClient again;
  link.OnClientSide([&] {
    again.Connection().SetServerAddress(SilentLink::kServerAddress);
    Join(again);
  });
}

}  // namespace
