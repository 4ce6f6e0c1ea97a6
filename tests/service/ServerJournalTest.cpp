#include <gtest/gtest.h>

#include <cerrno>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "FaultFileSystem.h"
#include "ProtocolClient.h"
#include "apb/Journal.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"
#include "service/ApbServer.h"
#include "service/ConfigurationSource.h"

// The service module with its journal on a simulated file system, driven turn by turn
// in this thread: what a failed journal append lets out, and the order of the append,
// its flush and the answer.
namespace {

using apb::LineList;
using testing_support::FaultFileSystem;
using namespace testing_support;

class TurnServer final : public service::TSKD_APB_Server {
 public:
  TurnServer() : TSKD_APB_Server(std::make_unique<service::FixedConfiguration>(0)) {}
  using TSKD_APB_Server::PollTurn;
  using TSKD_APB_Server::SetJournalFileSystem;
  // Waits for a save on the saver thread and takes its end up, as a loop turn would.
  void FinishSave() { FinishRunningSave(); }
  int Records() const { return InfoList ? InfoList->Count() : -1; }
  const apb::TAPBInfoItem* Find(int64_t key) const { return InfoList ? InfoList->FindKey(key) : nullptr; }
  uint16_t Port() { return ServerSocket1.BoundPort(); }
  // The socket events of a turn without its end (the turn's reads stay held).
  void PollOnly(int timeoutMs) { ServerSocket1.Poll(timeoutMs); }
  // Closes the connection of every client the registry holds (from the server's side).
  void CloseAllClients() {
    std::vector<int> handles;
    ClientsList->ForEachClient(
        [&handles](platform::ClientConnection& socket) { handles.push_back(socket.SocketHandle()); });
    for (const int handle : handles) {
      if (platform::ServerClientConnection* c = ServerSocket1.Find(handle)) c->Close();
    }
  }
};

// Notes, at every emptying of the journal (the last step of a save of the state
// file), whether a watched socket had something to read by then. The server runs on
// the test's thread, so nothing it sends later can arrive while this waits.
class SaveWatchFileSystem final : public FaultFileSystem {
 public:
  // An emptying writes the journal's header slots, the second slot first.
  ssize_t PWrite(int fd, const void* data, size_t size, off_t offset) override {
    if (watchFd >= 0 && size == apb::kJournalSlotBytes && offset == off_t{apb::kJournalSlotOffsets[1]}) {
      readableAtEmptying.push_back(WaitReadable(watchFd, 500));
    }
    return FaultFileSystem::PWrite(fd, data, size, offset);
  }
  int watchFd = -1;
  std::vector<bool> readableAtEmptying;
};

class ServerJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("APB_COMPUTER_NAME", "TURNTEST", 1);
    platform::SetLogSink([this](platform::LogLevel, const std::string& line) { log_.push_back(line); });
    fs_.MakeDirectory(platform::DirectoryOf(dir_.Path()));
    fs_.MakeDirectory(dir_.Path());
    server_ = std::make_unique<TurnServer>();
    server_->SetStateDirectory(dir_.Path());
    server_->SetJournalFileSystem(fs_);
    server_->CreateRegisters();
    server_->SupervisionTick();  // configures: the journal opened and replayed
    server_->SupervisionTick();  // listens
    ASSERT_GT(server_->Port(), 0);
  }
  void TearDown() override {
    server_.reset();
    if (HasFailure()) {
      for (const std::string& line : log_) std::cerr << line << "\n";
    }
    platform::SetLogSink(nullptr);
    ::unsetenv("APB_COMPUTER_NAME");
  }
  // Turns until the server has read all that `c` sent, then a tick (whose client
  // pass sends the queues).
  void Turns(ProtocolClient& c) {
    for (int i = 0; i < 50 && !WaitServerRead(c.Connection().Fd(), server_->Port(), 0); ++i)
      server_->PollTurn(20);
    server_->PollTurn(0);
    server_->SupervisionTick();
  }
  void Join(ProtocolClient& c) {
    ASSERT_TRUE(c.Connect(server_->Port()));
    for (int i = 0; i < 5; ++i) server_->PollTurn(20);
    LineList m;
    ASSERT_TRUE(c.Read(m, 2000));
    ASSERT_EQ(m.front(), "TIMESET");
  }
  size_t Said(const std::string& text) const {
    size_t n = 0;
    for (const std::string& line : log_) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  std::string Journal() const { return platform::WithTrailingSeparator(dir_.Path()) + "Torvane.jnl"; }
  // The bytes of the journal's live entries, as a reader beside the server finds them.
  uint64_t JournalEntryBytes() {
    apb::Journal reader(Journal(), apb::JournalPolicy::Sync, fs_);
    std::string error;
    EXPECT_TRUE(reader.OpenForReading(error)) << error;
    return reader.Size();
  }

  TempDir dir_;
  SaveWatchFileSystem fs_;
  std::unique_ptr<TurnServer> server_;
  std::vector<std::string> log_;
};

