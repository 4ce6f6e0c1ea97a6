#include "service/BackgroundSave.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "FaultFileSystem.h"
#include "ProtocolClient.h"
#include "apb/InfoList.h"
#include "apb/Journal.h"
#include "apb/StateFile.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"
#include "service/ApbServer.h"
#include "service/ConfigurationSource.h"

// The state file's save on the saver thread: what a crash at any step of it, and of
// the journal's emptying up to its mark, leaves while appends go on; and the server's
// way with saves that come due while one runs and with a stop during one.
namespace {

using apb::TAPBInfoItem;
using apb::TAPBInfoList;
using testing_support::FaultFileSystem;
using namespace testing_support;
using Crash = FaultFileSystem::Crash;

constexpr const char* kDir = "/srv";
constexpr const char* kStatePath = "/srv/Torvane.dat";
constexpr const char* kJournalPath = "/srv/Torvane.jnl";

using Model = std::map<int64_t, std::pair<int32_t, uint8_t>>;  // key: stamp, mark

Model ModelOf(const TAPBInfoList& reg) {
  Model model;
  reg.ForEach([&model](const TAPBInfoItem& r) { model[r.Key] = {r.Stamp, r.Mark}; });
  return model;
}

// Batch b: three records, some of keys seen before with a later stamp.
std::vector<TAPBInfoItem> BatchNumber(int b) {
  std::vector<TAPBInfoItem> records;
  for (int j = 0; j < 3; ++j) {
    records.push_back(
        TAPBInfoItem{static_cast<int64_t>((b * 7 + j) % 19) - 9, b * 10 + j, static_cast<uint8_t>(b), 0, 0});
  }
  return records;
}

// The worker's side, as the server does it: merge, append, answer only when the
// append held; a failed append takes the merge back.
struct Worker {
  explicit Worker(FaultFileSystem& disk) : fs(disk) {}
  FaultFileSystem& fs;
  TAPBInfoList reg;
  apb::Journal journal{kJournalPath, apb::JournalPolicy::Sync, fs};
  Model answered;

