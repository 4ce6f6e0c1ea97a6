#include "apb/CatchUp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "FakeConnection.h"
#include "RecordMaker.h"
#include "apb/ClientsList.h"
#include "apb/Lines.h"
#include "apb/Protocol.h"

namespace {

using apb::CatchUpDecision;
using apb::CatchUpHistory;
using apb::CatchUpKind;
using apb::CatchUpMode;
using apb::CatchUpSettings;
using apbtest::FakeConnection;

TEST(CatchUpSettingsTest, ParsesTheThreeVariablesByTheLimitsRules) {
  struct Case {
    const char* mode;
    const char* records;
    const char* seconds;
    bool ok;
    CatchUpMode wantMode;
    uint64_t wantRecords;
    uint64_t wantSeconds;
    const char* named;  // the variable the error names
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, true, CatchUpMode::Off, 1000000, 3600, ""},
      {"missed", "5", " 60 ", true, CatchUpMode::Missed, 5, 60, ""},
      {" register ", nullptr, nullptr, true, CatchUpMode::Register, 1000000, 3600, ""},
      {"off", "100000000", "604800", true, CatchUpMode::Off, 100000000, 604800, ""},
      {"Missed", nullptr, nullptr, false, {}, 0, 0, "APB_CATCH_UP="},
      {"", nullptr, nullptr, false, {}, 0, 0, "APB_CATCH_UP="},
      {"missed", "0", nullptr, false, {}, 0, 0, "APB_CATCH_UP_RECORDS="},
      {"missed", "100000001", nullptr, false, {}, 0, 0, "APB_CATCH_UP_RECORDS="},
      {"missed", "-1", nullptr, false, {}, 0, 0, "APB_CATCH_UP_RECORDS="},
      {"missed", "1e6", nullptr, false, {}, 0, 0, "APB_CATCH_UP_RECORDS="},
      {"missed", nullptr, "", false, {}, 0, 0, "APB_CATCH_UP_SECONDS="},
      {"missed", nullptr, "604801", false, {}, 0, 0, "APB_CATCH_UP_SECONDS="},
      {"missed", nullptr, "99999999999999999999999", false, {}, 0, 0, "APB_CATCH_UP_SECONDS="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode ? c.mode : "-") + " " + (c.records ? c.records : "-") + " " +
                 (c.seconds ? c.seconds : "-"));
    CatchUpSettings s;
    std::string error;
    ASSERT_EQ(apb::ParseCatchUpSettings(c.mode, c.records, c.seconds, s, error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(s.mode, c.wantMode);
      EXPECT_EQ(s.records, c.wantRecords);
      EXPECT_EQ(s.seconds, c.wantSeconds);
    } else {
      EXPECT_EQ(error.rfind(c.named, 0), 0u) << error;
      EXPECT_EQ(s.mode, CatchUpMode::Off) << "a refused setting changes nothing";
    }
  }
}

apb::TAPBInfoList& Batch(apb::TAPBInfoList& batch, int64_t from, int64_t to, int32_t stamp = 1) {
  for (int64_t k = from; k < to; ++k) batch.AddOrUpdate(apb_test::R(k, stamp), false);
  return batch;
}

class CatchUpHistoryTest : public ::testing::Test {
 protected:
  CatchUpHistory history;
  void Configure(CatchUpMode mode, uint64_t records = 1000, uint64_t seconds = 60) {
    CatchUpSettings s;
    s.mode = mode;
    s.records = records;
    s.seconds = seconds;
    history.Configure(s);
  }
  void Pass(int64_t from, int64_t to) {
    apb::TAPBInfoList batch;
    history.Note(Batch(batch, from, to));
  }
};

