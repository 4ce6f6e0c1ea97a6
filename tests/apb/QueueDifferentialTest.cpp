// Two client registries, one with eager queues (every batch merged into every queue at
// once, the former way) and one with shared segments, driven by the same random stream:
// reports from several clients through the real reader and a real register, write
// opportunities, positive, negative and missing answers, congested connections, time
// across the 5000 ms resend window, disconnects and reconnects. Every text either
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
#include "apb/ClientsList.h"
#include "apb/Lines.h"
#include "apb/Protocol.h"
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
};

struct World {
  explicit World(bool eager) { list.SetEagerQueues(eager); }
  TAPBClientsList list;
  std::array<std::unique_ptr<FakeConnection>, 5> conns;
};

// One seeded run; returns "" or what differed first.
std::string RunBoth(const Mix& mix, uint32_t seed, int steps) {
  platform::ManualTickSource tick(0xFFFFF000u + seed * 97);  // crosses the 32-bit wrap
  platform::ScopedTickSource useTick(tick);
  platform::ManualClockSource clock(platform::LocalDateTime{2026, 12, 14, 23, 59, 58});
  platform::ScopedClockSource useClock(clock);
  std::mt19937 random(seed);
  auto pick = [&random](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };

  World eager(true), shared(false);
  World* worlds[] = {&eager, &shared};
  apb::TAPBInfoList reg;  // the register both registries' clients report to
  std::array<std::string, 5> lastBatchId{};
  auto connect = [&](int c) {
    for (World* w : worlds) {
      w->conns[c] = std::make_unique<FakeConnection>(c + 3);
      if (!w->list.AddClient(w->conns[c].get())) return false;
    }
    lastBatchId[c].clear();
    return true;
  };
  for (int c = 0; c < 5; ++c) {
    if (!connect(c)) return "AddClient failed";
  }
  int32_t stampBase = 1000;
  int reportId = 1;
  for (int step = 0; step < steps; ++step) {
    const std::string at = "step " + std::to_string(step) + ": ";
    const int c = pick(0, 4);
    const int handle = c + 3;
    const int op = pick(0, 99);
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
    } else if (op < 25 + mix.writeWeight) {  // a write opportunity
      const bool fullA = eager.list.WriteDue(*eager.conns[c], {});
      const bool fullB = shared.list.WriteDue(*shared.conns[c], {});
      const auto sentA = eager.conns[c]->TakeSent();
      const auto sentB = shared.conns[c]->TakeSent();
      if (fullA != fullB) return at + "full batch flags differ";
      if (sentA != sentB) {
        return at + "client " + std::to_string(c) + " sent\n  eager  " + apb::JoinLines(sentA) +
               "\n  shared " + apb::JoinLines(sentB);
      }
      for (const std::string& t : sentA) {
        if (t.rfind("BEGIN\r\n", 0) == 0) lastBatchId[c] = t.substr(7, t.find('\r', 7) - 7);
      }
    } else if (op < 80) {  // an answer to the last batch (or a stale one), positive or not
      if (lastBatchId[c].empty() || pick(0, 4) == 0) continue;  // the answer is lost
      const std::string id = pick(0, 9) == 0 ? std::to_string(pick(1, 70)) : lastBatchId[c];
      const std::string text = MessageText({"ANSWER", id, pick(0, 3) == 0 ? "1" : "0"});
      const size_t ra = eager.list.Receive(handle, text).recordsReleased;
      const size_t rb = shared.list.Receive(handle, text).recordsReleased;
      if (ra != rb) return at + "released counts differ";
    } else if (op < 90) {  // time passes; the resend sweep
      tick.Advance(static_cast<uint32_t>(pick(0, 3000)));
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
      if (!connect(c)) return at + "AddClient failed";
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
  for (int c = 0; c < 5; ++c) {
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
      ASSERT_EQ(RunBoth(mix, seed, 2500), "") << mix.name << ", seed " << seed;
    }
  }
}

}  // namespace
