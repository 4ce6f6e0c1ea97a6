// Controllers that were away catch up when they connect again (APB_CATCH_UP): what
// they receive after their "TIMESET", over real loopback TCP from a harness process,
// each controller known by its address (127.0.0.x, bound before the connect).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "HarnessServerTest.h"
#include "HttpClient.h"
#include "ProtocolClient.h"
#include "apb/InfoItem.h"

namespace {

using apb::LineList;
using json = nlohmann::json;
using namespace testing_support;

// Records in the order a controller received them.
using Received = std::vector<Record>;

std::string KeyText(int64_t key) { return apb::KeyToText(key); }

bool InKeyTextOrder(const Received& r) {
  for (size_t i = 1; i < r.size(); ++i) {
    if (KeyText(r[i - 1].key) >= KeyText(r[i].key)) return false;
  }
  return true;
}

// The latest stamp of each key.
std::map<int64_t, int32_t> Latest(const std::vector<Record>& records) {
  std::map<int64_t, int32_t> latest;
  for (const Record& r : records) {
    auto [it, inserted] = latest.emplace(r.key, r.stamp);
    if (!inserted && it->second < r.stamp) it->second = r.stamp;
  }
  return latest;
}

class CatchUpTest : public HarnessServerTest, public ::testing::WithParamInterface<const char*> {
 protected:
  uint32_t nextId = 1;