// Positions, the window, their expiry and several connections from one address.
TEST_F(CatchUpHistoryTest, DecidesFromTheAddressesPositions) {
  Configure(CatchUpMode::Missed, 10, 60);
  CatchUpDecision d = history.Decide("10.0.0.1", std::nullopt, 7, 0);
  EXPECT_EQ(d.kind, CatchUpKind::Register);
  EXPECT_TRUE(d.fallback);
  EXPECT_EQ(d.owed, 7u);
  EXPECT_NE(d.reason.find("position unknown"), std::string::npos) << d.reason;

  Pass(1, 4);                           // positions 0..2
  history.Closed("10.0.0.1", 3, 1000);  // had everything
  history.Closed("10.0.0.1", 1, 2000);  // a second controller behind it had less
  Pass(2, 5);                           // 3..5
  for (int i = 0; i < 2; ++i) {
    d = history.Decide("10.0.0.1", std::nullopt, 7, 3000);
    EXPECT_EQ(d.kind, CatchUpKind::Missed) << i;
    EXPECT_EQ(d.since, 1u) << "each gets what the earliest missed";
  }
  EXPECT_EQ(history.Positions(), 0u) << "both came again";

  // What the keys are: from position 1 on, keys 2 and 3 (then 2, 3, 4 again).
  apb::CatchUpCursor cursor;
  cursor.since = 1;
  std::vector<int64_t> keys;
  EXPECT_TRUE(history.ForEachMissed(cursor, 100, [&](int64_t key, apb::KeyOrder) {
    keys.push_back(key);
    return true;
  }));
  EXPECT_EQ(keys, (std::vector<int64_t>{2, 3, 4}));

  history.Closed("10.0.0.2", 6, 3000);
  Pass(10, 25);  // 15 more: the window of 10 is past position 6
  d = history.Decide("10.0.0.2", std::nullopt, 20, 3000);
  EXPECT_TRUE(d.fallback);
  EXPECT_NE(d.reason.find("window exceeded"), std::string::npos) << d.reason;

  history.Closed("10.0.0.3", history.Counter(), 3000);
  d = history.Decide("10.0.0.3", std::nullopt, 20, 3000 + 60000);
  EXPECT_TRUE(d.fallback);
  EXPECT_NE(d.reason.find("position expired"), std::string::npos) << d.reason;

  // A connection that went before it had the register leaves its address needing it,
  // whatever another one from there had.
  history.Closed("10.0.0.4", history.Counter(), 3000);
  history.Closed("10.0.0.4", apb::CatchUpCursor::kUnknown, 3000);
  d = history.Decide("10.0.0.4", std::nullopt, 20, 3000);
  EXPECT_EQ(d.kind, CatchUpKind::Register);
  // A live connection from the address that stands earlier sets where to start.
  history.Closed("10.0.0.5", history.Counter(), 3000);
  d = history.Decide("10.0.0.5", history.Counter() - 2, 20, 3000);
  EXPECT_EQ(d.kind, CatchUpKind::Missed);
  EXPECT_EQ(d.since, history.Counter() - 2);
}

TEST_F(CatchUpHistoryTest, PositionsAreBoundedAndTheOldestIsForgotten) {
  Configure(CatchUpMode::Missed);
  for (size_t i = 0; i <= CatchUpSettings::kMaxPositions; ++i) {
    history.Closed("a" + std::to_string(i), 0, static_cast<uint32_t>(i));
  }
  EXPECT_EQ(history.Positions(), CatchUpSettings::kMaxPositions);
  EXPECT_TRUE(history.Decide("a0", std::nullopt, 0, 20000).fallback) << "the oldest was forgotten";
  EXPECT_EQ(history.Decide("a1", std::nullopt, 0, 20000).kind, CatchUpKind::Missed);
}

TEST_F(CatchUpHistoryTest, TheIndexStaysNearTheWindow) {
  Configure(CatchUpMode::Missed, 100);
  for (int64_t k = 0; k < 20000; k += 10) Pass(k, k + 10);  // every key once
  EXPECT_LE(history.IndexedKeys(), 100u + 25u + 1024u);
  Configure(CatchUpMode::Register);
  CatchUpHistory other;
  other.Configure(history.Settings());
  apb::TAPBInfoList batch;
  other.Note(Batch(batch, 0, 100));
  EXPECT_EQ(other.IndexedKeys(), 0u) << "only the missed mode keeps an index";
  EXPECT_EQ(other.Counter(), 100u);
}

// A catch-up value never replaces a newer stamp in a queue; a newer one replaces an
// older whatever the marks.
TEST(CatchUpRecordTest, AnOlderStampNeverReplacesANewerOne) {
  apb::TAPBInfoList queue;
  queue.AddOrUpdate(apb_test::R(1, 10, 2), false);
  EXPECT_FALSE(queue.MergeCatchUpRecord(apb_test::R(1, 8, 3)));
  EXPECT_FALSE(queue.MergeCatchUpRecord(apb_test::R(1, 10, 3)));
  EXPECT_EQ(queue.FindKey(1)->Stamp, 10);
  EXPECT_TRUE(queue.MergeCatchUpRecord(apb_test::R(1, 12, 2)));
  EXPECT_EQ(queue.FindKey(1)->Stamp, 12);
  EXPECT_TRUE(queue.MergeCatchUpRecord(apb_test::R(2, 1, 0)));
  EXPECT_EQ(queue.Count(), 2);
}