  void Turn(int b) {
    TAPBInfoList batch;
    for (const TAPBInfoItem& r : BatchNumber(b)) batch.AddOrUpdate(r, false);
    const Model before = ModelOf(reg);
    reg.MergeAndPrune(batch, true);
    std::vector<TAPBInfoItem> accepted;
    batch.ForEach([&accepted](const TAPBInfoItem& r) { accepted.push_back(r); });
    std::string error;
    if (journal.Append(accepted, error)) {
      answered = ModelOf(reg);
      return;
    }
    reg.Clear();
    for (const auto& [key, value] : before)
      reg.AddOrUpdate(TAPBInfoItem{key, value.first, value.second, 0, 0}, true);
  }
};

// What a restart finds: the state file loaded, the journal replayed over it.
Model Recover(FaultFileSystem& fs) {
  TAPBInfoList reg;
  std::string bytes;
  std::string error;
  const apb::StateReadResult read = apb::ReadStateFile(fs, kStatePath, bytes, error, UINT64_MAX, 0);
  EXPECT_TRUE(read == apb::StateReadResult::Loaded || read == apb::StateReadResult::Missing) << error;
  for (size_t i = 0; read == apb::StateReadResult::Loaded && i < bytes.size(); i += apb::kStateRecordBytes) {
    reg.AddOrUpdate(apb::DecodeStateRecord(reinterpret_cast<const uint8_t*>(bytes.data()) + i), true);
  }
  apb::Journal journal(kJournalPath, apb::JournalPolicy::Sync, fs);
  apb::JournalReplay report;
  EXPECT_TRUE(journal.Open(error)) << error;
  EXPECT_TRUE(apb::ReplayJournalInto(journal, reg, report, error)) << error;
  return ModelOf(reg);
}

// A crash at every I/O step from the snapshot on: the save's steps on the saver
// thread, the journal's appends that go on meanwhile, the emptying up to the mark and
// the appends after it. Whatever step the crash hits, the restart holds everything
// that was answered: a save never drops from the journal what came after its snapshot, and
// an emptying never runs before the file is on the disk.
TEST(BackgroundSaveCrashTest, ACrashAtAnyStepOfASaveAndItsEmptyingLosesNothingAnswered) {
  for (const Crash crash : {Crash::PowerCut, Crash::Process}) {
    uint64_t steps = 0;  // from the snapshot to the end, counted by a run without a crash
    for (uint64_t stop = 0; stop == 0 || stop <= steps + 2; ++stop) {
      SCOPED_TRACE((crash == Crash::PowerCut ? "power cut at step " : "process crash at step ") +
                   std::to_string(stop));
      FaultFileSystem fs;
      fs.MakeDirectory(kDir);
      Worker w(fs);
      std::string error;
      ASSERT_TRUE(w.journal.Open(error)) << error;
      apb::JournalReplay report;
      ASSERT_TRUE(apb::ReplayJournalInto(w.journal, w.reg, report, error)) << error;
      int b = 0;
      for (; b < 4; ++b) w.Turn(b);
      const uint64_t base = fs.Calls();
      if (stop > 0) fs.StopAtCall(base + stop);

      service::BackgroundSave save;
      save.Snapshot(w.reg);
      const uint64_t mark = w.journal.Mark();
      save.Start(kStatePath, mark, std::chrono::steady_clock::now(), &fs);
      for (; b < 10; ++b) w.Turn(b);  // while the saver thread writes
      const std::optional<service::SaveOutcome> outcome = save.Wait();
      ASSERT_TRUE(outcome.has_value());
      if (outcome->durable) w.journal.EmptyUpTo(mark, error);
      for (; b < 12; ++b) w.Turn(b);
      if (stop == 0) {
        ASSERT_TRUE(outcome->durable) << outcome->error;
        EXPECT_EQ(ModelOf(w.reg), w.answered);
        steps = fs.Calls() - base;
        ASSERT_GT(steps, 20u) << "a save, eight appends and an emptying";
      }
      fs.CrashNow(crash);
      const Model recovered = Recover(fs);
      // An append cut short by the crash may come back too; nothing answered is lost.
      for (const auto& [key, value] : w.answered) {
        const auto it = recovered.find(key);
        ASSERT_NE(it, recovered.end()) << "answered key " << key << " lost";
        EXPECT_GE(it->second.first, value.first) << "answered key " << key << " went back";
      }
    }
  }
}

// The file a background save writes is, byte for byte, the register as it stood at
// the snapshot, encoded record by record in register order, whatever the register's
// chunks look like (one record, a full chunk, chunks left part-empty by removals,
// extreme values) and however it changes after the snapshot (a later stamp, a new key,
// everything cleared while the saver writes). One BackgroundSave writes every case in
// turn, so each save replaces the last one's snapshot, larger and smaller.
TEST(BackgroundSaveFileTest, TheFileIsTheRegisterAtTheSnapshotEncodedInOrder) {
  struct Case {
    const char* name;
    std::vector<TAPBInfoItem> records;
    int keepEvery;  // all but every n-th record (in register order) removed after filling; 0: none
  };
  const auto spread = [](int n, int64_t step, int64_t offset) {
    std::vector<TAPBInfoItem> records;
    for (int i = 0; i < n; ++i) {
      const int64_t key = (i * step + offset) % 1000003 - 500000;
      records.push_back(TAPBInfoItem{key, i * 3 - 7000, static_cast<uint8_t>(i % 251), 0, 0});
    }
    return records;
  };
  const std::vector<Case> cases = {
      {"many chunks, inserted out of order", spread(5000, 7919, 13), 0},
      {"one record", {{42, 7, 2, 0, 0}}, 0},
      {"exactly one full chunk, in order", spread(256, 1, 0), 0},
      {"extreme keys, stamps and marks",
       {{INT64_MIN, INT32_MIN, 255, 0, 0},
        {INT64_MAX, INT32_MAX, 0, 0, 0},
        {-1, -1, 1, 0, 0},
        {0, 0, 254, 0, 0}},
       0},
      {"chunks thinned by removals", spread(9000, 104729, 5), 3},
      {"larger than any before", spread(12000, 15485863, 1), 0},
  };
  FaultFileSystem fs;
  fs.MakeDirectory(kDir);
  service::BackgroundSave save;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TAPBInfoList reg;
    for (const TAPBInfoItem& r : c.records) reg.AddOrUpdate(r, false);
    if (c.keepEvery > 0) {
      // Removal goes through the send bookkeeping: each record sent under a batch id of
      // its own (the first unsent one each time), then all but every n-th acknowledged.
      std::vector<uint32_t> ids;
      for (int i = 0; i < reg.Count(); ++i) {
        TAPBInfoList sent;
        uint32_t id = 0;
        ASSERT_TRUE(reg.SelectUnsent(1, id, sent, false));
        ids.push_back(id);
      }
      for (size_t i = 0; i < ids.size(); ++i) {
        if (i % static_cast<size_t>(c.keepEvery) != 0)
          reg.RemoveAcknowledged(static_cast<uint16_t>(ids[i]), false);
      }
      const size_t keep = static_cast<size_t>(c.keepEvery);
      ASSERT_EQ(reg.Count(), static_cast<int>((c.records.size() + keep - 1) / keep));
    }
    std::string expected(static_cast<size_t>(reg.Count()) * apb::kStateRecordBytes, '\0');
    auto* out = reinterpret_cast<uint8_t*>(expected.data());
    reg.ForEach([&out](const TAPBInfoItem& r) {
      apb::EncodeStateRecord(r, out);
      out += apb::kStateRecordBytes;
    });
    ASSERT_EQ(save.Snapshot(reg), static_cast<size_t>(reg.Count()));
    // Changes after the snapshot (a later stamp, a new key) are not in this save.
    reg.AddOrUpdate(TAPBInfoItem{reg.Item(0).Key, INT32_MAX, 9, 0, 0}, false);
    reg.AddOrUpdate(TAPBInfoItem{123456789, 1, 1, 0, 0}, false);
    save.Start(kStatePath, 0, std::chrono::steady_clock::now(), &fs);
    reg.Clear();  // while the saver thread writes
    const std::optional<service::SaveOutcome> outcome = save.Wait();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->durable) << outcome->error;
    EXPECT_EQ(outcome->records, expected.size() / apb::kStateRecordBytes);
    const std::string written = fs.Contents(kStatePath);
    ASSERT_EQ(written.size(), expected.size());
    EXPECT_TRUE(written == expected) << "the file differs from the register's encoding";
  }
}