// A failed append (a full disk, an I/O error, a failed flush) lets no answer and no
// record out, and takes the turn's merges back; the controller's resend of the same
// batch is then taken as news, stored, answered 0 and passed on. One line for the
// failure and one for its end, however many turns fail.
TEST_F(ServerJournalTest, AFailedAppendAnswersNothingAndTheResendIsStored) {
  struct Case {
    const char* what;
    FaultFileSystem::Op op;
    int err;
    size_t partialBytes;
  };
  const Case cases[] = {
      {"disk full", FaultFileSystem::Op::Write, ENOSPC, 0},
      {"disk full in the middle of the entry", FaultFileSystem::Op::Write, ENOSPC, 20},
      {"flush fails", FaultFileSystem::Op::Fdatasync, EIO, 0},
      {"out of memory", FaultFileSystem::Op::Write, FaultFileSystem::kOutOfMemory, 0},
  };
  ProtocolClient a, b;
  ASSERT_NO_FATAL_FAILURE(Join(a));
  ASSERT_NO_FATAL_FAILURE(Join(b));
  uint32_t id = 0;
  int64_t key = 100;
  size_t journalBytes = 0;  // one entry header and its records per stored turn
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A held key with an older stamp, stored and passed on first.
    const std::vector<Record> held = {{key, 1, 1}};
    ASSERT_TRUE(a.Send(BatchMessage(++id, held)));
    Turns(a);
    LineList m;
    ASSERT_TRUE(a.Read(m, 2000));
    ASSERT_EQ(m, (LineList{"ANSWER", std::to_string(id), "0", m[3], "END"}));
    ASSERT_TRUE(b.ReadBatch(m, 2000, 0));
    Turns(b);
    journalBytes += apb::kJournalEntryHeaderBytes + 13;

    const std::vector<Record> batch = {{key, 2, 2}, {key + 1, 1, 1}};
    const int recordsBefore = server_->Records();
    fs_.FailCall(c.op, 1, c.err, c.partialBytes);
    for (int attempt = 0; attempt < 2; ++attempt) {  // two failed turns: one line for both
      if (attempt == 1) fs_.FailCall(c.op, 1, c.err, c.partialBytes);
      ASSERT_TRUE(a.Send(BatchMessage(id + 1, batch)));
      Turns(a);
      EXPECT_TRUE(a.Silent(100)) << "an answer left for records that are not on the disk";
      EXPECT_TRUE(b.Silent(0)) << "records not on the disk were passed on";
      EXPECT_EQ(server_->Records(), recordsBefore) << "the failed turn's merges stayed";
      ASSERT_NE(server_->Find(key), nullptr);
      EXPECT_EQ(server_->Find(key)->Stamp, 1);
    }
    EXPECT_EQ(JournalEntryBytes(), journalBytes) << "something half written stayed in the journal";
    fs_.ClearTrace();
    // The resend of the same batch: news again, stored, answered and passed on.
    ASSERT_TRUE(a.Send(BatchMessage(++id, batch)));
    Turns(a);
    ASSERT_TRUE(a.Read(m, 2000));
    EXPECT_EQ(m, (LineList{"ANSWER", std::to_string(id), "0", m[3], "END"}));
    ASSERT_TRUE(b.ReadBatch(m, 2000, 0));
    EXPECT_EQ(RecordsOf(m).size(), 2u);
    Turns(b);
    journalBytes += apb::kJournalEntryHeaderBytes + 2 * 13;
    // The entry was written and flushed before the answer left (the answer came only
    // after the turn, and a failed flush lets none out: above).
    const std::vector<std::string> expectedTrace = {"write " + Journal(), "fdatasync " + Journal()};
    EXPECT_EQ(fs_.Trace(), expectedTrace);
    EXPECT_EQ(server_->Find(key)->Stamp, 2);
    key += 10;
    ++id;
  }
  EXPECT_EQ(Said("journal append failed"), std::size(cases));
  EXPECT_EQ(Said("journal appends work again after 2 failed turn(s)"), std::size(cases));
}