TEST(CatchUpRecordTest, TheRegisterIsWalkedFromAnyKeyInKeyTextOrder) {
  apb::TAPBInfoList reg;
  for (int64_t k = 0; k < 2000; ++k) reg.AddOrUpdate(apb_test::R(k, 1), false);
  std::vector<int64_t> all;
  EXPECT_TRUE(reg.ForEachAfter(true, 0, [&](const apb::TAPBInfoItem& r) {
    all.push_back(r.Key);
    return true;
  }));
  ASSERT_EQ(all.size(), 2000u);
  for (const size_t cut : {size_t{0}, size_t{1}, size_t{255}, size_t{256}, size_t{1000}, size_t{1999}}) {
    std::vector<int64_t> rest;
    reg.ForEachAfter(false, apb::KeyTextOrder(all[cut]), [&](const apb::TAPBInfoItem& r) {
      rest.push_back(r.Key);
      return true;
    });
    EXPECT_EQ(rest, std::vector<int64_t>(all.begin() + static_cast<long>(cut) + 1, all.end())) << cut;
  }
}

// A storm: many connections each owed the whole register. One pass queues no more
// than its allowance, no connection holds more than its bound of its own, and a client
// on the live stream gets its batch in the same pass.
TEST(CatchUpRegistryTest, AStormIsServedABoundedAmountPerPassLiveRecordsFirst) {
  apb::TAPBClientsList list;
  apb::TAPBInfoList reg;
  CatchUpSettings s;
  s.mode = CatchUpMode::Register;
  list.SetCatchUp(s, &reg);
  std::vector<std::unique_ptr<FakeConnection>> conns;
  const auto connect = [&](int handle) -> FakeConnection& {
    conns.push_back(std::make_unique<FakeConnection>(handle));
    EXPECT_TRUE(list.AddClient(conns.back().get()));
    list.StartCatchUp(handle, "127.0.0.1");
    return *conns.back();
  };
  FakeConnection& live = connect(1);
  list.WriteDue(live, {});  // its catch-up of an empty register ends at once
  EXPECT_FALSE(list.CatchingUp(1));
  for (int64_t k = 0; k < 5000; ++k) reg.AddOrUpdate(apb_test::R(k, 1), false);
  for (int h = 100; h < 400; ++h) connect(h);
  apb::TAPBInfoList batch;
  batch.AddOrUpdate(apb_test::R(99999, 5), false);
  reg.AddOrUpdate(apb_test::R(99999, 5), false);
  list.Broadcast(-1, batch);

  list.NewCatchUpPass();
  size_t sent = 0;
  const auto records = [](const std::vector<std::string>& texts) {
    size_t n = 0;
    for (const std::string& t : texts) {
      apb::LineList lines;
      apb::SplitLines(t, lines);
      if (t.starts_with("BEGIN")) n += lines.size() - 4;
    }
    return n;
  };
  for (auto& c : conns) {
    list.WriteDue(*c, {});
    const size_t n = records(c->TakeSent());
    if (c.get() == &live) {
      EXPECT_EQ(n, 1u) << "the live record";
    } else {
      EXPECT_LE(n, static_cast<size_t>(apb::TAPBClientsList::kCatchUpQueueRecords));
      sent += n;
    }
  }
  EXPECT_GT(sent, 0u);
  EXPECT_LE(sent, apb::TAPBClientsList::kCatchUpRecordsPerPass + 300u) << "the live record once each";
  EXPECT_LE(list.QueuedRecords(), apb::TAPBClientsList::kCatchUpRecordsPerPass + 300u + 1u);
  EXPECT_TRUE(list.CatchingUp(399)) << "the storm goes on in later passes";
}

