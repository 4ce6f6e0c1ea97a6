// The exchange connection end to end: the master module logs in to a demo
// installation database on the test server, and the test acts as a second subscriber
// through the exchange's stored procedures.
#include "exchange/VTRConnection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "DemoExchange.h"
#include "LockProbe.h"
#include "MasterFixture.h"
#include "database/IBDB.h"
#include "dbapi/DatabaseLock.h"
#include "dbapi/IbxBlob.h"
#include "dbapi/IbxError.h"
#include "dbapi/IbxStatement.h"
#include "exchange/VTREvents.h"
#include "platform/ThreadMessages.h"

namespace exchange {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

const std::string kOwnAddress = std::string("80:0:") + dbtest::kComputer;
constexpr char kPeer[] = "80:1:PEER";
constexpr char kLogin[] = "SYSTEM";
constexpr char kPassword[] = "secret-1";  // as the programs send it: lower-cased

// The second subscriber: its own connection to the demo database.
class Peer {
 public:
  Peer(const dbtest::FbTarget& target, const std::string& name) { dbtest::ConnectTo(db_, target, name); }

  int32_t Register(const std::string& address) { return dbtest::RegisterSubscriber(db_, address); }

  int32_t Post(const std::string& receiver, const Bytes& frame) {
    return dbtest::PostFrame(db_, kLogin, kPassword, receiver,
                             std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
  }

  // The frames waiting for `address`, taken away.
  Bytes Accept(const std::string& address, size_t maxBytes = 8u << 20) {
    const dbtest::AcceptedFrames accepted = dbtest::AcceptFrames(db_, kLogin, kPassword, address, maxBytes);
    if (!accepted.row || accepted.value <= 0) return {};
    return Bytes(accepted.data.begin(), accepted.data.end());
  }

 private:
  database::IbxDatabase db_;
};

class ExchangeEndToEnd : public dbtest::MasterFixture {
 protected:
  void SetUp() override {
    MasterFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    PendingEvents = 0;
    MakeDatabase();
  }

  // Logs the module in; afterwards it listens for its event.
  void LogIn(database::TdmMaster& module) {
    bool connected = false, fatal = false;
    ASSERT_TRUE(module.Login("system", "SECRET-1", connected, fatal)) << ::testing::PrintToString(LogLines());
    ASSERT_NE(module.Connection(), nullptr);
    ASSERT_NE(module.Connection()->Exchange(), nullptr);
  }

  // Runs this thread's message loop (the main thread's in the program) until `done`.
  static bool PumpUntil(const std::function<bool()>& done, Clock::duration wait = std::chrono::seconds(20)) {
    const auto deadline = Clock::now() + wait;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      platform::ThreadMessage m;
      if (platform::CurrentThreadQueue().Get(m, 20) && !database::DispatchAppMessage(m)) DispatchSweepTick(m);
    }
    return true;
  }

