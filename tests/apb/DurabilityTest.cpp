// What survives a crash: the register, the journal and the state file together on a
// simulated disk, the way the server uses them (merge every batch of a loop turn,
// append the accepted records with one call, answer only when that succeeded, save
// and empty the journal now and then; at start load the state file and replay the
// journal), crashed at every I/O step of random streams.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "FaultFileSystem.h"
#include "FirstLayoutJournal.h"
#include "apb/InfoList.h"
#include "apb/Journal.h"
#include "apb/StateFile.h"

namespace {

using apb::JournalPolicy;
using apb::TAPBInfoItem;
using apb::TAPBInfoList;
using testing_support::FaultFileSystem;
using Crash = FaultFileSystem::Crash;
using Op = FaultFileSystem::Op;

constexpr const char* kDir = "/srv";
constexpr const char* kStatePath = "/srv/Torvane.dat";
constexpr const char* kJournalPath = "/srv/Torvane.jnl";

// Per key the stamp and mark the register must hold.
using Model = std::map<int64_t, std::pair<int32_t, uint8_t>>;

// The merge rule, independent of the register's code: a new key, or a strictly later stamp.
void Apply(Model& model, const TAPBInfoItem& r) {
  const auto it = model.find(r.Key);
  if (it == model.end() || it->second.first < r.Stamp) model[r.Key] = {r.Stamp, r.Mark};
}

Model ModelOf(const TAPBInfoList& reg) {
  Model model;
  reg.ForEach([&model](const TAPBInfoItem& r) { model[r.Key] = {r.Stamp, r.Mark}; });
  return model;
}

std::string Show(const Model& model) {
  std::string text;
  for (const auto& [key, value] : model) {
    text +=
        std::to_string(key) + ":" + std::to_string(value.first) + "/" + std::to_string(value.second) + " ";
  }
  return text;
}

using Batch = std::vector<TAPBInfoItem>;

// The server's use of its durable files, on the simulated disk.
class Server {
 public:
  Server(FaultFileSystem& fs, JournalPolicy policy) : fs_(fs), journal_(kJournalPath, policy, fs) {}

  // Loads the state file, then replays the journal over it.
  bool Start(apb::JournalReplay& report, std::string& error) {
    std::string bytes;
    switch (apb::ReadStateFile(fs_, kStatePath, bytes, error, UINT64_MAX, 0)) {
      case apb::StateReadResult::Loaded:
        for (size_t i = 0; i < bytes.size(); i += apb::kStateRecordBytes) {
          reg_.AddOrUpdate(apb::DecodeStateRecord(reinterpret_cast<const uint8_t*>(bytes.data()) + i), true);
        }
        break;
      case apb::StateReadResult::Missing:
        break;
      default:
        return false;
    }
    return journal_.Open(error) && apb::ReplayJournalInto(journal_, reg_, report, error);
  }

  // One loop turn: every batch merged as the read path merges it, the accepted
  // records of all of them appended with one call. True: the batches may be answered.
  bool Turn(const std::vector<Batch>& batches, std::string& error) {
    std::vector<TAPBInfoItem> accepted;
    for (const Batch& records : batches) {
      TAPBInfoList batch;
      for (const TAPBInfoItem& r : records) batch.AddOrUpdate(r, false);
      reg_.MergeAndPrune(batch, true);
      batch.ForEach([&accepted](const TAPBInfoItem& r) { accepted.push_back(r); });
    }
    return journal_.Append(accepted, error);
  }

  uint64_t JournalBytes() const { return journal_.Size(); }

  // The register to the state file, then the journal emptied once that is durable.
  bool Save(std::string& error) {
    if (reg_.Count() == 0) return true;
    std::string bytes(static_cast<size_t>(reg_.Count()) * apb::kStateRecordBytes, '\0');
    size_t at = 0;
    reg_.ForEach([&](const TAPBInfoItem& r) {
      apb::EncodeStateRecord(r, reinterpret_cast<uint8_t*>(bytes.data()) + at);
      at += apb::kStateRecordBytes;
    });
    apb::StateFileWriter writer(kStatePath, &fs_);
    return writer.Open(error) && writer.Append(bytes, error) && writer.Commit(error) &&
           apb::EmptyAfterSave(journal_, writer, error);
  }