// The state file's system, whose saves from any thread but the test's wait at the
// temporary file's open until the test lets them through (all, or a number of them).
class GatedFileSystem final : public FaultFileSystem {
 public:
  int Open(const char* path, int flags, mode_t mode) override {
    if (std::this_thread::get_id() != owner_ && std::string(path).ends_with(".tmp")) {
      std::unique_lock<std::mutex> lock(m_);
      ++waiting_;
      ++arrived_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_ || permits_ > 0; });
      if (!open_) --permits_;
      --waiting_;
      ++passed_;
    }
    return FaultFileSystem::Open(path, flags, mode);
  }
  void SetOpen(bool open) {
    std::lock_guard<std::mutex> lock(m_);
    open_ = open;
    changed_.notify_all();
  }
  void LetThrough(int saves) {
    std::lock_guard<std::mutex> lock(m_);
    permits_ += saves;
    changed_.notify_all();
  }
  // Waits (at most 5 s) until a save waits at the gate.
  bool WaitForSaveAtGate() {
    std::unique_lock<std::mutex> lock(m_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [this] { return waiting_ > 0; });
  }
  int Passed() {
    std::lock_guard<std::mutex> lock(m_);
    return passed_;
  }
  int Arrived() {
    std::lock_guard<std::mutex> lock(m_);
    return arrived_;
  }
  // Renames over the state file: saves that put a new file in place.
  int Replacements() const {
    int n = 0;
    for (const std::string& step : Trace())
      n += step.starts_with("rename ") && step.ends_with("Torvane.dat") ? 1 : 0;
    return n;
  }

 private:
  const std::thread::id owner_ = std::this_thread::get_id();
  std::mutex m_;
  std::condition_variable changed_;
  bool open_ = true;
  int permits_ = 0;
  int waiting_ = 0;
  int arrived_ = 0;
  int passed_ = 0;
};

