#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "LoopbackClient.h"
#include "ProtocolClient.h"
#include "apb/Journal.h"

// The journal as the running service uses it: what was acknowledged survives a kill
// of the process, by policy (APB_JOURNAL), through restarts of a real harness process.
namespace {

using apb::LineList;
using namespace testing_support;

class JournalServiceTest : public ::testing::Test {
 protected:
  TempDir dir;
  // The system picks it at the first bind; a restart listens on it again.
  uint16_t port = 0;
  std::unique_ptr<ChildProcess> server;

  std::string StatePath() const { return dir.File("Torvane.dat"); }
  std::string Log() const { return dir.File("server.log"); }

  // Starts the harness with APB_JOURNAL=policy and waits until it listens.
  void StartServer(const std::string& policy) {
    server = std::make_unique<ChildProcess>();
    ASSERT_TRUE(server->Start(
        APB_HARNESS_PATH, {"--port", std::to_string(port), "--state-dir", dir.Path(), "--period-ms", "10"},
        {"APB_JOURNAL=" + policy}, "", Log()));
    // Each start begins the log anew.
    ASSERT_TRUE(TakeListeningPort(Log(), port)) << "no listener (port " << port << ")";
  }
  void Kill() {
    server->Signal(SIGKILL);
    int status = -1;
    ASSERT_TRUE(server->Wait(10000, status));
    ASSERT_EQ(status, 128 + SIGKILL);
  }
  void Stop() {
    server->Signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(server->Wait(10000, status)) << "no exit after SIGTERM";
    ASSERT_EQ(status, 0);
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "server log:\n" << ReadWholeFile(Log()).substr(0, 20000);
  }
};

// The answer to batch `id`; broadcasts and time messages on the way are skipped.
// False when the connection ends first.
bool AwaitAnswer(ProtocolClient& c, uint32_t id, int& result, int timeoutMs) {
  LineList m;
  while (c.Read(m, timeoutMs)) {
    if (m.size() >= 3 && m[0] == "ANSWER" && m[1] == std::to_string(id)) {
      result = std::stoi(m[2]);
      return true;
    }
  }
  return false;
}

std::map<int64_t, int32_t> StampsOfStateFile(const std::string& path) {
  std::map<int64_t, int32_t> stamps;
  for (const Record& r : RecordsOfState(ReadWholeFile(path))) stamps[r.key] = r.stamp;
  return stamps;
}

// One acknowledged batch, then SIGKILL and a restart: under sync and write the
// restart replays the journal and holds the batch (and saves it at once); under off
// nothing was on the disk and the batch is gone.
TEST_F(JournalServiceTest, AnAcknowledgedBatchSurvivesAKillByPolicy) {
  struct Case {
    const char* policy;
    bool survives;
  };
  const Case cases[] = {{"sync", true}, {"write", true}, {"off", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    const std::vector<Record> batch = {{1000, 5, 1}, {7, 3, 2}, {INT64_MAX, 9, 254}};
    ASSERT_NO_FATAL_FAILURE(StartServer(c.policy));
    {
      ProtocolClient a;
      ASSERT_TRUE(a.Join(port, 10000));
      ASSERT_TRUE(a.Send(BatchMessage(1, batch)));
      int result = -1;
      ASSERT_TRUE(AwaitAnswer(a, 1, result, 10000));
      ASSERT_EQ(result, 0);
    }
    ASSERT_NO_FATAL_FAILURE(Kill());
    ASSERT_NO_FATAL_FAILURE(StartServer(c.policy));
    const std::map<int64_t, int32_t> held = StampsOfStateFile(StatePath());
    for (const Record& r : batch) {
      EXPECT_EQ(held.count(r.key) == 1 && held.at(r.key) == r.stamp, c.survives) << "key " << r.key;
    }
    if (c.survives) {
      EXPECT_EQ(CountInFile(Log(), "journal replayed: 1 entries, 3 records, 0 bytes discarded"), 1u);
      // The same records again are news to nobody: the register holds them.
      ProtocolClient a, b;
      ASSERT_TRUE(a.Join(port, 10000));
      ASSERT_TRUE(b.Join(port, 10000));
      ASSERT_TRUE(a.Send(BatchMessage(2, batch)));
      int result = -1;
      ASSERT_TRUE(AwaitAnswer(a, 2, result, 10000));
      EXPECT_EQ(result, 0);
      EXPECT_TRUE(b.Silent(300)) << "replayed records were passed on as news";
    }
    ASSERT_NO_FATAL_FAILURE(Stop());
    std::remove(StatePath().c_str());
    std::remove(Log().c_str());
  }
}

// Kills at random moments of a stream of batches from several clients, each client
// sending its next batch once the last was answered: after every restart the state
// folder loads whole, and the state file (saved at once after the replay) holds every
// record ever acknowledged with status 0, with its stamp or a later one. Without the
// journal the same stream loses what came after the last save, which shows that the
// test sees a loss when there is one.
TEST_F(JournalServiceTest, RandomKillsLoseNoAcknowledgedRecord) {
  struct Case {
    const char* policy;
    int kills;
    bool losesRecords;
  };
  const Case cases[] = {{"sync", 50, false}, {"write", 15, false}, {"off", 5, true}};
  constexpr int kClients = 3;
  constexpr int64_t kKeys = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    std::mt19937 random(20261214);
    std::map<int64_t, int32_t> acknowledged;  // key -> latest stamp acknowledged with 0
    int32_t stamp = 0;
    uint32_t id = 0;
    size_t acknowledgedBatches = 0;
    size_t lostAtRestarts = 0;  // acknowledged keys missing or older after a restart, summed
    auto checkRestart = [&] {
      const std::string log = ReadWholeFile(Log());
      for (const char* fault : {"not loaded", "partly loaded", "state file ignored", "damaged stretch"}) {
        EXPECT_EQ(log.find(fault), std::string::npos) << "the restart did not load whole: " << fault;
      }
      EXPECT_TRUE(log.find("state file loaded") != std::string::npos ||
                  log.find("no state file") != std::string::npos);
      const std::map<int64_t, int32_t> held = StampsOfStateFile(StatePath());
      for (const auto& [key, s] : acknowledged) {
        const bool kept = held.count(key) == 1 && held.at(key) >= s;
        lostAtRestarts += kept ? 0 : 1;
        if (!c.losesRecords) {
          ASSERT_TRUE(kept) << "acknowledged key " << key << " stamp " << s << " lost";
        }
      }
    };
    for (int kill = 0; kill < c.kills; ++kill) {
      SCOPED_TRACE("kill " + std::to_string(kill));
      ASSERT_NO_FATAL_FAILURE(StartServer(c.policy));
      ASSERT_NO_FATAL_FAILURE(checkRestart());
      // Without the journal, what the file holds is what the next round builds on.
      if (c.losesRecords) acknowledged = StampsOfStateFile(StatePath());
      std::vector<std::unique_ptr<ProtocolClient>> clients;
      for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<ProtocolClient>());
        ASSERT_TRUE(clients.back()->Join(port, 10000));
      }
      const int delayMs = std::uniform_int_distribution<int>(20, 400)(random);
      std::thread killer([this, delayMs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        server->Signal(SIGKILL);
      });
      // Every client has one batch in flight; their answers are awaited in turn.
      std::vector<uint32_t> inFlight(kClients);
      std::vector<std::vector<Record>> sent(kClients);
      auto sendNext = [&](int i) {
        sent[i].clear();
        const int n = std::uniform_int_distribution<int>(1, 8)(random);
        for (int k = 0; k < n; ++k) {
          sent[i].push_back({std::uniform_int_distribution<int64_t>(1, kKeys)(random), ++stamp,
                             static_cast<uint8_t>(random() % 255)});
        }
        inFlight[i] = ++id % 60000 + 1;
        return clients[i]->Send(BatchMessage(inFlight[i], sent[i]));
      };
      bool alive = true;
      for (int i = 0; i < kClients && alive; ++i) alive = sendNext(i);
      while (alive) {
        for (int i = 0; i < kClients && alive; ++i) {
          int result = -1;
          if (!AwaitAnswer(*clients[i], inFlight[i], result, 5000)) {
            alive = false;
            break;
          }
          if (result == 0) {
            ++acknowledgedBatches;
            for (const Record& r : sent[i]) {
              int32_t& s = acknowledged[r.key];
              if (r.stamp > s) s = r.stamp;
            }
          }
          alive = sendNext(i);
        }
      }
      killer.join();
      int status = -1;
      ASSERT_TRUE(server->Wait(10000, status));
      ASSERT_EQ(status, 128 + SIGKILL);
    }
    ASSERT_NO_FATAL_FAILURE(StartServer(c.policy));
    ASSERT_NO_FATAL_FAILURE(checkRestart());
    std::cout << c.policy << ": " << c.kills << " kills, " << acknowledgedBatches << " batches acknowledged, "
              << acknowledged.size() << " keys, " << lostAtRestarts
              << " acknowledged keys lost at restarts\n";
    if (c.losesRecords) {
      EXPECT_GT(lostAtRestarts, 0u) << "without the journal the kills should have cost acknowledged records";
    } else {
      EXPECT_EQ(lostAtRestarts, 0u);
    }
    EXPECT_GT(acknowledgedBatches, static_cast<size_t>(c.kills)) << "the rounds acknowledged too little";
    ASSERT_NO_FATAL_FAILURE(Stop());
    std::remove(StatePath().c_str());
    std::remove(apb::JournalPathBeside(StatePath()).c_str());
    std::remove(Log().c_str());
  }
}