// A value read from the register meets an older one of a segment the queue has not
// taken yet: the queue sends the newer once, never the older after it.
TEST(CatchUpRegistryTest, APendingOlderSegmentNeverFollowsTheRegistersValue) {
  apb::TAPBClientsList list;
  apb::TAPBInfoList reg;
  CatchUpSettings s;
  s.mode = CatchUpMode::Register;
  list.SetCatchUp(s, &reg);
  FakeConnection c(7);
  ASSERT_TRUE(list.AddClient(&c));
  list.StartCatchUp(7, "127.0.0.9");
  apb::TAPBInfoList older;
  older.AddOrUpdate(apb_test::R(1, 8, 1), false);
  list.Broadcast(-1, older);
  reg.AddOrUpdate(apb_test::R(1, 10, 2), false);
  list.NewCatchUpPass();
  list.WriteDue(c, {});
  apb::LineList lines;
  for (const std::string& t : c.TakeSent()) apb::SplitLines(t, lines);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "1,10,2"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "1,8,1"), 0);
}

}  // namespace

namespace {

// The records of every batch sent to `c` since the last call, each acknowledged.
std::vector<std::string> TakeAndAcknowledge(apb::TAPBClientsList& list, FakeConnection& c) {
  std::vector<std::string> records;
  for (const std::string& t : c.TakeSent()) {
    if (!t.starts_with("BEGIN")) continue;
    apb::LineList lines;
    apb::SplitLines(t, lines);
    records.insert(records.end(), lines.begin() + 2, lines.end() - 2);
    apb::LineList answer = {"ANSWER", lines[1], "0"};
    apb::CloseMessage(answer);
    list.HandleAnswer(c.SocketHandle(), answer);
  }
  return records;
}

}  // namespace

// A send queue ignores a later stamp of a key it holds with the same mark (the
// live stream's rule), so the client never had that record. Under Missed it catches
// up on it at its next write opportunity with nothing else owed; when it goes before
// that, its address's position stays before the record and the next connection from
// the address gets it. The older record was sent and not yet acknowledged, or both
// were taken in one pass.
TEST(CatchUpRegistryTest, ARecordTheQueueIgnoredIsCaughtUpOn) {
  for (const bool acknowledgeBetween : {true, false}) {
    for (const bool stays : {true, false}) {
      SCOPED_TRACE(std::string(acknowledgeBetween ? "older one outstanding" : "both in one pass") +
                   (stays ? ", stays" : ", comes again"));
      apb::TAPBClientsList list;
      apb::TAPBInfoList reg;
      CatchUpSettings s;
      s.mode = CatchUpMode::Missed;
      list.SetCatchUp(s, &reg);
      FakeConnection away(2);
      ASSERT_TRUE(list.AddClient(&away));
      list.StartCatchUp(2, "127.0.0.2");
      list.WriteDue(away, {});  // its catch-up of an empty register ends at once
      ASSERT_FALSE(list.CatchingUp(2));
      TakeAndAcknowledge(list, away);

      const auto pass = [&](const apb::TAPBInfoItem& r) {
        apb::TAPBInfoList batch;
        batch.AddOrUpdate(r, false);
        reg.AddOrUpdate(r, false);
        list.Broadcast(1, batch);
      };
      pass(apb_test::R(7, 10, 3));
      if (acknowledgeBetween) list.WriteDue(away, {});  // "7,10,3" sent
      pass(apb_test::R(7, 20, 3));
      if (!acknowledgeBetween) list.WriteDue(away, {});
      EXPECT_EQ(TakeAndAcknowledge(list, away), std::vector<std::string>{"7,10,3"})
          << "the live rule: the later stamp of the same mark is not taken";

      FakeConnection back(3);
      FakeConnection* next = &away;
      if (!stays) {
        list.RemoveClient(2);
        ASSERT_TRUE(list.AddClient(&back));
        EXPECT_EQ(list.StartCatchUp(3, "127.0.0.2").kind, CatchUpKind::Missed);
        next = &back;
      }
      list.NewCatchUpPass();
      list.WriteDue(*next, {});
      EXPECT_EQ(TakeAndAcknowledge(list, *next), std::vector<std::string>{"7,20,3"});
      list.WriteDue(*next, {});
      EXPECT_TRUE(TakeAndAcknowledge(list, *next).empty()) << "once";
      EXPECT_FALSE(list.CatchingUp(next->SocketHandle()));
    }
  }
}

namespace {

// The records of every batch in `texts`, and the ids of those batches.
std::vector<std::string> BatchRecords(const std::vector<std::string>& texts, std::vector<std::string>* ids) {
  std::vector<std::string> records;
  for (const std::string& t : texts) {
    if (!t.starts_with("BEGIN")) continue;
    apb::LineList lines;
    apb::SplitLines(t, lines);
    if (ids != nullptr) ids->push_back(lines[1]);
    records.insert(records.end(), lines.begin() + 2, lines.end() - 2);
  }
  return records;
}

}  // namespace