class SaveServer final : public service::TSKD_APB_Server {
 public:
  SaveServer() : TSKD_APB_Server(std::make_unique<service::FixedConfiguration>(0)) {}
  using TSKD_APB_Server::PollTurn;
  using TSKD_APB_Server::SetJournalFileSystem;
  uint16_t Port() { return ServerSocket1.BoundPort(); }
};

class ServerBackgroundSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("APB_COMPUTER_NAME", "SAVETEST", 1);
    platform::SetLogSink([this](platform::LogLevel, const std::string& line) {
      std::lock_guard<std::mutex> lock(logMutex_);
      log_.push_back(line);
    });
    fs_.MakeDirectory(platform::DirectoryOf(dir_.Path()));
    fs_.MakeDirectory(dir_.Path());
    apb::SetStateFileSystem(&fs_);
    server_ = std::make_unique<SaveServer>();
    server_->SetStateDirectory(dir_.Path());
    server_->SetJournalFileSystem(fs_);
    server_->CreateRegisters();
    server_->SupervisionTick();  // configures
    server_->SupervisionTick();  // listens
    ASSERT_GT(server_->Port(), 0);
    ASSERT_TRUE(a_.Connect(server_->Port()));
    for (int i = 0; i < 5; ++i) server_->PollTurn(20);
    apb::LineList m;
    ASSERT_TRUE(a_.Read(m, 2000));
    ASSERT_EQ(m.front(), "TIMESET");
  }
  void TearDown() override {
    fs_.SetOpen(true);
    server_.reset();
    apb::SetStateFileSystem(nullptr);
    if (HasFailure()) {
      for (const std::string& line : log_) std::cerr << line << "\n";
    }
    platform::SetLogSink(nullptr);
    ::unsetenv("APB_COMPUTER_NAME");
  }
  // `n` batches of one new key each in one write, taken up by the server and answered.
  void Report(int n) {
    std::string bytes;
    for (int i = 0; i < n; ++i, ++next_) bytes += BatchMessage(next_, {{static_cast<int64_t>(next_), 1, 1}});
    ASSERT_TRUE(a_.Send(bytes));
    for (int i = 0; i < 100 && !WaitServerRead(a_.Connection().Fd(), server_->Port(), 0); ++i)
      server_->PollTurn(20);
    server_->PollTurn(0);
    apb::LineList m;
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(a_.Read(m, 2000)) << "answer " << i;
      ASSERT_EQ(m[0], "ANSWER");
    }
  }
  std::string Status() { return server_->ControlReply("status"); }
  // Loop turns until no save runs (at most 5 s).
  void TurnsUntilNoSaveRuns() {
    for (int i = 0; i < 250 && Status().find("save in progress") != std::string::npos; ++i)
      server_->PollTurn(20);
    ASSERT_EQ(Status().find("save in progress"), std::string::npos);
  }
  // The paths as the server spells them (its separator, not the test's "/").
  std::string InState(const std::string& name) const {
    return platform::WithTrailingSeparator(dir_.Path()) + name;
  }
  uint64_t JournalEntryBytes() {
    EXPECT_TRUE(fs_.Exists(InState("Torvane.jnl")));
    apb::Journal reader(InState("Torvane.jnl"), apb::JournalPolicy::Sync, fs_);
    std::string error;
    EXPECT_TRUE(reader.OpenForReading(error)) << error;
    return reader.Size();
  }
  size_t StateRecords() { return RecordsOfState(fs_.Contents(InState("Torvane.dat"))).size(); }
  // The keys of the journal's live entries, as a reader beside the server finds them.
  std::vector<int64_t> JournalKeys() {
    apb::Journal reader(InState("Torvane.jnl"), apb::JournalPolicy::Sync, fs_);
    std::string error;
    EXPECT_TRUE(reader.OpenForReading(error)) << error;
    std::vector<int64_t> keys;
    apb::JournalReplay report;
    EXPECT_TRUE(reader.Replay(
        [&keys](const std::vector<TAPBInfoItem>& records) {
          for (const TAPBInfoItem& r : records) keys.push_back(r.Key);
        },
        report, error))
        << error;
    return keys;
  }

  TempDir dir_;
  GatedFileSystem fs_;
  std::unique_ptr<SaveServer> server_;
  ProtocolClient a_;
  uint32_t next_ = 1;
  std::mutex logMutex_;
  std::vector<std::string> log_;
};