// A value that names no policy stops the start: a typo must not weaken what an
// answer promises.
TEST_F(JournalServiceTest, AnUnknownPolicyRefusesToStart) {
  for (const std::string value : {"fsync", "Sync", "", "always", "of"}) {
    const std::string log = dir.File("refused.log");
    std::remove(log.c_str());
    ChildProcess child;
    ASSERT_TRUE(child.Start(APB_HARNESS_PATH, {"--port", std::to_string(port), "--state-dir", dir.Path()},
                            {"APB_JOURNAL=" + value}, "", log));
    int status = -1;
    ASSERT_TRUE(child.Wait(10000, status)) << value << ": still running";
    EXPECT_EQ(status, 1) << value;
    EXPECT_EQ(CountInFile(log, "APB_JOURNAL=\"" + value + "\" is not one of sync"), 1u) << ReadWholeFile(log);
    EXPECT_EQ(CountInFile(log, "does not start"), 1u) << value;
    EXPECT_EQ(CountInFile(log, "listening on port"), 0u) << value << ": it listens";
  }
}

// A second server on the same state folder finds the journal locked: it does not
// configure (and so does not listen), and says why.
// A journal that another process holds (a second server is kept out earlier, by the
// state folder's lock; this is anything else that locked the file) keeps the server
// from configuring: it would otherwise write records that the holder may overwrite. It
// retries each tick and configures once the lock is gone.
TEST_F(JournalServiceTest, AJournalHeldByAnotherProcessDelaysTheConfigurationUntilReleased) {
  const std::string journal = dir.File("Torvane.jnl");
  const int held = ::open(journal.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  server = std::make_unique<ChildProcess>();
  ASSERT_TRUE(server->Start(APB_HARNESS_PATH,
                            {"--port", std::to_string(port), "--state-dir", dir.Path(), "--period-ms", "10"},
                            {"APB_JOURNAL=sync"}, "", Log()));
  EXPECT_TRUE(WaitForText(Log(), "cannot open the journal", 10000)) << ReadWholeFile(Log());
  EXPECT_EQ(CountInFile(Log(), "listening on port"), 0u) << "the server listens without its journal";
  ::close(held);
  EXPECT_TRUE(WaitForText(Log(), "listening on port", 10000)) << "not configured after the lock went";
  EXPECT_EQ(CountInFile(Log(), "cannot open the journal"), 1u) << "logged once, not per tick";
  ASSERT_NO_FATAL_FAILURE(Stop());
}

}  // namespace
