// Two client registries, one with eager queues (every batch merged into every queue at
// once, the former way) and one with shared segments, driven by the same random stream:
// reports from several clients through the real reader and a real register, write
// opportunities, positive, negative and missing answers, congested connections, time
// across the 5000 ms resend window, disconnects and reconnects, and (where a mix asks
// for them) rounds in step: one report, then every client's write opportunity and its
// prompt answer, so that the clients share their batches, with catch-ups of the
// clients that come again. Every text either
// registry sends to any client must be byte for byte the same, in the same order, and
// after every step each client's unsent figure of the status report the same.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "FakeConnection.h"
#include "apb/CatchUp.h"
#include "apb/ClientsList.h"
#include "apb/Lines.h"
#include "apb/Protocol.h"
#include "common/TickDiff.h"
#include "platform/Clock.h"
#include "platform/Tick.h"

namespace {

using apb::LineList;
using apb::TAPBClientsList;
using apbtest::FakeConnection;

std::string MessageText(LineList body) {
  apb::CloseMessage(body);
  return apb::JoinLines(body);
}

struct Mix {
  const char* name;
  int keySpace;     // few keys: reports keep meeting records the queues hold
  int maxRecords;   // records per report
  int marks;        // few marks: later stamps with the same mark (not taken) are common
  int writeWeight;  // write opportunities against reports
  int clients = 5;
  int cohortWeight = 0;  // of 100 steps, rounds in step (a report, every client written to and answering)
  apb::CatchUpMode catchUp = apb::CatchUpMode::Off;
};

constexpr int kMaxClients = 12;

// How a registry holds its queues: merged at once (the model), folded from the shared
// log as far as they send, or that and batches sent from whole segments (the default).
enum class Queues { Eager, Lazy, Whole };

struct World {
  explicit World(Queues queues) {
    list.SetEagerQueues(queues == Queues::Eager);
    list.SetWholeBatches(queues == Queues::Whole);
  }
  TAPBClientsList list;
  std::array<std::unique_ptr<FakeConnection>, kMaxClients> conns;
};

struct Run {
  std::string failure;        // "" or what differed first
  uint64_t wholeBatches = 0;  // batches the shared registry sent from whole segments
};

// One seeded run.
Run RunBoth(const Mix& mix, uint32_t seed, int steps) {
  Run run;
  platform::ManualTickSource tick(0xFFFFF000u + seed * 97);  // crosses the 32-bit wrap
  platform::ScopedTickSource useTick(tick);
  platform::ManualClockSource clock(platform::LocalDateTime{2026, 12, 14, 23, 59, 58});
  platform::ScopedClockSource useClock(clock);
  std::mt19937 random(seed);
  auto pick = [&random](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };

  apb::TAPBInfoList reg;  // the register both registries' clients report to
  // Under "missed" the eager model does not say what a lazy queue sends: a record a
  // queue passed over starts a catch-up, and whether a later record of the key came
  // before the fold decides whether it was passed over. There the judge of the shared
  // batches is the lazy queue without them. A catch-up of the whole register reads
  // every value when it is queued, so the eager queues judge it.
  World eager(mix.catchUp == apb::CatchUpMode::Missed ? Queues::Lazy : Queues::Eager), shared(Queues::Whole);
  World* worlds[] = {&eager, &shared};
  run.failure = [&]() -> std::string {
    const int clients = mix.clients;
    if (mix.catchUp != apb::CatchUpMode::Off) {
      apb::CatchUpSettings settings;
      settings.mode = mix.catchUp;
      settings.records = 400;  // a window that reports pass, so that some catch-ups fall back to the register
      for (World* w : worlds) w->list.SetCatchUp(settings, &reg);
    }
    std::array<std::string, kMaxClients> lastBatchId{};
    auto connect = [&](int c) -> std::string {
      for (World* w : worlds) {
        w->conns[c] = std::make_unique<FakeConnection>(c + 3);
        if (!w->list.AddClient(w->conns[c].get())) return "AddClient failed";
      }
      lastBatchId[c].clear();
      if (mix.catchUp == apb::CatchUpMode::Off) return "";
      // Two clients to an address: one that comes again may find the other still there.
      const std::string address = "10.0.0." + std::to_string(c / 2);
      const apb::CatchUpDecision a = eager.list.StartCatchUp(c + 3, address);
      const apb::CatchUpDecision b = shared.list.StartCatchUp(c + 3, address);
      if (a.kind != b.kind || a.since != b.since || a.owed != b.owed) return "catch-up decisions differ";
      return "";
    };
    for (int c = 0; c < clients; ++c) {
      if (const std::string failed = connect(c); !failed.empty()) return failed;
    }
    // A write opportunity of client c in both worlds: the same texts.
    auto write = [&](int c) -> std::string {
      const bool fullA = eager.list.WriteDue(*eager.conns[c], {});
      const bool fullB = shared.list.WriteDue(*shared.conns[c], {});
      const auto sentA = eager.conns[c]->TakeSent();
      const auto sentB = shared.conns[c]->TakeSent();
      if (fullA != fullB)
        return "full batch flags differ: eager " + std::to_string(fullA) + " sent " +
               apb::JoinLines(sentA).substr(0, 300) + "\n shared " + apb::JoinLines(sentB).substr(0, 300);
      if (sentA != sentB) {
        return "client " + std::to_string(c) + " sent\n  eager  " + apb::JoinLines(sentA) + "\n  shared " +
               apb::JoinLines(sentB);
      }
      for (const std::string& t : sentA) {
        if (t.rfind("BEGIN\r\n", 0) == 0) lastBatchId[c] = t.substr(7, t.find('\r', 7) - 7);
      }
      return "";
    };
    auto answer = [&](int c, const std::string& id, bool positive) -> std::string {
      const std::string text = MessageText({"ANSWER", id, positive ? "0" : "1"});
      const size_t ra = eager.list.Receive(c + 3, text).recordsReleased;
      const size_t rb = shared.list.Receive(c + 3, text).recordsReleased;
      if (ra != rb) return "released counts differ";
      return "";
    };
    int32_t stampBase = 1000;
    int reportId = 1;
    for (int step = 0; step < steps; ++step) {
      const std::string at = "step " + std::to_string(step) + ": ";
      const bool inStep = mix.cohortWeight > 0 && pick(0, 99) < mix.cohortWeight;
      const int c = pick(0, clients - 1);
      const int handle = c + 3;
      const int op = inStep ? 0 : pick(0, 99);
      if (op < 25) {  // a report, accepted, merged into the register, passed on
        LineList body = {"BEGIN", std::to_string(reportId++)};
        stampBase += pick(0, 3);
        for (int i = pick(1, mix.maxRecords); i > 0; --i) {
          apb::TAPBInfoItem r;
          r.Key = pick(-mix.keySpace / 5, mix.keySpace);
          r.Stamp = stampBase + pick(-3, 3);
          r.Mark = static_cast<uint8_t>(pick(0, mix.marks - 1));
          body.push_back(apb::RecordLine(r));
        }
        const std::string text = MessageText(body);
        apb::ReadOutcome a = eager.list.Receive(handle, text);
        apb::ReadOutcome b = shared.list.Receive(handle, text);
        if (a.firstAnswer != b.firstAnswer || a.batches.size() != b.batches.size())
          return at + "answers differ";
        for (auto& batch : a.batches) {
          reg.MergeAndPrune(*batch, false);
          eager.list.Broadcast(handle, *batch);
          shared.list.Broadcast(handle, *batch);
        }
        if (inStep) {
          // Every client in turn is written to and answers what it was sent, mostly at
          // once and positively: the clients stay in step and share their batches.
          // Some answer late (the next round), some negatively, some never.
          for (int k = 0; k < clients; ++k) {
            if (const std::string failed = write(k); !failed.empty()) return at + failed;
          }
          tick.Advance(static_cast<uint32_t>(pick(0, 40)));
          for (int k = 0; k < clients; ++k) {
            const int fate = pick(0, 99);
            if (lastBatchId[k].empty() || fate >= 97) continue;  // lost
            if (fate >= 90 && fate < 95) continue;               // answered at a later round
            if (const std::string failed = answer(k, lastBatchId[k], fate < 85); !failed.empty())
              return at + failed;
          }
        }
      } else if (op < 25 + mix.writeWeight) {  // a write opportunity
        if (const std::string failed = write(c); !failed.empty()) return at + failed;
      } else if (op < 80) {  // an answer to the last batch (or a stale one), positive or not
        if (lastBatchId[c].empty() || pick(0, 4) == 0) continue;  // the answer is lost
        const std::string id = pick(0, 9) == 0 ? std::to_string(pick(1, 70)) : lastBatchId[c];
        if (const std::string failed = answer(c, id, pick(0, 3) != 0); !failed.empty()) return at + failed;
      } else if (op < 90) {  // time passes; the resend sweep
        tick.Advance(static_cast<uint32_t>(pick(0, 3000)));
        for (World* w : worlds) w->list.NewCatchUpPass();
        // (What the sweeps count may differ: an outstanding record that a later one
        // replaced at once is not made due again, while a queue that has yet to take
        // the later one counts it. What is sent is the same.)
        eager.list.Sweep();
        shared.list.Sweep();
      } else if (op < 96) {  // the connection stops or starts taking what it is sent
        const bool congested = pick(0, 2) == 0;
        eager.conns[c]->congested = shared.conns[c]->congested = congested;
      } else {  // the client goes and another comes on the same handle
        for (World* w : worlds) w->list.RemoveClient(handle);
        if (const std::string failed = connect(c); !failed.empty()) return at + failed;
      }
      // What a client has not acknowledged is one record per key either way (counted
      // whole here, whatever it costs).
      const auto figuresA = eager.list.Figures(UINT64_MAX);
      const auto figuresB = shared.list.Figures(UINT64_MAX);
      for (size_t i = 0; i < figuresA.size() && i < figuresB.size(); ++i) {
        if (!figuresA[i].waitingExact || !figuresB[i].waitingExact) return at + "unsent not counted whole";
        if (figuresA[i].waiting != figuresB[i].waiting) {
          return at + "client " + std::to_string(figuresA[i].handle - 3) + " unsent: eager " +
                 std::to_string(figuresA[i].waiting) + ", shared " + std::to_string(figuresB[i].waiting);
        }
      }
    }
    // In the end every client takes everything still due: the same texts.
    for (int c = 0; c < clients; ++c) {
      for (World* w : worlds) w->conns[c]->congested = false;
      for (int round = 0; round < 10000; ++round) {
        const bool more = eager.list.WriteDue(*eager.conns[c], {});
        shared.list.WriteDue(*shared.conns[c], {});
        if (eager.conns[c]->sent != shared.conns[c]->sent)
          return "final drain of client " + std::to_string(c) + " differs";
        if (!more) break;
      }
    }
    return "";
  }();
  run.wholeBatches = shared.list.WholeBatches();
  return run;
}

TEST(QueueDifferentialTest, SharedSegmentsSendWhatEagerQueuesSend) {
  const Mix mixes[] = {
      {"few keys, few marks", 15, 6, 2, 30},
      {"many keys, full batches", 2000, 400, 3, 25},
      {"small reports, rare writes", 500, 3, 2, 8},
      {"one mark", 60, 20, 1, 30},
  };
  for (const Mix& mix : mixes) {
    for (uint32_t seed = 1; seed <= 25; ++seed) {
      ASSERT_EQ(RunBoth(mix, seed, 2500).failure, "") << mix.name << ", seed " << seed;
    }
  }
}

// Mixes where the clients keep in step, so that most batches go out from whole
// segments shared by all of them, broken into by everything that makes a client
// diverge: overlapping keys, negative and lost answers, the resend window, congestion,
// reconnects with their catch-ups.
const Mix kInStep[] = {
    {"in step, many keys", 100000, 100, 3, 25, 10, 60},
    {"in step, few keys", 40, 8, 2, 25, 8, 50},
    {"in step, reports past a batch", 5000, 160, 3, 25, 6, 40},
    {"in step, catch-up of what was missed", 3000, 30, 2, 25, 8, 50, apb::CatchUpMode::Missed},
    {"in step, catch-up of the register", 3000, 30, 2, 25, 8, 50, apb::CatchUpMode::Register},
    {"in step, one mark, many clients", 400, 12, 1, 30, 12, 70},
};

void RunInStep(uint32_t seeds, int steps) {
  for (const Mix& mix : kInStep) {
    uint64_t whole = 0;
    for (uint32_t seed = 1; seed <= seeds; ++seed) {
      const Run run = RunBoth(mix, seed, steps);
      ASSERT_EQ(run.failure, "") << mix.name << ", seed " << seed;
      whole += run.wholeBatches;
    }
    // The runs did share: a judge of the shared batches must see some.
    EXPECT_GT(whole, uint64_t{seeds}) << mix.name;
  }
}

TEST(QueueDifferentialTest, ClientsInStepShareWhatEagerQueuesSend) { RunInStep(8, 1500); }

// The same over many more rounds (not in the inner loop).
TEST(QueueDifferentialTest, ClientsInStepOverALongRun) { RunInStep(60, 3000); }

// One segment sent whole to two clients, then one event that makes them diverge (or
// not), at the edge of the resend window: what each is sent next and what it has not
// acknowledged are those of the eager queues; what the sweep makes due and the
// outstanding figure (which a lazy queue counts before it folds a later record of the
// key) those of the lazy queues without whole batches.
TEST(QueueDifferentialTest, AWholeBatchKeepsTheMeaningOfAnswersAndTheWindow) {
  enum class Event {
    None,
    Positive,
    Negative,
    StaleAnswer,
    LaterReportSameKey,
    LaterReportOtherKey,
    Reconnect
  };
  struct Case {
    const char* name;
    uint32_t wait;            // ms from sending to the sweep
    Event event;              // before the sweep, at client 1 (index 1) only
    uint32_t start = 100000;  // tick when the batch is sent
  };
  const Case cases[] = {
      {"fresh at 4999 ms", 4999, Event::None},
      {"due at 5000 ms", 5000, Event::None},
      {"positive answer, then the window", 5000, Event::Positive},
      {"negative answer", 10, Event::Negative},
      {"negative answer, then the window", 5000, Event::Negative},
      {"answer naming another id", 5000, Event::StaleAnswer},
      {"later report of a key it holds, fresh", 4999, Event::LaterReportSameKey},
      {"later report of a key it holds, due", 5000, Event::LaterReportSameKey},
      {"later report of other keys, fresh", 4999, Event::LaterReportOtherKey},
      {"later report of other keys, due", 5000, Event::LaterReportOtherKey},
      {"reconnect", 5000, Event::Reconnect},
      // Across the tick's wrap the window counts one millisecond less.
      {"fresh across the wrap", 5000, Event::None, 0xFFFFFFFFu - 2000},
      {"due across the wrap", 5001, Event::None, 0xFFFFFFFFu - 2000},
      {"later report of other keys across the wrap", 5001, Event::LaterReportOtherKey, 0xFFFFFFFFu - 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ManualTickSource tick(c.start);
    platform::ScopedTickSource useTick(tick);
    platform::ManualClockSource clock(platform::LocalDateTime{2026, 12, 14, 10, 0, 0});
    platform::ScopedClockSource useClock(clock);
    World eager(Queues::Eager), lazy(Queues::Lazy), whole(Queues::Whole);
    World* worlds[] = {&eager, &lazy, &whole};
    for (World* w : worlds) {
      for (int k = 0; k < 3; ++k) {
        w->conns[k] = std::make_unique<FakeConnection>(k + 3);
        ASSERT_TRUE(w->list.AddClient(w->conns[k].get()));
        w->list.WriteDue(*w->conns[k], {});  // the time message
        w->conns[k]->TakeSent();
      }
    }
    int reportId = 1;
    const auto report = [&](std::vector<std::string> records) {
      LineList body = {"BEGIN", std::to_string(reportId++)};
      body.insert(body.end(), records.begin(), records.end());
      const std::string text = MessageText(body);
      for (World* w : worlds) {
        apb::ReadOutcome read = w->list.Receive(3, text);
        ASSERT_EQ(read.batches.size(), 1u);
        w->list.Broadcast(3, *read.batches[0]);
      }
    };
    // Both answer-less clients are sent the same text in both worlds; returns it.
    const auto write = [&](int k) {
      for (World* w : worlds) w->list.WriteDue(*w->conns[k], {});
      const auto a = eager.conns[k]->TakeSent();
      EXPECT_EQ(lazy.conns[k]->TakeSent(), a) << "client " << k;
      EXPECT_EQ(whole.conns[k]->TakeSent(), a) << "client " << k;
      std::string texts;
      for (const std::string& t : a) texts += t;
      return texts;
    };
    const auto answer = [&](int k, const char* id, const char* result) {
      const std::string text = MessageText({"ANSWER", id, result});
      for (World* w : worlds) w->list.Receive(k + 3, text);
    };
    report({"10,100,1", "20,100,1", "30,100,2"});
    EXPECT_EQ(write(1), "BEGIN\r\n1\r\n10,100,1\r\n20,100,1\r\n30,100,2\r\n" +
                            apb::CrcText("BEGIN\r\n1\r\n10,100,1\r\n20,100,1\r\n30,100,2\r\n") +
                            "\r\nEND\r\n");
    write(2);
    ASSERT_EQ(whole.list.WholeBatches(), 2u);
    switch (c.event) {
      case Event::None:
        break;
      case Event::Positive:
        answer(1, "1", "0");
        break;
      case Event::Negative:
        answer(1, "1", "4");
        break;
      case Event::StaleAnswer:
        answer(1, "7", "0");
        break;
      case Event::LaterReportSameKey:
        report({"20,101,2"});
        break;
      case Event::LaterReportOtherKey:
        report({"40,101,2"});
        break;
      case Event::Reconnect:
        for (World* w : worlds) {
          w->list.RemoveClient(4);
          w->conns[1] = std::make_unique<FakeConnection>(4);
          ASSERT_TRUE(w->list.AddClient(w->conns[1].get()));
        }
        break;
    }
    tick.Advance(c.wait);
    eager.list.Sweep();
    const size_t resentLazy = lazy.list.Sweep();
    EXPECT_EQ(whole.list.Sweep(), resentLazy);
    const auto figuresA = eager.list.Figures(UINT64_MAX);
    const auto figuresL = lazy.list.Figures(UINT64_MAX);
    const auto figuresB = whole.list.Figures(UINT64_MAX);
    ASSERT_EQ(figuresA.size(), figuresB.size());
    for (size_t i = 0; i < figuresA.size(); ++i) {
      EXPECT_EQ(figuresB[i].waiting, figuresA[i].waiting) << "client " << i;
      EXPECT_EQ(figuresB[i].outstanding, figuresL[i].outstanding) << "client " << i;
      EXPECT_EQ(figuresB[i].resent, figuresL[i].resent) << "client " << i;
    }
    EXPECT_EQ(whole.list.StalledClients(tick.Now(), 1).size(),
              eager.list.StalledClients(tick.Now(), 1).size());
    // What is due now goes out the same; then, answered, nothing more.
    for (int k = 1; k < 3; ++k) {
      for (int round = 0; round < 4; ++round) {
        const std::string sent = write(k);
        if (sent.rfind("BEGIN\r\n", 0) != 0) break;
        const std::string id = sent.substr(7, sent.find('\r', 7) - 7);
        answer(k, id.c_str(), "0");
      }
    }
    // Client 2 saw no event: its batch is due again exactly when the window passed.
    EXPECT_EQ(figuresB[2].outstanding, common::TickDiff(c.start + c.wait, c.start) >= 5000 ? 0u : 3u);
  }
}

}  // namespace