// The 101st batch's save runs on the saver thread: the loop answers while it waits at
// the gate and the status says so. The saves that come due meanwhile (the 202nd and
// the 303rd batch) bring exactly one more, with everything merged by then; the
// journal keeps what came after each snapshot and is empty after the last.
TEST_F(ServerBackgroundSaveTest, SavesDueWhileOneRunsAreFollowedByExactlyOneMore) {
  fs_.SetOpen(false);
  ASSERT_NO_FATAL_FAILURE(Report(101));
  ASSERT_TRUE(fs_.WaitForSaveAtGate());
  EXPECT_NE(Status().find("save in progress"), std::string::npos) << Status();
  ASSERT_NO_FATAL_FAILURE(Report(250));  // answered while the save waits; two more saves due
  // The first save ends; the one more starts at the next loop turn and waits.
  fs_.LetThrough(1);
  for (int i = 0; i < 250 && fs_.Arrived() < 2; ++i) server_->PollTurn(20);
  ASSERT_EQ(fs_.Arrived(), 2);
  EXPECT_NE(Status().find("101 records, on the disk"), std::string::npos) << Status();
  EXPECT_EQ(StateRecords(), 101u);
  // The emptying up to the first snapshot's mark kept what came after it.
  std::vector<int64_t> expected;
  for (int64_t key = 102; key <= 351; ++key) expected.push_back(key);
  EXPECT_EQ(JournalKeys(), expected);
  fs_.SetOpen(true);
  ASSERT_NO_FATAL_FAILURE(TurnsUntilNoSaveRuns());
  for (int i = 0; i < 10; ++i) server_->PollTurn(20);
  EXPECT_EQ(fs_.Arrived(), 2) << "more than one save after the one that ran";
  EXPECT_EQ(fs_.Replacements(), 2);
  EXPECT_EQ(StateRecords(), 351u);
  EXPECT_EQ(JournalEntryBytes(), 0u);
  EXPECT_NE(Status().find("351 records, on the disk"), std::string::npos) << Status();
}

// A stop while a save waits: the stop's save comes only once that one is done (a
// save beside it would lose the temporary file's lock and fail), then saves what came
// after its snapshot and empties the journal.
TEST_F(ServerBackgroundSaveTest, TheStopWaitsForTheRunningSaveThenSavesAndEmptiesTheJournal) {
  fs_.SetOpen(false);
  ASSERT_NO_FATAL_FAILURE(Report(105));
  ASSERT_TRUE(fs_.WaitForSaveAtGate());
  std::atomic<bool> released{false};
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    released = true;
    fs_.SetOpen(true);
  });
  server_->ReleaseRegisters();
  const bool waited = released;
  opener.join();
  EXPECT_TRUE(waited) << "the stop did not wait for the running save";
  EXPECT_EQ(fs_.Passed(), 1);
  EXPECT_EQ(fs_.Replacements(), 2) << "the background save and the stop's";
  EXPECT_EQ(StateRecords(), 105u);
  EXPECT_EQ(JournalEntryBytes(), 0u);
}

// "save" answers once its save is done, with what it did.
TEST_F(ServerBackgroundSaveTest, SaveOnRequestAnswersWhenItsSaveIsDone) {
  ASSERT_NO_FATAL_FAILURE(Report(3));
  const std::string reply = server_->ControlReply("save");
  EXPECT_EQ(reply.rfind("saved: 3 records", 0), 0u) << reply;
  EXPECT_EQ(fs_.Replacements(), 1);
  EXPECT_EQ(StateRecords(), 3u);
  EXPECT_EQ(JournalEntryBytes(), 0u);
  EXPECT_EQ(Status().find("save in progress"), std::string::npos);
}

}  // namespace
