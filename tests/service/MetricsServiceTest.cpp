// The metrics endpoint of a real server process: scraped over HTTP while clients
// report, checked by promtool, and its setting refused when malformed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HarnessServerTest.h"
#include "HttpClient.h"

namespace {

using apb::LineList;
using namespace testing_support;

class MetricsServiceTest : public HarnessServerTest {
 protected:
  // APB_METRICS_LISTEN names a port an operator can scrape, never 0: one chosen
  // beforehand.
  uint16_t metricsPort = FreePort();

  std::string MetricsSetting() const { return "APB_METRICS_LISTEN=127.0.0.1:" + std::to_string(metricsPort); }
  void StartWithMetrics() { StartServer({}, {MetricsSetting()}); }

  // One scrape of /metrics; "" when it failed.
  std::string Scrape() {
    HttpReply reply;
    if (!HttpGet(metricsPort, "/metrics", reply, 5000) || reply.status != 200) return "";
    EXPECT_EQ(reply.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return reply.body;
  }
  double Value(const std::string& text, const std::string& sample) {
    const std::optional<double> v = SampleValue(text, sample);
    EXPECT_TRUE(v.has_value()) << sample;
    return v.value_or(-1);
  }
  // Scrapes until `done` holds for a scrape (the worker publishes once per loop
  // pass); that scrape, or the last one after 10 s.
  std::string ScrapeUntil(const std::function<bool(const std::string&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string text;
    while (std::chrono::steady_clock::now() < deadline) {
      text = Scrape();
      if (!text.empty() && done(text)) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "no scrape showed the expected values; last:\n" << text;
    return text;
  }
  void Stop() {
    server.Signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(server.Wait(10000, status));
    EXPECT_EQ(status, 0);
  }
};

// A batch message whose checksum line does not match its text (status 4).
std::string BadChecksumMessage(uint32_t id) {
  std::string m = BatchMessage(id, {{777, 1, 1}});
  const size_t at = m.find("777");
  m[at] = '6';
  return m;
}

// Two clients; one reports while the other takes what is passed on. Between two
// scrapes the counters move by exactly what happened.
TEST_F(MetricsServiceTest, CountersMoveDuringAStreamOfReports) {
  StartWithMetrics();
  ProtocolClient a, b;
  Join(a);
  Join(b);
  LineList m;
  ASSERT_TRUE(a.Send(BatchMessage(1, {{1, 100, 1}, {2, 100, 1}, {3, 100, 1}})));
  ASSERT_TRUE(a.Read(m, 5000));
  ASSERT_EQ(m.front(), "ANSWER");
  ASSERT_TRUE(b.ReadBatch(m, 5000));
  const std::string first = ScrapeUntil([&](const std::string& t) {
    return SampleValue(t, "apb_records_accepted_total") == 3.0 &&
           SampleValue(t, "apb_clients_connected") == 2.0;
  });

  // Five new records and one older than what the register holds; then a message
  // with a bad checksum. The other client answers the batch it gets with an error,
  // so its five records become sendable again, and then takes them.
  ASSERT_TRUE(
      a.Send(BatchMessage(2, {{1, 50, 1}, {4, 100, 1}, {5, 100, 1}, {6, 100, 1}, {7, 100, 1}, {8, 100, 1}})));
  ASSERT_TRUE(a.Read(m, 5000));
  ASSERT_TRUE(a.Send(BadChecksumMessage(3)));
  ASSERT_TRUE(a.Read(m, 5000));
  ASSERT_TRUE(b.ReadBatch(m, 5000, 1));
  ASSERT_EQ(RecordsOf(m).size(), 5u);
  ASSERT_TRUE(b.ReadBatch(m, 5000));
  ASSERT_EQ(RecordsOf(m).size(), 5u);
  const std::string second = ScrapeUntil([&](const std::string& t) {
    return SampleValue(t, "apb_records_received_total") == 9.0 &&
           SampleValue(t, "apb_answers_total{status=\"4\"}") == 1.0 &&
           SampleValue(t, "apb_resent_records_total") >= 5.0;
  });
  auto moved = [&](const std::string& sample) { return Value(second, sample) - Value(first, sample); };
  EXPECT_EQ(moved("apb_records_received_total"), 6);
  EXPECT_EQ(moved("apb_records_accepted_total"), 5);
  EXPECT_EQ(moved("apb_records_stale_total"), 1);
  EXPECT_EQ(moved("apb_answers_total{status=\"0\"}"), 1);
  EXPECT_EQ(moved("apb_answers_total{status=\"4\"}"), 1);
  EXPECT_EQ(moved("apb_resent_records_total"), 5);
  EXPECT_GT(moved("apb_received_bytes_total"), 0);
  EXPECT_GT(moved("apb_sent_bytes_total"), 0);
  EXPECT_GT(moved("apb_loop_pass_duration_seconds_count"), 0);
  // Every turn with accepted records is journalled, unless the journal is off.
  const char* policy = std::getenv("APB_JOURNAL");
  EXPECT_EQ(moved("apb_journal_appends_total") > 0, policy == nullptr || std::string(policy) != "off");
  EXPECT_EQ(Value(second, "apb_register_records"), 8);
  EXPECT_EQ(Value(second, "apb_clients_connected"), 2);
  EXPECT_EQ(Value(second, "apb_client_connections_total"), 2);
  EXPECT_EQ(Value(second, "apb_configured"), 1);

  // Only /metrics is served.
  HttpReply reply;
  ASSERT_TRUE(HttpGet(metricsPort, "/", reply));
  EXPECT_EQ(reply.status, 404);
  ASSERT_TRUE(HttpGet(metricsPort, "/Torvane.dat", reply));
  EXPECT_EQ(reply.status, 404);

  // A client that leaves is no longer counted as connected.
  b.Connection().Close();
  ScrapeUntil([](const std::string& t) { return SampleValue(t, "apb_clients_connected") == 1.0; });
  Stop();
  // The stop's save of the register is counted too, but after the endpoint closed.
  LoopbackClient probe;
  EXPECT_FALSE(probe.Connect(metricsPort, 100));
}

// The 101st merged batch saves the state file; every turn with accepted records is
// one journal append, flushed under the default policy.
TEST_F(MetricsServiceTest, SavesAndJournalAppendsAreCounted) {
  StartServer({}, {MetricsSetting(), "APB_JOURNAL=sync"});
  ProtocolClient a;
  Join(a);
  std::string burst;
  for (uint32_t id = 1; id <= 101; ++id) burst += BatchMessage(id, {{id, 1, 1}});
  ASSERT_TRUE(a.Send(burst));
  LineList m;
  for (int i = 0; i < 101; ++i) ASSERT_TRUE(a.Read(m, 5000)) << i;
  const std::string text =
      ScrapeUntil([](const std::string& t) { return SampleValue(t, "apb_state_saves_total") == 1.0; });
  EXPECT_EQ(Value(text, "apb_state_save_failures_total"), 0);
  EXPECT_EQ(Value(text, "apb_state_save_duration_seconds_count"), 1);
  EXPECT_EQ(Value(text, "apb_state_save_duration_seconds_sum"),
            Value(text, "apb_state_save_last_duration_seconds"));
  EXPECT_EQ(Value(text, "apb_records_accepted_total"), 101);
  const double appends = Value(text, "apb_journal_appends_total");
  EXPECT_GE(appends, 1);
  EXPECT_EQ(Value(text, "apb_journal_syncs_total"), appends);
  EXPECT_EQ(Value(text, "apb_journal_append_failures_total"), 0);
  EXPECT_EQ(Value(text, "apb_journal_append_duration_seconds_count"), appends);
  EXPECT_TRUE(FileExists(dir.File("Torvane.dat")));
  Stop();
}

// A malformed address keeps the service from starting (exit 1), with one line that
// names the setting and shows its value bounded and printable.
TEST_F(MetricsServiceTest, MalformedSettingKeepsTheServiceFromStarting) {
  struct Case {
    std::string value;
    std::string shown;  // as the log line shows it
  };
  const std::string longValue = "127.0.0.1:" + std::string(300, '9');
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"metrics.example.org:9100", "metrics.example.org:9100"},
      {"127.0.0.1:91\t00", "127.0.0.1:91?00"},
      {"   ", "   "},
      {longValue, longValue.substr(0, 40)},
  };
  for (const Case& c : cases) {
    ChildProcess child;
    ASSERT_TRUE(child.Start(APB_HARNESS_PATH, {"--port", std::to_string(port), "--state-dir", dir.Path()},
                            {"APB_METRICS_LISTEN=" + c.value}, "", Log()));
    int status = -1;
    ASSERT_TRUE(child.Wait(10000, status)) << c.value << ": still running";
    EXPECT_EQ(status, 1) << c.value;
    const std::string log = ReadWholeFile(Log());
    EXPECT_EQ(CountInFile(Log(), "APB_METRICS_LISTEN=\"" + c.shown + "\" "), 1u) << c.value << ":\n" << log;
    EXPECT_EQ(log.find(std::string(100, '9')), std::string::npos) << "the value is shown whole";
    EXPECT_EQ(CountInFile(Log(), "does not start"), 1u) << c.value;
    EXPECT_EQ(CountInFile(Log(), "listening on port"), 0u) << c.value << ": it listens";
    ::unlink(Log().c_str());
  }
}

// Metrics are something an operator asks for: without the setting (or with it empty)
// nothing listens; when the port is taken, the server says so and serves its clients
// all the same.
TEST_F(MetricsServiceTest, NoEndpointUnlessAskedAndServingEvenWhenThePortIsTaken) {
  for (const std::string env : {"APB_METRICS_LISTEN=", "APB_NOT_METRICS=1"}) {
    StartServer({}, {env});
    ProtocolClient a;
    Join(a);
    EXPECT_EQ(CountInFile(Log(), "metrics at"), 0u) << env;
    LoopbackClient probe;
    EXPECT_FALSE(probe.Connect(metricsPort, 100)) << env;
    Stop();
    ::unlink(Log().c_str());
  }

  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(metricsPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  StartWithMetrics();
  ProtocolClient a, b;
  Join(a);
  Join(b);
  ASSERT_TRUE(a.Send(BatchMessage(1, {{9, 9, 9}})));
  LineList m;
  ASSERT_TRUE(a.Read(m, 5000));
  ASSERT_TRUE(b.ReadBatch(m, 5000));
  EXPECT_EQ(CountInFile(Log(), "runs without its metrics endpoint"), 1u);
  EXPECT_NE(CountInFile(Log(), "127.0.0.1:" + std::to_string(metricsPort)), 0u);
  Stop();
  ::close(taken);
}

// promtool, the Prometheus project's own checker, finds nothing to complain about in
// a real scrape taken while clients report.
TEST_F(MetricsServiceTest, PromtoolAcceptsARealScrape) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    if (std::getenv("CI") != nullptr) FAIL() << "promtool not found (CI is set: no skipping)";
    GTEST_SKIP() << "promtool not found";
  }
  StartWithMetrics();
  ProtocolClient a, b;
  Join(a);
  Join(b);
  LineList m;
  for (uint32_t id = 1; id <= 3; ++id) {
    ASSERT_TRUE(a.Send(BatchMessage(id, {{id, 10, 1}, {id + 100, 10, 1}})));
    ASSERT_TRUE(a.Read(m, 5000));
  }
  ASSERT_TRUE(a.Send(BadChecksumMessage(4)));
  ASSERT_TRUE(a.Read(m, 5000));
  const std::string text =
      ScrapeUntil([](const std::string& t) { return SampleValue(t, "apb_records_accepted_total") == 6.0; });
  const std::string file = dir.File("scrape.txt");
  WriteWholeFile(file, text);
  const std::string output = dir.File("promtool.txt");
  const int rc = std::system(("promtool check metrics < '" + file + "' > '" + output + "' 2>&1").c_str());
  EXPECT_EQ(rc, 0) << ReadWholeFile(output) << "\n" << text;
  EXPECT_EQ(ReadWholeFile(output), "") << text;
  Stop();
}

}  // namespace