  std::unique_ptr<Peer> MakePeer() { return std::make_unique<Peer>(target_, name_); }
};

TEST_F(ExchangeEndToEnd, PingOfAPeerGoesBackToItUnchanged) {
  database::TdmMaster module;
  LogIn(module);
  auto peer = MakePeer();
  ASSERT_GE(peer->Register(kPeer), 0);
  const Bytes ping = MakeFrame(kPeer, kOwnAddress, "PING", "are you there", {1, 2, 3, 4, 5});
  ASSERT_GT(peer->Post(kOwnAddress, ping), 0);

  Bytes returned;
  ASSERT_TRUE(PumpUntil([&] {
    if (returned.empty()) returned = peer->Accept(kPeer);
    return !returned.empty();
  })) << "the ping never came back";
  EXPECT_EQ(returned, ping);
  EXPECT_EQ(module.Connection()->Exchange()->Abonents().Count(), 0u) << "a ping creates no subscriber";
}

TEST_F(ExchangeEndToEnd, FrameOfAPeerIsFiledUnderItAndItsSession) {
  database::TdmMaster module;
  LogIn(module);
  auto peer = MakePeer();
  const Bytes first = MakeFrame(kPeer, kOwnAddress, "S1", "one");
  const Bytes second = MakeFrame(kPeer, kOwnAddress, "S1", "two");
  ASSERT_GT(peer->Post(kOwnAddress, first), 0);
  ASSERT_GT(peer->Post(kOwnAddress, second), 0);

  TVTRInterface* exchange = module.Connection()->Exchange();
  const TVTRSession* session = nullptr;
  ASSERT_TRUE(PumpUntil([&] {
    const TVTRAbonent* a = exchange->FindAbonent(kPeer);
    session = a != nullptr ? a->Sessions().Find("S1") : nullptr;
    return session != nullptr && session->FrameCount() == 2;
  }));
  EXPECT_EQ(Bytes(session->Frame(0).Block(), session->Frame(0).Block() + session->Frame(0).Size()), first);
  EXPECT_EQ(Bytes(session->Frame(1).Block(), session->Frame(1).Block() + session->Frame(1).Size()), second);
  EXPECT_TRUE(peer->Accept(kPeer).empty()) << "nothing is posted back for a peer's frame";
}

// A frame that names the program as its originator is forwarded to its receiver.
TEST_F(ExchangeEndToEnd, OwnFrameIsStoredAndForwardedToItsReceiver) {
  database::TdmMaster module;
  LogIn(module);
  auto peer = MakePeer();
  const Bytes frame = MakeFrame(kOwnAddress, kPeer, "S2", "for the peer");
  ASSERT_GT(peer->Post(kOwnAddress, frame), 0);
  Bytes forwarded;
  ASSERT_TRUE(PumpUntil([&] {
    if (forwarded.empty()) forwarded = peer->Accept(kPeer);
    return !forwarded.empty();
  }));
  EXPECT_EQ(forwarded, frame);
  const TVTRAbonent* stored = module.Connection()->Exchange()->FindAbonent(kPeer);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->Sessions().Find("S2")->FrameCount(), 1u);
}

TEST_F(ExchangeEndToEnd, AfterLogoutNoEventReachesTheProgram) {
  database::TdmMaster module;
  LogIn(module);
  ASSERT_TRUE(IsListening());
  // Let the first completion of the new registration pass.
  PumpUntil([] { return false; }, std::chrono::milliseconds(300));
  ASSERT_TRUE(module.Logout());
  EXPECT_FALSE(IsListening());
  EXPECT_EQ(EventsEnabled.load(), 0u);
  EXPECT_EQ(module.Connection(), nullptr);

  auto peer = MakePeer();
  const Bytes frame = MakeFrame(kPeer, kOwnAddress, "S1", "late");
  ASSERT_GT(peer->Post(kOwnAddress, frame), 0);
  int eventsMessages = 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(1500);
  while (Clock::now() < deadline) {
    platform::ThreadMessage m;
    if (platform::CurrentThreadQueue().Get(m, 20) && m.message == EventsMessage) ++eventsMessages;
  }
  EXPECT_EQ(eventsMessages, 0);
  EXPECT_EQ(peer->Accept(kOwnAddress), frame) << "the frame still waits: nobody accepted it";
}