// A connection that ends before the end of the turn that read its batch gets no
// answer, and the connection that is given its handle meanwhile gets none either; the
// records are still stored and passed on.
TEST_F(ServerJournalTest, AConnectionGoneBeforeTheEndOfTheTurnIsNotAnswered) {
  ProtocolClient a;
  ASSERT_NO_FATAL_FAILURE(Join(a));
  ASSERT_TRUE(a.Send(BatchMessage(7, {{500, 1, 1}})));
  for (int i = 0; i < 50 && !WaitServerRead(a.Connection().Fd(), server_->Port(), 0); ++i)
    server_->PollOnly(20);
  server_->CloseAllClients();
  ProtocolClient c;  // accepted after a's descriptor is closed: usually given its number
  ASSERT_TRUE(c.Connect(server_->Port()));
  for (int i = 0; i < 5; ++i) server_->PollOnly(20);
  server_->PollTurn(0);
  LineList m;
  ASSERT_TRUE(c.Read(m, 2000));
  EXPECT_EQ(m.front(), "TIMESET");
  EXPECT_TRUE(c.Silent(200)) << "the new connection was given another's answer";
  ASSERT_NE(server_->Find(500), nullptr);
  EXPECT_EQ(JournalEntryBytes(), apb::kJournalEntryHeaderBytes + 13u);
  // And the records went to the client that is there now.
  server_->SupervisionTick();
  ASSERT_TRUE(c.ReadBatch(m, 2000, 0));
  EXPECT_EQ(RecordsOf(m), (std::vector<Record>{{500, 1, 1}}));
}

// Every save of the state file empties the journal once the file is on the disk: the
// 101st batch's save and the stop's; until then the journal holds every batch's
// records.
TEST_F(ServerJournalTest, EverySaveOfTheStateFileEmptiesTheJournal) {
  ProtocolClient a;
  ASSERT_NO_FATAL_FAILURE(Join(a));
  auto report = [&](uint32_t id) {
    ASSERT_TRUE(a.Send(BatchMessage(id, {{static_cast<int64_t>(id), 1, 1}})));
    Turns(a);
    LineList m;
    ASSERT_TRUE(a.Read(m, 2000));
    ASSERT_EQ(m[0], "ANSWER");
  };
  for (uint32_t id = 1; id <= 100; ++id) ASSERT_NO_FATAL_FAILURE(report(id));
  EXPECT_EQ(JournalEntryBytes(), 100u * (apb::kJournalEntryHeaderBytes + 13));
  EXPECT_FALSE(FileExists(dir_.File("Torvane.dat")));
  ASSERT_NO_FATAL_FAILURE(report(101));  // the 101st batch saves (on the saver thread)
  server_->FinishSave();
  EXPECT_EQ(JournalEntryBytes(), 0u);
  EXPECT_EQ(RecordsOfState(ReadWholeFile(dir_.File("Torvane.dat"))).size(), 101u);
  ASSERT_NO_FATAL_FAILURE(report(102));
  EXPECT_EQ(JournalEntryBytes(), apb::kJournalEntryHeaderBytes + 13u);
  server_->ReleaseRegisters();  // the stop's save
  EXPECT_EQ(JournalEntryBytes(), 0u);
  EXPECT_EQ(RecordsOfState(ReadWholeFile(dir_.File("Torvane.dat"))).size(), 102u);
}

// In immediate mode the batch whose merge makes the save due (the 101st) reaches the
// other clients before the save blocks the loop for its flushes, not after them.
TEST_F(ServerJournalTest, ImmediateModeSendsTheBatchThatMakesASaveDueBeforeTheSave) {
  server_->SetDispatchMode(service::DispatchMode::Immediate);
  ProtocolClient a, b;
  ASSERT_NO_FATAL_FAILURE(Join(a));
  ASSERT_NO_FATAL_FAILURE(Join(b));
  LineList m;
  for (uint32_t id = 1; id <= 101; ++id) {
    if (id == 101) fs_.watchFd = b.Connection().Fd();
    ASSERT_TRUE(a.Send(BatchMessage(id, {{static_cast<int64_t>(id), 1, 1}})));
    Turns(a);
    ASSERT_TRUE(a.Read(m, 2000));
    ASSERT_EQ(m[0], "ANSWER");
    ASSERT_TRUE(b.ReadBatch(m, 2000, 0));
    ASSERT_EQ(RecordsOf(m), (std::vector<Record>{{static_cast<int64_t>(id), 1, 1}}));
    Turns(b);
  }
  server_->FinishSave();
  EXPECT_EQ(JournalEntryBytes(), 0u);  // the 101st batch saved
  ASSERT_EQ(fs_.readableAtEmptying.size(), 1u);
  EXPECT_TRUE(fs_.readableAtEmptying[0]) << "the other client got the batch only after the save";
}

}  // namespace