// A connection catching up on the register holds nearly its bound of records sent and
// not yet acknowledged when a live batch comes. The live records count against the
// bound whether the queue has taken them yet or not: however the queues are held, the
// write opportunity sends the live records alone, and the catch-up goes on only once
// answers make room, every text the same as the queues merged at once send.
TEST(CatchUpRegistryTest, PendingLiveRecordsCountAgainstTheCatchUpsBound) {
  enum class Queues { Eager, Lazy, Whole };
  struct World {
    apb::TAPBInfoList reg;  // before the registry, which reads it
    apb::TAPBClientsList list;
    FakeConnection conn{7};
    std::vector<std::vector<std::string>> sent;  // per write opportunity
  };
  const auto run = [](Queues queues) {
    auto w = std::make_unique<World>();
    apb::TAPBClientsList& list = w->list;
    list.SetEagerQueues(queues == Queues::Eager);
    list.SetWholeBatches(queues == Queues::Whole);
    apb::TAPBInfoList& reg = w->reg;
    for (int64_t k = 0; k < 1200; ++k) reg.AddOrUpdate(apb_test::R(k, 1), false);
    CatchUpSettings s;
    s.mode = CatchUpMode::Register;
    list.SetCatchUp(s, &reg);
    EXPECT_TRUE(list.AddClient(&w->conn));
    EXPECT_EQ(list.StartCatchUp(7, "127.0.0.7").kind, CatchUpKind::Register);
    const auto answer = [&](const std::string& id) {
      apb::LineList a = {"ANSWER", id, "0"};
      apb::CloseMessage(a);
      list.HandleAnswer(7, a);
    };
    // The bound's worth, unanswered; then one batch answered: room for 100.
    list.NewCatchUpPass();
    list.WriteDue(w->conn, {});
    std::vector<std::string> ids;
    w->sent.push_back(BatchRecords(w->conn.TakeSent(), &ids));
    if (ids.empty()) return w;
    answer(ids.front());
    // 150 live records of keys the register had not held.
    apb::TAPBInfoList live;
    for (int64_t k = 90000; k < 90150; ++k) live.AddOrUpdate(apb_test::R(k, 5), false);
    for (int i = 0; i < live.Count(); ++i) reg.AddOrUpdate(live.Item(i), false);
    list.Broadcast(-1, live);
    list.WriteDue(w->conn, {});
    w->sent.push_back(BatchRecords(w->conn.TakeSent(), &ids));
    // Then every batch answered until nothing more comes.
    for (size_t i = 1; i < ids.size(); ++i) answer(ids[i]);
    for (int round = 0; round < 40; ++round) {
      list.NewCatchUpPass();
      for (int i = 0; i < 4 && list.CatchingUp(7); ++i) list.WriteDue(w->conn, {});
      list.WriteDue(w->conn, {});
      ids.clear();
      w->sent.push_back(BatchRecords(w->conn.TakeSent(), &ids));
      for (const std::string& id : ids) answer(id);
      if (ids.empty() && !list.CatchingUp(7)) break;
    }
    return w;
  };
  const auto eager = run(Queues::Eager);
  ASSERT_GE(eager->sent.size(), 3u);
  ASSERT_EQ(eager->sent[0].size(), static_cast<size_t>(apb::TAPBClientsList::kCatchUpQueueRecords));
  // 900 held and 150 taken: the live batch alone.
  ASSERT_EQ(eager->sent[1].size(), 150u);
  for (const std::string& r : eager->sent[1]) EXPECT_TRUE(r.starts_with("90")) << r;
  size_t total = 0;
  for (const auto& s : eager->sent) total += s.size();
  EXPECT_GE(total, 1350u) << "the register and the live records, each at least once";
  for (const Queues queues : {Queues::Lazy, Queues::Whole}) {
    SCOPED_TRACE(queues == Queues::Lazy ? "lazy queues" : "whole batches");
    const auto other = run(queues);
    ASSERT_EQ(other->sent.size(), eager->sent.size());
    for (size_t i = 0; i < eager->sent.size(); ++i)
      EXPECT_EQ(other->sent[i], eager->sent[i]) << "write " << i;
  }
}