// What the registration procedure returns decides whether and on what the program listens.
TEST_F(ExchangeEndToEnd, RegistrationResultDecidesTheListener) {
  struct Case {
    const char* body;
    int32_t regValue;
    const char* eventName;  // nullptr: not listening
  };
  const Case cases[] = {
      {"IF (1 = 0) THEN SUSPEND;", -1, nullptr},  // no row
      {"RVALUE = -5; SUSPEND;", -5, nullptr},    {"RVALUE = NULL; SUSPEND;", -1, nullptr},
      {"RVALUE = 0; SUSPEND;", 0, "?0"},         {"RVALUE = 2147483647; SUSPEND;", 2147483647, "?2147483647"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    StopListener();
    Exec(std::string("ALTER PROCEDURE VTR_REGISTRATION (ALGN VARCHAR(31), APSW VARCHAR(64), AMODE INTEGER, "
                     "ADDRESS VARCHAR(64)) RETURNS (RVALUE INTEGER) AS BEGIN ") +
         c.body + " END");
    database::TdmMaster module;
    LogIn(module);
    EXPECT_EQ(module.Connection()->RegValue(), c.regValue);
    EXPECT_EQ(IsListening(), c.eventName != nullptr);
    if (c.eventName != nullptr) {
      EXPECT_EQ(EventNameCount(), 1);
      EXPECT_EQ(EventName(0), c.eventName);
    }
    ASSERT_TRUE(module.Logout());
    EventsEnabled = 1;
  }
}

TEST_F(ExchangeEndToEnd, DispatchHandlesOnlyRegisteredBitsAndOtherNamesGoToOnEvent) {
  database::TdmMaster module;
  LogIn(module);
  TVTRConnection& connection = *module.Connection();
  std::vector<std::string> others;
  connection.OnEvent = [&others](const std::string& name) { others.push_back(name); };
  ASSERT_TRUE(StartListener({"?" + std::to_string(connection.RegValue()), "DOORS"}, module.IBD.Handle()));
  connection.DispatchEvents(0xFFFFFFFCu);  // only bits past the two names
  EXPECT_TRUE(others.empty());
  connection.DispatchEvents(0b10);
  EXPECT_EQ(others, std::vector<std::string>{"DOORS"});

  auto peer = MakePeer();
  ASSERT_GT(peer->Post(kOwnAddress, MakeFrame(kPeer, kOwnAddress, "K", "")), 0);
  connection.DispatchEvents(0b01);  // accepts at once, without waiting for the event
  EXPECT_NE(connection.Exchange()->FindAbonent(kPeer), nullptr);
  connection.DispatchEvents(0b01);  // nothing waits now: nothing changes
  EXPECT_EQ(connection.Exchange()->FindAbonent(kPeer)->Sessions().At(0)->FrameCount(), 1u);
}

// A blob of frames whose length words lie must neither crash the program nor stop it
// from handling the next delivery.
TEST_F(ExchangeEndToEnd, CorruptFramesFromTheDatabaseAreRefusedSafely) {
  database::TdmMaster module;
  LogIn(module);
  auto peer = MakePeer();
  Bytes corrupt = MakeFrame(kPeer, kOwnAddress, "S1", "x");
  corrupt[28] = 0xFF;  // originator length far beyond the frame
  corrupt[29] = 0xFF;
  ASSERT_GT(peer->Post(kOwnAddress, corrupt), 0);
  ASSERT_GT(peer->Post(kOwnAddress, Bytes{1, 2, 3}), 0);
  PumpUntil([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(module.Connection()->Exchange()->Abonents().Count(), 0u);
  const Bytes good = MakeFrame(kPeer, kOwnAddress, "S2", "ok");
  ASSERT_GT(peer->Post(kOwnAddress, good), 0);
  ASSERT_TRUE(PumpUntil([&] { return module.Connection()->Exchange()->FindAbonent(kPeer) != nullptr; }));
}

// A post on a connection that is gone is that post's failure: -1 and an error line,
// never an exception that would end the walk of the frames it belongs to.
TEST_F(ExchangeEndToEnd, PostOnALostConnectionFailsAndReleasesTheLock) {
  database::TdmMaster module;
  LogIn(module);
  StopListener();
  Exec("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION AND MON$SYSTEM_FLAG = 0");
  const Bytes frame = MakeFrame(kOwnAddress, kPeer, "S", "");
  int32_t result = 0;
  EXPECT_NO_THROW(
      result = module.Connection()->PostRequest(kPeer, frame.data(), static_cast<uint32_t>(frame.size())));
  EXPECT_EQ(result, -1);
  bool logged = false;
  for (const std::string& line : LogLines()) logged = logged || line.find(kPeer) != std::string::npos;
  EXPECT_TRUE(logged) << ::testing::PrintToString(LogLines());
  EXPECT_TRUE(testing_support::LockFreeForOthers(database::DatabaseLock()))
      << "the DatabaseLock must be free after the failed post";
}

// The frames of one accept are gone from the database once accepted: a post that
// fails among them must not cost the frames after it. The database refuses the post
// to one receiver; the frames before and after it are still filed and forwarded.
TEST_F(ExchangeEndToEnd, AFailedPostDoesNotEndTheWalkOfTheAcceptedFrames) {
  constexpr char kRefused[] = "80:9:REFUSED";
  constexpr char kLast[] = "80:2:LAST";
  database::TdmMaster module;
  LogIn(module);
  auto peer = MakePeer();
  ASSERT_GE(peer->Register(kPeer), 0);
  ASSERT_GE(peer->Register(kRefused), 0);
  ASSERT_GE(peer->Register(kLast), 0);
  Exec("CREATE EXCEPTION E_POST_REFUSED 'post refused'");
  Exec(std::string("CREATE TRIGGER POST_REFUSED FOR VTR_REQUESTS BEFORE INSERT AS BEGIN "
                   "IF (NEW.RQ_RECEIVER = (SELECT AB_ID FROM VTR_ABONENTS WHERE AB_ADDRESS = '") +
       kRefused + "')) THEN EXCEPTION E_POST_REFUSED; END");
  // Frames of the program itself, posted by the peer in its place: each is filed and
  // forwarded to its receiver. The listener stays off until all three wait, so they
  // come in one accept.
  StopListener();
  const Bytes first = MakeFrame(kOwnAddress, kPeer, "S1", "first");
  const Bytes refused = MakeFrame(kOwnAddress, kRefused, "S2", "refused");
  const Bytes last = MakeFrame(kOwnAddress, kLast, "S3", "last");
  for (const Bytes* f : {&first, &refused, &last}) ASSERT_GT(peer->Post(kOwnAddress, *f), 0);
  module.Connection()->AcceptRequests();

  TVTRInterface* exchange = module.Connection()->Exchange();
  for (const char* receiver : {kPeer, kRefused, kLast}) {
    EXPECT_NE(exchange->FindAbonent(receiver), nullptr) << receiver << ": frame not filed";
  }
  EXPECT_EQ(peer->Accept(kPeer), first);
  EXPECT_EQ(peer->Accept(kLast), last) << "the frame after the failed post was not forwarded";
  EXPECT_TRUE(peer->Accept(kRefused).empty());
  size_t errors = 0;
  for (const std::string& line : LogLines()) errors += line.find(kRefused) != std::string::npos ? 1 : 0;
  EXPECT_EQ(errors, 1u) << ::testing::PrintToString(LogLines());
}

// An accepted blob larger than any fixed read buffer is read whole: a ping of 16 MiB and more
// goes back to its originator unchanged.
TEST_F(ExchangeEndToEnd, ABlobBeyondSixteenMebibytesIsReadWhole) {
  database::TdmMaster module;
  LogIn(module);
  auto peer = MakePeer();
  ASSERT_GE(peer->Register(kPeer), 0);
  StopListener();
  std::string data((16u << 20) + 4096, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + (i >> 12));
  const Bytes ping = MakeFrame(kPeer, kOwnAddress, "PING", data);
  ASSERT_GT(ping.size(), size_t{16} << 20);
  ASSERT_GT(peer->Post(kOwnAddress, ping), 0);
  module.Connection()->AcceptRequests();
  const Bytes returned = peer->Accept(kPeer, 32u << 20);
  EXPECT_EQ(returned.size(), ping.size());
  EXPECT_TRUE(returned == ping) << "the ping did not come back unchanged";
}

// Without a server: a connection that is only set up, not registered.
TEST(ExchangeSetup, SetupReplacesTheInterfaceAndRegistersOnlyWhenAsked) {
  platform::SetMainThreadId(platform::CurrentThreadId());
  database::IbxDatabase db;  // never connected: any statement would throw
  database::IbxTransaction t(db);
  database::IbxStatement s(db, t);
  TVTRConnection connection(db, s);
  EXPECT_EQ(connection.Exchange(), nullptr);
  TVTRAbonent local(kOwnAddress, kOwnAddress, nullptr, nullptr, nullptr);

  connection.Setup(&local, 3, false, 15);
  EXPECT_EQ(connection.ReqTime(), 15);
  EXPECT_EQ(connection.RegValue(), -1);
  const Bytes f = MakeFrame(kPeer, kOwnAddress, "S", "");
  connection.Exchange()->ParseFrames(f.data(), f.size());
  ASSERT_NE(connection.Exchange()->FindAbonent(kPeer), nullptr);

  connection.Setup(&local, 4, true, 0);  // neither low bit: no registration statement
  EXPECT_EQ(connection.Exchange()->FindAbonent(kPeer), nullptr) << "the old interface went with its peers";
  connection.Setup(nullptr, 3, true, 0);  // no subscriber: nothing to register
  EXPECT_EQ(connection.RegValue(), -1);
  EXPECT_THROW(connection.Setup(&local, 1, true, 0), database::IbxError)
      << "registration errors reach the caller";
}

}  // namespace
}  // namespace exchange