  // Ticks ten times faster (the resend window is 500 ms, a period 100 ms), in the
  // dispatch mode of the parameter.
  void Start(std::vector<std::string> env) {
    env.push_back(std::string("APB_DISPATCH=") + GetParam());
    StartServer({"--tick-scale", "10"}, env);
  }
  // One batch of records from `c`, acknowledged by the server.
  void Report(ProtocolClient& c, const std::vector<Record>& records) {
    ASSERT_TRUE(c.Send(BatchMessage(nextId, records)));
    LineList m;
    ASSERT_TRUE(c.Read(m, 10000));
    ASSERT_EQ(m.size(), 5u);
    ASSERT_EQ(m[0], "ANSWER");
    ASSERT_EQ(m[1], std::to_string(nextId));
    ASSERT_EQ(m[2], "0") << "accepted";
    ++nextId;
  }
  // Keys from..to-1, each with `stamp`.
  static std::vector<Record> Keys(int64_t from, int64_t to, int32_t stamp) {
    std::vector<Record> r;
    for (int64_t k = from; k < to; ++k) r.push_back(Record{k, stamp, 1});
    return r;
  }
  // Every batch `c` receives until it stays silent for `quietMs` (or `maxMs` have
  // passed: what is not acknowledged comes again every 500 ms), acknowledged with
  // `result` (or not at all: kNoAnswer).
  Received Drain(ProtocolClient& c, int quietMs = 1200, int result = 0, int maxMs = 20000) {
    Received got;
    LineList batch;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
    while (std::chrono::steady_clock::now() < end && c.ReadBatch(batch, quietMs, result)) {
      const std::vector<Record> records = RecordsOf(batch);
      got.insert(got.end(), records.begin(), records.end());
    }
    return got;
  }
  // Connects from `address` and takes the "TIMESET".
  void Come(ProtocolClient& c, const std::string& address) { Join(c, address); }
  // Closes and waits until the server has removed the connection (its log says so
  // for nothing; a new connection from the reporter's address takes a round trip of
  // the loop, which follows the disconnect event).
  void Go(ProtocolClient& c) {
    c.Connection().Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  bool LogHas(const std::string& text) { return ReadWholeFile(Log()).find(text) != std::string::npos; }
};

// Away while the reporter changed some keys and added others: after its "TIMESET" it
// gets exactly those keys, each once with its latest stamp, in key-text order, in
// more than one batch; what it had acknowledged before does not come again.
TEST_P(CatchUpTest, MissedGivesExactlyTheKeysChangedMeanwhile) {
  Start({"APB_CATCH_UP=missed"});
  ProtocolClient reporter, away;
  Join(reporter);
  Come(away, "127.0.0.2");
  Report(reporter, Keys(1, 40, 100));
  EXPECT_EQ(Drain(away).size(), 39u);
  Go(away);

  Report(reporter, Keys(30, 35, 200));    // changed
  Report(reporter, Keys(1000, 1150, 1));  // new: 150 keys
  Report(reporter, Keys(31, 33, 300));    // changed again
  Report(reporter, Keys(5, 6, 50));       // older than the register's: not taken

  ProtocolClient back;
  Come(back, "127.0.0.2");
  const Received got = Drain(back);
  std::map<int64_t, int32_t> expected;
  for (int64_t k = 30; k < 35; ++k) expected[k] = 200;
  expected[31] = expected[32] = 300;
  for (int64_t k = 1000; k < 1150; ++k) expected[k] = 1;
  EXPECT_EQ(got.size(), expected.size()) << "each key once";
  EXPECT_EQ(Latest(got), expected);
  EXPECT_TRUE(InKeyTextOrder(got));
  EXPECT_TRUE(LogHas("from 127.0.0.2: missed")) << "one line per catch-up";

  // Then the live stream.
  Report(reporter, Keys(7, 8, 400));
  EXPECT_EQ(Drain(back), (Received{Record{7, 400, 1}}));
}

// Records it was sent and never acknowledged count as missed: they come again.
TEST_P(CatchUpTest, SentButNotAcknowledgedComesAgain) {
  Start({"APB_CATCH_UP=missed"});
  ProtocolClient reporter, away;
  Join(reporter);
  Come(away, "127.0.0.2");
  Report(reporter, Keys(1, 4, 100));
  EXPECT_EQ(Drain(away).size(), 3u);  // acknowledged
  Report(reporter, Keys(10, 13, 100));
  LineList batch;
  ASSERT_TRUE(away.ReadBatch(batch, 5000, ProtocolClient::kNoAnswer));
  EXPECT_EQ(RecordsOf(batch).size(), 3u);
  Go(away);

  ProtocolClient back;
  Come(back, "127.0.0.2");
  EXPECT_EQ(Latest(Drain(back)), (std::map<int64_t, int32_t>{{10, 100}, {11, 100}, {12, 100}}));
}

// Where the position cannot be served (the log window passed it, or it was kept too
// long), the whole register comes instead, and the log says why.
class CatchUpWindowTest : public CatchUpTest {
 protected:
  void Expect(const std::string& setting, int waitMs, const std::string& reason) {
    Start({"APB_CATCH_UP=missed", setting});
    ProtocolClient reporter, away;
    Join(reporter);
    Come(away, "127.0.0.2");
    Report(reporter, Keys(1, 4, 100));
    EXPECT_EQ(Drain(away).size(), 3u);
    Go(away);
    Report(reporter, Keys(10, 20, 100));
    std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    ProtocolClient back;
    Come(back, "127.0.0.2");
    const Received got = Drain(back);
    EXPECT_EQ(got.size(), 13u) << "the whole register";
    EXPECT_TRUE(InKeyTextOrder(got));
    EXPECT_TRUE(LogHas("from 127.0.0.2: register (in place of missed: " + reason));
  }
};

TEST_P(CatchUpWindowTest, PastTheRecordsKeptTheWholeRegisterComes) {
  Expect("APB_CATCH_UP_RECORDS=5", 0, "window exceeded");
}

TEST_P(CatchUpWindowTest, PastTheSecondsKeptTheWholeRegisterComes) {
  Expect("APB_CATCH_UP_SECONDS=1", 600, "position expired");  // 1 s of ticks is 100 ms here
}

// Killed and started again, the server knows no position: every controller that
// comes gets the whole register, what was queued for it at the kill included.
TEST_P(CatchUpTest, AfterAKillEveryControllerGetsTheWholeRegister) {
  Start({"APB_CATCH_UP=missed"});
  ProtocolClient reporter, taker, slow;
  Join(reporter);
  Come(taker, "127.0.0.2");
  Come(slow, "127.0.0.3");
  Report(reporter, Keys(1, 200, 7));
  EXPECT_EQ(Drain(taker).size(), 199u);
  server.Signal(SIGKILL);  // `slow` read nothing
  int status = 0;
  ASSERT_TRUE(server.Wait(10000, status));
  Start({"APB_CATCH_UP=missed"});
  for (const char* address : {"127.0.0.2", "127.0.0.3"}) {
    SCOPED_TRACE(address);
    ProtocolClient back;
    Come(back, address);
    const Received got = Drain(back);
    EXPECT_EQ(Latest(got), Latest(Keys(1, 200, 7)));
    EXPECT_TRUE(InKeyTextOrder(got));
  }
  EXPECT_TRUE(LogHas("register (in place of missed: position unknown"));
}

// APB_CATCH_UP=register: every connection, a first one too, gets the whole register
// first, each key once in key-text order; unset, nothing but the live stream.
class CatchUpRegisterTest : public CatchUpTest {
 protected:
  Received FreshAfterReports(std::vector<std::string> env) {
    Start(std::move(env));
    ProtocolClient reporter;
    Join(reporter);
    Report(reporter, Keys(1, 251, 3));
    Report(reporter, Keys(100, 110, 4));
    ProtocolClient fresh;
    Come(fresh, "127.0.0.4");
    return Drain(fresh);
  }
};

TEST_P(CatchUpRegisterTest, EveryConnectionFirstGetsTheWholeRegister) {
  const Received got = FreshAfterReports({"APB_CATCH_UP=register"});
  std::map<int64_t, int32_t> expected = Latest(Keys(1, 251, 3));
  for (int64_t k = 100; k < 110; ++k) expected[k] = 4;
  EXPECT_EQ(got.size(), 250u);
  EXPECT_EQ(Latest(got), expected);
  EXPECT_TRUE(InKeyTextOrder(got));
  EXPECT_TRUE(LogHas("from 127.0.0.4: register, 250 records owed"));
}

TEST_P(CatchUpRegisterTest, UnsetANewConnectionGetsOnlyTheLiveStream) {
  EXPECT_TRUE(FreshAfterReports({}).empty());
  EXPECT_FALSE(LogHas("catch-up"));
}

// Two controllers behind one address: the one that left first missed more; both, in
// either order, get at least what the earlier one missed.
TEST_P(CatchUpTest, ConnectionsFromOneAddressEachGetWhatTheEarliestMissed) {
  Start({"APB_CATCH_UP=missed"});
  ProtocolClient reporter, first, second;
  Join(reporter);
  Come(first, "127.0.0.5");
  Come(second, "127.0.0.5");
  Report(reporter, Keys(1, 3, 1));
  // (Distinct keys: what waits unacknowledged while the other drains comes again.)
  EXPECT_EQ(Latest(Drain(first)).size(), 2u);
  EXPECT_EQ(Latest(Drain(second)).size(), 2u);
  Go(first);
  Report(reporter, Keys(10, 12, 1));  // the first missed these
  EXPECT_EQ(Latest(Drain(second)).size(), 2u);
  Go(second);
  Report(reporter, Keys(20, 22, 1));  // both missed these
  const std::map<int64_t, int32_t> missed{{10, 1}, {11, 1}, {20, 1}, {21, 1}};
  for (int i = 0; i < 2; ++i) {
    ProtocolClient back;
    Come(back, "127.0.0.5");
    const std::map<int64_t, int32_t> got = Latest(Drain(back));
    for (const auto& [key, stamp] : missed)
      EXPECT_EQ(got.count(key), 1u) << "key " << key << ", come back " << i;
    back.Connection().Close();
  }
}

// A controller that comes and goes at random, acknowledging or not, while the reporter
// changes a few keys at random: no record ever reaches it older than one it already had
// for the key, and after the last catch-up it holds the register.
TEST_P(CatchUpTest, NeverAnOlderStampAfterANewerOneAndTheEndMatchesTheModel) {
  Start({"APB_CATCH_UP=missed"});
  ProtocolClient reporter;
  Join(reporter);
  std::mt19937 random(20270102);
  std::map<int64_t, int32_t> model;  // the register
  std::map<int64_t, int32_t> held;   // what the controller holds
  int32_t stamp = 1;
  const auto report = [&] {
    std::vector<Record> batch;
    for (int64_t k = 1; k <= 12; ++k) {
      if (random() % 3 == 0) batch.push_back(Record{k, stamp + static_cast<int32_t>(random() % 5), 1});
    }
    ++stamp;
    if (batch.empty()) return;
    Report(reporter, batch);
    for (const Record& r : batch) model[r.key] = std::max(model[r.key], r.stamp);
  };
  const auto take = [&](const Received& got) {
    for (const Record& r : got) {
      auto it = held.find(r.key);
      EXPECT_TRUE(it == held.end() || it->second <= r.stamp)
          << "key " << r.key << ": stamp " << r.stamp << " after " << it->second;
      held[r.key] = std::max(held[r.key], r.stamp);
    }
  };
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    ProtocolClient c;
    Come(c, "127.0.0.6");
    for (int i = 0; i < 3; ++i) report();
    const bool acknowledges = random() % 2 == 0;
    take(acknowledges ? Drain(c, 800) : Drain(c, 300, ProtocolClient::kNoAnswer, 700));
    Go(c);
    for (int i = 0; i < 3; ++i) report();
  }
  ProtocolClient last;
  Come(last, "127.0.0.6");
  take(Drain(last));
  EXPECT_EQ(held, model);
}

// The status shows a connection that is still catching up and what it owes; the
// metrics count the catch-ups by kind.
TEST_P(CatchUpTest, StatusAndMetricsShowTheCatchUp) {
  const uint16_t metricsPort = FreePort();
  Start({"APB_CATCH_UP=register", "APB_METRICS_LISTEN=127.0.0.1:" + std::to_string(metricsPort)});
  ProtocolClient reporter;
  Join(reporter);
  for (int64_t from = 1; from < 5001; from += 1000) Report(reporter, Keys(from, from + 1000, 1));
  ProtocolClient slow;
  Come(slow, "127.0.0.7");
  // It takes what it is sent and never acknowledges: what one catch-up holds of its
  // own is bounded, the rest stays owed.
  const size_t part = Latest(Drain(slow, 400, ProtocolClient::kNoAnswer, 1500)).size();
  EXPECT_GT(part, 0u);
  EXPECT_LE(part, 1000u);

  ChildProcess admin;
  ASSERT_TRUE(admin.Start(APB_ADMIN_PATH, {"status", "--json", "--socket", dir.File("apb-server.sock")}, {},
                          dir.File("admin.out"), dir.File("admin.err")));
  int status = -1;
  ASSERT_TRUE(admin.Wait(20000, status));
  const json s = json::parse(ReadWholeFile(dir.File("admin.out")));
  bool found = false;
  for (const json& c : s["clients"]) {
    if (!c["address"].get<std::string>().starts_with("127.0.0.7:")) continue;
    found = true;
    EXPECT_TRUE(c["catching_up"].get<bool>());
    EXPECT_GT(c["catch_up_owed"].get<uint64_t>(), 0u);
    EXPECT_LE(c["catch_up_owed"].get<uint64_t>(), 5000u - part);
  }
  EXPECT_TRUE(found);
  ASSERT_TRUE(admin.Start(APB_ADMIN_PATH, {"status", "--socket", dir.File("apb-server.sock")}, {},
                          dir.File("admin.out"), dir.File("admin.err")));
  ASSERT_TRUE(admin.Wait(20000, status));
  EXPECT_NE(ReadWholeFile(dir.File("admin.out")).find("catching-up owes"), std::string::npos);

  HttpReply reply;
  std::optional<double> register_;
  for (int i = 0; i < 100 && !register_.has_value(); ++i) {
    if (HttpGet(metricsPort, "/metrics", reply, 5000)) {
      register_ = SampleValue(reply.body, "apb_catch_ups_total{kind=\"register\"}");
    }
    if (!register_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(register_.value_or(-1), 2);  // the reporter's connection and the slow one
  EXPECT_EQ(SampleValue(reply.body, "apb_catch_ups_total{kind=\"missed\"}").value_or(-1), 0);
}

// A controller that keeps up while reports never stop: its position follows what it
// acknowledged, so when it goes in the middle of the traffic it is owed about what
// came since, not the whole register (a position held back to its connect would lie
// behind the window of 150 records).
TEST_P(CatchUpTest, UnderSteadyTrafficThePositionFollowsWhatWasAcknowledged) {
  Start({"APB_CATCH_UP=missed", "APB_CATCH_UP_RECORDS=150"});
  ProtocolClient reporter, taker;
  Join(reporter);
  Come(taker, "127.0.0.9");
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    LineList batch;
    while (reading) taker.ReadBatch(batch, 100, 0);
  });
  // A batch of 5 new keys every 10 ms, the answers read at the end: every pass of the
  // loop finds new records passed on. The controller goes after the 60th.
  int64_t key = 1;
  int64_t firstMissed = 0;
  const uint32_t firstId = nextId;
  for (int i = 0; i < 80; ++i, key += 5) {
    if (i == 60) {
      reading = false;
      reader.join();
      taker.Connection().Close();
      firstMissed = key;
    }
    ASSERT_TRUE(reporter.Send(BatchMessage(nextId++, Keys(key, key + 5, 1))));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (uint32_t id = firstId; id < nextId; ++id) {
    LineList m;
    ASSERT_TRUE(reporter.Read(m, 10000));
    ASSERT_EQ(m[2], "0");
  }
  ProtocolClient back;
  Come(back, "127.0.0.9");
  const std::map<int64_t, int32_t> got = Latest(Drain(back));
  EXPECT_TRUE(LogHas("from 127.0.0.9: missed")) << "within the window";
  EXPECT_LT(got.size(), 150u);
  for (int64_t k = firstMissed; k < key; ++k) EXPECT_EQ(got.count(k), 1u) << "missed key " << k;
}

// One controller away while 3000 records change 1000 keys: what it holds after it
// comes again, without a catch-up and with what it missed (printed as a figure).
TEST_P(CatchUpTest, APartitionedControllerHoldsTheRegisterAfterItComesAgain) {
  for (const char* mode : {"off", "missed"}) {
    SCOPED_TRACE(mode);
    port = 0;
    Start({std::string("APB_CATCH_UP=") + mode});
    ProtocolClient reporter, away;
    Join(reporter);
    Come(away, "127.0.0.8");
    std::map<int64_t, int32_t> model;
    Report(reporter, Keys(1, 1001, 1));
    for (int64_t k = 1; k < 1001; ++k) model[k] = 1;
    std::map<int64_t, int32_t> held = Latest(Drain(away));
    EXPECT_EQ(held, model);
    Go(away);
    std::mt19937 random(7);
    for (int b = 0; b < 30; ++b) {
      std::vector<Record> batch;
      for (int i = 0; i < 100; ++i)
        batch.push_back(Record{1 + static_cast<int64_t>(random() % 1000), 2 + b, 1});
      std::sort(batch.begin(), batch.end(), [](const Record& x, const Record& y) { return x.key < y.key; });
      batch.erase(std::unique(batch.begin(), batch.end(),
                              [](const Record& x, const Record& y) { return x.key == y.key; }),
                  batch.end());
      Report(reporter, batch);
      for (const Record& r : batch) model[r.key] = std::max(model[r.key], r.stamp);
    }
    ProtocolClient back;
    Come(back, "127.0.0.8");
    const Received got = Drain(back);
    for (const auto& [key, stamp] : Latest(got)) held[key] = std::max(held[key], stamp);
    size_t stale = 0;
    for (const auto& [key, stamp] : model) stale += held[key] < stamp ? 1 : 0;
    std::cout << "[ figure   ] " << GetParam() << ", APB_CATCH_UP=" << mode << ": received " << got.size()
              << " records on coming again, " << stale << " of " << model.size() << " keys stale\n";
    if (std::string(mode) == "missed") {
      EXPECT_EQ(stale, 0u);
    } else {
      EXPECT_GT(stale, 0u) << "without a catch-up the changes it missed stay stale";
    }
    server.Signal(SIGKILL);
    int status = 0;
    server.Wait(10000, status);
    for (const char* file : {"Torvane.dat", "Torvane.jnl"}) std::remove(dir.File(file).c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Dispatch, CatchUpTest, ::testing::Values("tick", "immediate"));
INSTANTIATE_TEST_SUITE_P(Dispatch, CatchUpWindowTest, ::testing::Values("tick", "immediate"));
INSTANTIATE_TEST_SUITE_P(Dispatch, CatchUpRegisterTest, ::testing::Values("tick", "immediate"));

}  // namespace
