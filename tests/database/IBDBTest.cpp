// The master module against a demo installation database on the test server: login
// and logout through the stored procedures, connection from VTR.ini, registration
// errors, destruction and the message hook.
#include "database/IBDB.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "LockProbe.h"
#include "MasterFixture.h"
#include "common/Scramble.h"
#include "dbapi/DatabaseLock.h"
#include "dbapi/IbxError.h"
#include "exchange/VTRConnection.h"
#include "exchange/VTREvents.h"
#include "platform/ThreadMessages.h"

namespace database {
namespace {

using dbtest::kComputer;
using dbtest::kOperatorPassword;

const char* const kRegistrationLine =
    "Ошибка обращения к базе данных: Ошибка регистрации старта программы. / "
    "Проверьте наличие файла  ib_local.dll в каталоге UDF сервера Interbase / "
    "затем перзапустите сервер Interbase и программу.";

class IBDBTest : public dbtest::MasterFixture {
 protected:
  bool HasLine(const std::string& line) {
    const auto lines = LogLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Finds the text anywhere within a line, for causes and secrets whose surrounding words do not
  // matter; HasLine needs the entire line.
  bool LogMentions(const std::string& text) {
    for (const std::string& line : LogLines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(IBDBTest, LoginUpperCasesTheLoginAndLowerCasesThePassword) {
  MakeDatabase();
  // The procedure compares exactly: only the converted forms are accepted.
  EXPECT_TRUE(Query("select OP_ID from XSTART_APP('system', 'secret-1', 'x')").empty());
  EXPECT_TRUE(Query("select OP_ID from XSTART_APP('SYSTEM', 'Secret-1', 'x')").empty());

  TdmMaster module;
  bool connected = false, fatal = false;
  // Both arguments are in the wrong case for the procedure, so success here proves that Login
  // converted them before the call.
  ASSERT_TRUE(module.Login("system", "SECRET-1", connected, fatal));
  EXPECT_TRUE(connected);
  EXPECT_FALSE(fatal);
  ASSERT_NE(module.Abonent(), nullptr);
  // The same address must appear as both names of the subscriber and in the session row that the
  // login procedure writes.
  const std::string address = std::string("80:0:") + kComputer;
  EXPECT_EQ(module.Abonent()->Name(), address);
  EXPECT_EQ(module.Abonent()->OwnName(), address);
  EXPECT_EQ(module.Operator().Login, "SYSTEM");
  EXPECT_EQ(module.Operator().Password, "secret-1");
  EXPECT_EQ(module.Operator().Nickname, "System administrator");
  EXPECT_EQ(module.Operator().Right, 255);
  EXPECT_EQ(module.Operator().OpId, 1);
  ASSERT_NE(module.Connection(), nullptr);
  // 42 is not the default of 15 that ReadConnectionSettings gives, so the value must come from the
  // settings file.
  EXPECT_EQ(module.Connection()->ReqTime(), 42);
  EXPECT_EQ(module.Connection()->Abonent(), module.Abonent());
  EXPECT_EQ(Query("select SES_LOGIN || ' ' || SES_ADDRESS from APP_SESSIONS"),
            std::vector<std::string>{"SYSTEM " + address});
  // StoredLogin is the database account from the settings, still scrambled, and not the operator
  // who logged in.
  EXPECT_EQ(common::DecodeText(module.StoredLogin()), target_.user);
  EXPECT_FALSE(LogMentions(kOperatorPassword));
}

TEST_F(IBDBTest, UnknownOperatorIsRefusedQuietly) {
  MakeDatabase();
  // Run with fatal preset both ways, because a refused operator must leave the caller's flag as it
  // was. connected still becomes true: the database was reached, only the operator was not
  // accepted.
  for (bool fatalBefore : {false, true}) {
    TdmMaster module;
    bool connected = false, fatal = fatalBefore;
    EXPECT_FALSE(module.Login("SYSTEM", "wrong", connected, fatal));
    EXPECT_TRUE(connected);
    EXPECT_EQ(fatal, fatalBefore);
    EXPECT_EQ(module.Abonent(), nullptr);
    EXPECT_NE(module.Connection(), nullptr);  // the new exchange connection stays
  }
  EXPECT_TRUE(LogLines().empty());
}

// The database connects but the login statement fails. Login catches that error itself, reports it
// through fatal and the log, and returns false, where a failing statement in Logout throws to the
// caller.
TEST_F(IBDBTest, MissingLoginProcedureIsARegistrationError) {
  MakeDatabase({"--without-start-app"});
  TdmMaster module;
  bool connected = false, fatal = false;
  EXPECT_FALSE(module.Login("SYSTEM", kOperatorPassword, connected, fatal));
  EXPECT_TRUE(connected);
  EXPECT_TRUE(fatal);
  EXPECT_TRUE(HasLine(kRegistrationLine));
  EXPECT_TRUE(LogMentions("XSTART_APP"));  // the cause, on a line of its own
  EXPECT_FALSE(LogMentions("secret-1"));
  EXPECT_EQ(module.Abonent(), nullptr);
}

TEST_F(IBDBTest, UnreachableDatabaseGivesFalseWithoutMessages) {
  MakeDatabase();
  struct Case {
    std::string location, path, user, password;
  } cases[] = {
      {"127.0.0.1/1", file_, target_.user, target_.password},  // closed port
      {target_.host, file_, target_.user, "wrong password"},   // refused account
      {target_.host, target_.dir + "/absent.fdb", target_.user, target_.password},
  };
  for (const Case& c : cases) {
    WriteSettings(c.location, c.path, c.user, c.password);
    TdmMaster module;
    bool connected = true, fatal = false;
    EXPECT_FALSE(module.Login("SYSTEM", kOperatorPassword, connected, fatal)) << c.location << " " << c.path;
    EXPECT_FALSE(connected);
    EXPECT_FALSE(fatal);
    EXPECT_FALSE(module.IBD.Connected());
    EXPECT_EQ(module.Connection(), nullptr);
  }
  EXPECT_TRUE(LogLines().empty());
  EXPECT_FALSE(LogMentions("wrong password"));
}

TEST_F(IBDBTest, SecondLoginKeepsTheConnectionAndReplacesTheExchange) {
  MakeDatabase();
  TdmMaster module;
  bool connected = false, fatal = false;
  ASSERT_TRUE(module.Login("SYSTEM", kOperatorPassword, connected, fatal));
  // An unchanged native handle shows that the second login did not reconnect. The settings written
  // next point to a closed port, so reading them and connecting again would make that login fail.
  const NativeHandle handle = module.IBD.Handle();
  WriteSettings("127.0.0.1/1", "/nowhere.fdb", "nobody", "none");  // not read again
  ASSERT_TRUE(module.Login("SYSTEM", kOperatorPassword, connected, fatal));
  EXPECT_EQ(module.IBD.Handle(), handle);
  EXPECT_EQ(module.IBD.DatabaseName(), name_);
  ASSERT_NE(module.Connection(), nullptr);
  EXPECT_EQ(module.Connection()->ReqTime(), 0);  // nothing was read this time
  EXPECT_EQ(module.Connection()->Abonent(), module.Abonent());
}

// Logout removes the session row, stops the events and frees the exchange connection, but it keeps
// the database connected and the subscriber object alive with its operator fields blank. Code that
// runs after a logout must therefore expect Connection() to be null while Abonent() is not.
TEST_F(IBDBTest, LogoutEndsTheLoginAndFreesTheExchange) {
  MakeDatabase();
  TdmMaster module;
  bool connected = false, fatal = false;
  ASSERT_TRUE(module.Login("SYSTEM", kOperatorPassword, connected, fatal));
  EXPECT_TRUE(module.Logout());
  EXPECT_TRUE(Query("select SES_LOGIN from APP_SESSIONS").empty());
  EXPECT_EQ(exchange::EventsEnabled.load(), 0u);
  EXPECT_FALSE(exchange::IsListening());
  EXPECT_EQ(module.Connection(), nullptr);
  ASSERT_NE(module.Abonent(), nullptr);
  EXPECT_EQ(module.Abonent()->Operator().Login, "");
  EXPECT_EQ(module.Abonent()->Operator().Password, "");
  EXPECT_EQ(module.Abonent()->Operator().Nickname, "");
  EXPECT_TRUE(module.IBD.Connected());
}

TEST_F(IBDBTest, LogoutWithoutSubscriberRunsNoStatement) {
  MakeDatabase();
  Exec("drop procedure XSTOP_APP");  // would fail if it were called
  TdmMaster module;
  bool connected = false, fatal = false;
  // The refused login leaves no subscriber, and that is what lets Logout skip the procedure and
  // still return true.
  EXPECT_FALSE(module.Login("SYSTEM", "wrong", connected, fatal));
  EXPECT_TRUE(module.Logout());
  EXPECT_EQ(exchange::EventsEnabled.load(), 0u);
}

TEST_F(IBDBTest, LogoutOnALostConnectionReturnsFalse) {
  MakeDatabase();
  TdmMaster module;
  bool connected = false, fatal = false;
  ASSERT_TRUE(module.Login("SYSTEM", kOperatorPassword, connected, fatal));
  // Deleting rows from mon$attachments makes the server close those connections, here all but the
  // one running the statement. The module learns of it only when Logout runs its own statement. A
  // lost connection gives false, unlike the missing procedure in the next test, which throws.
  Exec("delete from mon$attachments where mon$attachment_id <> current_connection");
  EXPECT_FALSE(module.Logout());
  EXPECT_FALSE(module.IBD.Connected());
}

// Login and logout run their statement inside the statement bracket: whichever way
// they leave it (no row, a failing procedure, an error that escapes), the DatabaseLock
// is free for other threads afterwards.
TEST_F(IBDBTest, LoginAndLogoutLeaveTheDatabaseLockOnEveryWayOut) {
  MakeDatabase();
  TdmMaster module;
  bool connected = false, fatal = false;
  EXPECT_FALSE(module.Login("SYSTEM", "wrong", connected, fatal));  // no row
  EXPECT_TRUE(testing_support::LockFreeForOthers(DatabaseLock()));
  ASSERT_TRUE(module.Login("SYSTEM", kOperatorPassword, connected, fatal));
  EXPECT_TRUE(testing_support::LockFreeForOthers(DatabaseLock()));
  Exec("drop procedure XSTOP_APP");
  EXPECT_THROW(module.Logout(), IbxError);  // the statement's error reaches the caller
  EXPECT_TRUE(testing_support::LockFreeForOthers(DatabaseLock()));
}

// Here Login swallows the statement's error instead of passing it on, a way out of the bracket
// that the test above does not take.
TEST_F(IBDBTest, MissingLoginProcedureLeavesTheDatabaseLock) {
  MakeDatabase({"--without-start-app"});
  TdmMaster module;
  bool connected = false, fatal = false;
  EXPECT_FALSE(module.Login("SYSTEM", kOperatorPassword, connected, fatal));
  EXPECT_TRUE(fatal);
  EXPECT_TRUE(testing_support::LockFreeForOthers(DatabaseLock()));
}

TEST_F(IBDBTest, DestructionLogsOutDisconnectsWaitsAndUnhooks) {
  MakeDatabase();
  {
    TdmMaster module;  // never connected: still waits
  }
  // Waits() gathers one entry of 1000 for each module destroyed and is not emptied in between, so
  // the second check below expects two entries.
  EXPECT_EQ(Waits(), std::vector<uint32_t>{1000});
  {
    TdmMaster module;
    bool connected = false, fatal = false;
    ASSERT_TRUE(module.Login("SYSTEM", kOperatorPassword, connected, fatal));
    EXPECT_TRUE(module.ClientLibraryLoaded());
    EXPECT_TRUE(HasBlobCancelEntry());
    // The same kind of message is dispatched while the module lives and again after it is gone;
    // the change from true to false shows that the destructor removed the hook.
    platform::ThreadMessage events{exchange::EventsMessage, 0, 1};
    EXPECT_TRUE(DispatchAppMessage(events));
  }
  EXPECT_EQ(Waits(), (std::vector<uint32_t>{1000, 1000}));
  EXPECT_TRUE(Query("select SES_LOGIN from APP_SESSIONS").empty());
  // Counts connections other than the one asking. mon$remote_protocol is null for attachments that
  // did not come over the network, such as the server's own, so these are left out and 0 means
  // that the module has disconnected.
  EXPECT_EQ(Query("select count(*) from mon$attachments where mon$attachment_id <> current_connection and "
                  "mon$remote_protocol is not null"),
            std::vector<std::string>{"0"});
  EXPECT_FALSE(HasBlobCancelEntry());
  // A message still queued for the gone module reaches nothing.
  EXPECT_FALSE(DispatchAppMessage({exchange::EventsMessage, 0, 1}));
}

// An exception leaving a destructor would end the program, so the failed logout may only be
// logged. The wait, the removal of the blob cancel entry and the disconnection must follow all the
// same, and each is checked below.
TEST_F(IBDBTest, DestructionErrorIsLoggedAndTheRestStillReleased) {
  MakeDatabase();
  {
    TdmMaster module;
    bool connected = false, fatal = false;
    ASSERT_TRUE(module.Login("SYSTEM", kOperatorPassword, connected, fatal));
    Exec("drop procedure XSTOP_APP");  // the logout's statement now fails
  }
  EXPECT_TRUE(LogMentions("XSTOP_APP"));
  EXPECT_EQ(Waits(), std::vector<uint32_t>{1000});
  EXPECT_FALSE(HasBlobCancelEntry());
  EXPECT_EQ(Query("select count(*) from mon$attachments where mon$attachment_id <> current_connection and "
                  "mon$remote_protocol is not null"),
            std::vector<std::string>{"0"});
}

TEST_F(IBDBTest, MessageHookHandlesEventsAndItsOwnTimerOnly) {
  TdmMaster module;
  struct Case {
    platform::ThreadMessage message;
    bool handled;
  } cases[] = {
      {{exchange::EventsMessage, 0, 0}, true},
      {{exchange::EventsMessage, 0, 0x7FFF}, true},
      {{exchange::EventsMessage + 1, 0, 0}, false},
      {{platform::kTimerMessage, module.TmEvents.Id(), 0}, true},
      {{platform::kTimerMessage, module.TmEvents.Id() + 1000, 0}, false},
      {{platform::kQuitMessage, 0, 0}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DispatchAppMessage(c.message), c.handled) << c.message.message << "/" << c.message.wParam;
    bool handled = false;
    module.AppMessage(c.message, handled);
    // AppMessage itself claims only EventsMessage. For the timer row handled stays false although
    // DispatchAppMessage returned true, so the tick is taken outside this hook.
    EXPECT_EQ(handled, c.message.message == exchange::EventsMessage);
  }
}

TEST_F(IBDBTest, TimerTicksReachTheCreatingThreadsLoop) {
  TdmMaster module;
  platform::ThreadMessage m;
  bool ticked = false;
  // TmEvents ticks every 250 ms; generous bound for a loaded machine.
  for (int i = 0; i < 200 && !ticked; ++i) {
    // Get waits up to 100 ms. A timeout or a different message uses up one of the 200 turns, so an
    // empty queue ends the loop after about 200 * 100 ms = 20 s, time for some 80 ticks. The tick
    // is fetched and dispatched on the thread that created the module, as its timer posts to that
    // thread's queue.
    if (platform::CurrentThreadQueue().Get(m, 100) && m.message == platform::kTimerMessage &&
        m.wParam == module.TmEvents.Id()) {
      ticked = DispatchAppMessage(m);
    }
  }
  EXPECT_TRUE(ticked);
}

}  // namespace
}  // namespace database