  // A turn whose records did not reach the journal is undone (nothing of it was answered).
  void ResetTo(const Model& model) {
    reg_.Clear();
    for (const auto& [key, value] : model)
      reg_.AddOrUpdate(TAPBInfoItem{key, value.first, value.second, 0, 0}, true);
  }

  TAPBInfoList& Register() { return reg_; }

 private:
  FaultFileSystem& fs_;
  TAPBInfoList reg_;
  apb::Journal journal_;
};

// One step of a stream: a loop turn (with a disk fault at its append, sometimes) or a
// save (with its directory flush failing, sometimes).
struct Step {
  bool save = false;
  std::vector<Batch> batches;
  std::optional<Op> faultAt;
  int faultErr = 0;
  size_t faultPartial = 0;
};

std::vector<Step> RandomStream(uint32_t seed, int steps) {
  std::mt19937 rng(seed);
  auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::vector<Step> stream;
  for (int i = 0; i < steps; ++i) {
    Step step;
    if (pick(0, 7) == 0) {
      step.save = true;
      if (pick(0, 3) == 0) {  // the directory flush after the rename fails: the journal must stay
        step.faultAt = Op::Fsync;
        step.faultErr = EIO;
      }
    } else {
      const int batches = pick(1, 4);
      for (int b = 0; b < batches; ++b) {
        Batch batch;
        const int records = pick(0, 12);
        for (int r = 0; r < records; ++r) {
          // Few keys and stamps that go back and forth: many records are stale.
          batch.push_back(
              TAPBInfoItem{pick(-20, 120), pick(-5, 400), static_cast<uint8_t>(pick(0, 3)), 0, 0});
        }
        step.batches.push_back(batch);
      }
      switch (pick(0, 11)) {
        case 0:
          step.faultAt = Op::Write;
          step.faultErr = ENOSPC;
          break;
        case 1:
          step.faultAt = Op::Write;
          step.faultErr = ENOSPC;
          step.faultPartial = static_cast<size_t>(pick(1, 30));
          break;
        case 2:
          step.faultAt = Op::Fdatasync;
          step.faultErr = EIO;
          break;
        default:
          break;
      }
    }
    stream.push_back(step);
  }
  return stream;
}

struct RunResult {
  Model acked;                    // what was answered: on the disk per the policy
  std::optional<Model> inFlight;  // the turn the crash interrupted, as it would have been
  uint64_t calls = 0;
  int answered = 0;
  int refused = 0;
};

// Runs the stream on `fs` until the disk stops (StopAtCall) or the stream ends.
RunResult RunStream(FaultFileSystem& fs, JournalPolicy policy, const std::vector<Step>& stream) {
  RunResult result;
  Server server(fs, policy);
  apb::JournalReplay report;
  std::string error;
  if (!server.Start(report, error)) return result;  // stopped at once
  for (const Step& step : stream) {
    if (step.save) {
      if (step.faultAt) fs.FailCall(*step.faultAt, 2, step.faultErr);  // the file's flush is the first
      server.Save(error);
      if (fs.Stopped()) break;
      continue;
    }
    if (step.faultAt) fs.FailCall(*step.faultAt, 1, step.faultErr, step.faultPartial);
    Model next = result.acked;
    for (const Batch& batch : step.batches) {
      for (const TAPBInfoItem& r : batch) Apply(next, r);
    }
    const bool ok = server.Turn(step.batches, error);
    if (fs.Stopped()) {
      result.inFlight = next;
      break;
    }
    if (ok) {
      result.acked = next;
      ++result.answered;
    } else {
      server.ResetTo(result.acked);
      ++result.refused;
    }
    EXPECT_EQ(ModelOf(server.Register()), result.acked);
  }
  result.calls = fs.Calls();
  return result;
}

// The register after a restart on what the crash left.
Model Recover(FaultFileSystem& fs, JournalPolicy policy, apb::JournalReplay& report) {
  Server server(fs, policy);
  std::string error;
  EXPECT_TRUE(server.Start(report, error)) << error;
  return ModelOf(server.Register());
}

// Every answered record is in the register with its stamp or a later one.
void ExpectHolds(const Model& recovered, const Model& acked) {
  for (const auto& [key, value] : acked) {
    const auto it = recovered.find(key);
    ASSERT_NE(it, recovered.end()) << "answered key " << key << " lost";
    EXPECT_GE(it->second.first, value.first) << "answered key " << key << " went back";
  }
}

struct CrashKind {
  const char* name;
  JournalPolicy policy;
  Crash crash;
  bool tear;
};

// Thousands of crash points: every I/O step of random streams of turns, answers,
// failed appends and saves, under each crash that the policy promises to survive.
TEST(DurabilityTest, EveryAnsweredRecordSurvivesACrashAtAnyStep) {
  const std::vector<CrashKind> kinds = {
      {"sync, power cut", JournalPolicy::Sync, Crash::PowerCut, false},
      {"sync, power cut tearing the last write", JournalPolicy::Sync, Crash::PowerCut, true},
      {"sync, process crash", JournalPolicy::Sync, Crash::Process, false},
      {"write, process crash", JournalPolicy::Write, Crash::Process, false},
  };
  int crashPoints = 0;
  int answeredTotal = 0;
  int refusedTotal = 0;
  for (const CrashKind& kind : kinds) {
    for (uint32_t seed = 1; seed <= 6; ++seed) {
      SCOPED_TRACE(std::string(kind.name) + ", seed " + std::to_string(seed));
      const std::vector<Step> stream = RandomStream(seed, 60);
      uint64_t calls = 0;
      {
        FaultFileSystem fs;
        fs.MakeDirectory(kDir);
        const RunResult whole = RunStream(fs, kind.policy, stream);
        calls = whole.calls;
        answeredTotal += whole.answered;
        refusedTotal += whole.refused;
      }
      std::mt19937 rng(seed * 7919);
      for (uint64_t stopAt = 1; stopAt <= calls + 1; ++stopAt) {
        FaultFileSystem fs;
        fs.MakeDirectory(kDir);
        fs.StopAtCall(stopAt);
        const RunResult run = RunStream(fs, kind.policy, stream);
        std::optional<size_t> torn;
        if (kind.tear) torn = std::uniform_int_distribution<size_t>(0, 200)(rng);
        fs.CrashNow(kind.crash, torn);
        apb::JournalReplay report;
        const Model recovered = Recover(fs, kind.policy, report);
        ++crashPoints;
        ExpectHolds(recovered, run.acked);
        // Exactly what was answered, or that and the interrupted turn when its entry
        // reached the disk whole (the crash came after its write): never anything else.
        const bool asAnswered = recovered == run.acked;
        const bool withInFlight = run.inFlight && recovered == *run.inFlight;
        EXPECT_TRUE(asAnswered || withInFlight) << "crash before step " << stopAt << "\nrecovered "
                                                << Show(recovered) << "\nanswered  " << Show(run.acked);
        if (kind.crash == Crash::PowerCut && !kind.tear) {
          EXPECT_TRUE(asAnswered) << "crash before step " << stopAt << ": unsynced data came back";
        }
        if (HasFailure()) return;
      }
    }
  }
  RecordProperty("crash_points", crashPoints);
  EXPECT_GT(crashPoints, 3000);
  EXPECT_GT(answeredTotal, 100);
  EXPECT_GT(refusedTotal, 10) << "the streams must also exercise failed appends";
}

// A save and the compaction after it, crashed between any two of their I/O steps:
// the state file is the old or the new one, the journal full or empty, and together
// they hold every answered record.
TEST(DurabilityTest, SaveAndCompactionLoseNothingAtAnyStep) {
  const std::vector<Batch> before = {{{1, 10, 1, 0, 0}, {2, 20, 2, 0, 0}}, {{3, 30, 3, 0, 0}}};
  const std::vector<Batch> after = {{{1, 11, 4, 0, 0}, {4, 40, 4, 0, 0}},
                                    {{-5, 50, 5, 0, 0}, {2, 19, 9, 0, 0}}};
  Model answered;
  for (const auto* batches : {&before, &after}) {
    for (const Batch& b : *batches) {
      for (const auto& r : b) Apply(answered, r);
    }
  }
  // A power cut may tear the write it interrupts: a header slot of the emptying, an
  // entry, the state file.
  struct Kind {
    const char* name;
    Crash crash;
    std::optional<size_t> torn;
  };
  for (const Kind& kind : {Kind{"power cut", Crash::PowerCut, std::nullopt},
                           Kind{"power cut tearing 5 bytes", Crash::PowerCut, 5},
                           Kind{"power cut tearing 21 bytes", Crash::PowerCut, 21},
                           Kind{"process crash", Crash::Process, std::nullopt}}) {
    const Crash crash = kind.crash;
    uint64_t first = 0;
    uint64_t last = 0;
    for (uint64_t stopAt = 0;; ++stopAt) {
      SCOPED_TRACE(std::string(kind.name) + " at step " + std::to_string(stopAt));
      FaultFileSystem fs;
      fs.MakeDirectory(kDir);
      Server server(fs, JournalPolicy::Sync);
      apb::JournalReplay report;
      std::string error;
      ASSERT_TRUE(server.Start(report, error)) << error;
      ASSERT_TRUE(server.Turn(before, error)) << error;
      ASSERT_TRUE(server.Save(error)) << error;  // an older state file
      ASSERT_TRUE(server.Turn(after, error)) << error;
      first = fs.Calls();
      if (stopAt == 0) {  // the steps of the save, counted
        ASSERT_TRUE(server.Save(error)) << error;
        last = fs.Calls();
        EXPECT_EQ(server.JournalBytes(), 0u) << "emptied";
        stopAt = first;
        continue;
      }
      if (stopAt > last + 1) break;
      fs.StopAtCall(stopAt);
      server.Save(error);
      fs.CrashNow(crash, kind.torn);
      const Model recovered = Recover(fs, JournalPolicy::Sync, report);
      EXPECT_EQ(recovered, answered) << Show(recovered);
    }
    EXPECT_GT(last - first, 10u) << "a save and its compaction take more than ten steps";
  }
}

// The first start after an upgrade finds a journal of the first layout: it is
// replayed, a turn is appended to it, the save empties it and lays it out anew, and a
// turn goes into the new layout. A crash between any two I/O steps of all that loses
// nothing answered, and brings back nothing that was not.
TEST(DurabilityTest, UpgradeFromTheFirstLayoutLosesNothingAtAnyStep) {
  const std::vector<TAPBInfoItem> old = {{1, 10, 1, 0, 0}, {2, 20, 2, 0, 0}, {3, 30, 3, 0, 0}};
  const std::vector<Batch> turns[] = {{{{1, 11, 4, 0, 0}, {4, 40, 4, 0, 0}}},
                                      {{{-5, 50, 5, 0, 0}, {2, 21, 9, 0, 0}}}};
  for (const Crash crash : {Crash::PowerCut, Crash::Process}) {
    uint64_t steps = 0;
    for (uint64_t stopAt = 0; stopAt == 0 || stopAt <= steps + 1; ++stopAt) {
      SCOPED_TRACE(std::string(crash == Crash::PowerCut ? "power cut" : "process crash") + " at step " +
                   std::to_string(stopAt));
      FaultFileSystem fs;
      fs.MakeDirectory(kDir);
      fs.SetContents(kJournalPath, apb_test::FirstLayoutJournal({old}));
      if (stopAt > 0) fs.StopAtCall(stopAt);
      Model acked;
      for (const auto& r : old) Apply(acked, r);
      std::optional<Model> inFlight;
      {
        Server server(fs, JournalPolicy::Sync);
        apb::JournalReplay report;
        std::string error;
        bool running = server.Start(report, error);
        for (int i = 0; running && i < 2; ++i) {
          Model next = acked;
          for (const Batch& b : turns[i]) {
            for (const auto& r : b) Apply(next, r);
          }
          if (server.Turn(turns[i], error)) {
            acked = next;
          } else {
            inFlight = next;
            running = false;
          }
          if (running && i == 0) running = server.Save(error) || !fs.Stopped();
        }
        if (stopAt == 0) {
          ASSERT_TRUE(running) << error;
          steps = fs.Calls();
          ASSERT_EQ(ModelOf(server.Register()), acked);
          continue;
        }
      }
      fs.CrashNow(crash);
      apb::JournalReplay report;
      const Model recovered = Recover(fs, JournalPolicy::Sync, report);
      EXPECT_TRUE(recovered == acked || (inFlight && recovered == *inFlight))
          << "recovered " << Show(recovered) << "\nanswered  " << Show(acked);
      if (HasFailure()) return;
    }
    EXPECT_GT(steps, 10u);
  }
}

// A journal replayed over a state file that already holds its records changes
// nothing: a crash after the save and before the journal was emptied is harmless.
TEST(DurabilityTest, ReplayOverAStateFileThatHoldsItsRecordsChangesNothing) {
  FaultFileSystem fs;
  fs.MakeDirectory(kDir);
  Model answered;
  {
    Server server(fs, JournalPolicy::Sync);
    apb::JournalReplay report;
    std::string error;
    ASSERT_TRUE(server.Start(report, error)) << error;
    for (const Step& step : RandomStream(42, 40)) {
      if (step.save) continue;
      ASSERT_TRUE(server.Turn(step.batches, error)) << error;
      for (const Batch& b : step.batches) {
        for (const auto& r : b) Apply(answered, r);
      }
    }
    // The state file alone, as a save does before it empties the journal.
    std::string bytes;
    server.Register().ForEach([&bytes](const TAPBInfoItem& r) {
      uint8_t record[13];
      apb::EncodeStateRecord(r, record);
      bytes.append(reinterpret_cast<const char*>(record), 13);
    });
    apb::StateFileWriter writer(kStatePath, &fs);
    ASSERT_TRUE(writer.Open(error) && writer.Append(bytes, error) && writer.Commit(error)) << error;
  }
  fs.CrashNow(Crash::PowerCut);
  // The state file alone already holds everything ...
  TAPBInfoList reg;
  std::string bytes;
  std::string error;
  ASSERT_EQ(apb::ReadStateFile(fs, kStatePath, bytes, error, UINT64_MAX, 0), apb::StateReadResult::Loaded);
  for (size_t i = 0; i < bytes.size(); i += 13) {
    reg.AddOrUpdate(apb::DecodeStateRecord(reinterpret_cast<const uint8_t*>(bytes.data()) + i), true);
  }
  ASSERT_EQ(ModelOf(reg), answered);
  // ... and the whole journal replayed over it takes none of its records.
  apb::Journal journal(kJournalPath, JournalPolicy::Sync, fs);
  ASSERT_TRUE(journal.Open(error)) << error;
  int taken = 0;
  apb::JournalReplay report;
  ASSERT_TRUE(journal.Replay(
      [&](const std::vector<TAPBInfoItem>& records) {
        TAPBInfoList batch;
        for (const auto& r : records) batch.AddOrUpdate(r, false);
        reg.MergeAndPrune(batch, true);
        taken += batch.Count();
      },
      report, error))
      << error;
  EXPECT_GT(report.records, 100u);
  EXPECT_EQ(taken, 0);
  EXPECT_EQ(ModelOf(reg), answered);
}

// A record of a key seen twice in one turn (two batches) replays to the later one;
// an equal stamp with another mark, arriving later, is not taken, before or after a crash.
TEST(DurabilityTest, ReplayKeepsTheLiveMergeOrder) {
  FaultFileSystem fs;
  fs.MakeDirectory(kDir);
  Model live;
  {
    Server server(fs, JournalPolicy::Sync);
    apb::JournalReplay report;
    std::string error;
    ASSERT_TRUE(server.Start(report, error)) << error;
    ASSERT_TRUE(
        server.Turn({{{7, 5, 1, 0, 0}}, {{7, 6, 2, 0, 0}, {8, 1, 1, 0, 0}}, {{7, 6, 3, 0, 0}}}, error))
        << error;
    ASSERT_TRUE(server.Turn({{{8, 1, 9, 0, 0}, {7, 4, 4, 0, 0}}}, error)) << error;
    live = ModelOf(server.Register());
  }
  EXPECT_EQ(live, (Model{{7, {6, 2}}, {8, {1, 1}}}));
  fs.CrashNow(Crash::PowerCut);
  apb::JournalReplay report;
  EXPECT_EQ(Recover(fs, JournalPolicy::Sync, report), live);
  EXPECT_EQ(report.entries, 1u) << "the second turn accepted nothing and wrote nothing";
  EXPECT_EQ(report.records, 3u);
}

}  // namespace
