// The client-API layer against a real engine: the server of scripts/test (TCP, real
// password checks) and the embedded engine (a bare path).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "FbTestEnv.h"
#include "dbapi/IbxBlob.h"
#include "dbapi/IbxDatabase.h"
#include "dbapi/IbxError.h"
#include "dbapi/IbxStatement.h"

namespace database {
namespace {

using dbtest::FbTarget;

// ---- the parameter scanner: pure, byte by byte ----

TEST(ParseSqlParams, NamesOutsideQuotesAndCommentsBecomeMarkers) {
  struct Case {
    const char* sql;
    const char* server;
    std::vector<std::string> names;
  } cases[] = {
      {"select 1 from rdb$database", "select 1 from rdb$database", {}},
      {"SELECT ID_STRING FROM INIDATA\nWHERE (ID_SECTION = :ASECTION) AND\n      (ID_KEY = :AIdent)",
       "SELECT ID_STRING FROM INIDATA\nWHERE (ID_SECTION = ?) AND\n      (ID_KEY = ?)",
       {"ASECTION", "AIDENT"}},
      {"from XSTART_APP(:LGN,:PSW,:ADDRESS)          ",
       "from XSTART_APP(?,?,?)          ",
       {"LGN", "PSW", "ADDRESS"}},
      {"VTR_REGISTRATION(NULL,NULL,:p1,:p2)", "VTR_REGISTRATION(NULL,NULL,?,?)", {"P1", "P2"}},
      {"x = ':notparam' and y = :p", "x = ':notparam' and y = ?", {"P"}},
      {"x = 'it''s :no' and y = :p", "x = 'it''s :no' and y = ?", {"P"}},
      {"\"A:B\" = :p", "\"A:B\" = ?", {"P"}},
      {"-- :c\n:p", "-- :c\n?", {"P"}},
      {"/* :c */ :p /* unterminated :q", "/* :c */ ? /* unterminated :q", {"P"}},
      {"? and :a and ?", "? and ? and ?", {"", "A", ""}},
      {":\"Mixed\" :a$b_1", "? ?", {"Mixed", "A$B_1"}},
      {"a := b : c", "a := b : c", {}},
      {"'unterminated :p", "'unterminated :p", {}},
      {":", ":", {}},
      {":\"open", ":\"open", {}},
      {"q'{it's :no}' = :p", "q'{it's :no}' = ?", {"P"}},
      {"Q'!:no!' || :p", "Q'!:no!' || ?", {"P"}},
      {"seq'x' :p", "seq'x' ?", {"P"}},  // "seq" is a name, not an alternative literal
      {"q'(unterminated :p", "q'(unterminated :p", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    EXPECT_EQ(ParseSqlParams(c.sql, names), c.server) << c.sql;
    EXPECT_EQ(names, c.names) << c.sql;
  }
}

// ---- against the engines ----

class IbxEngineTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The suite runs twice, with false for the server and true for the embedded engine.
    target_ = GetParam() ? dbtest::EmbeddedTarget() : dbtest::ServerTarget();
    APB_REQUIRE_TARGET(target_);
    name_ = target_.NameOf(dbtest::UniqueFile("ibx"));
    db_.SetDatabaseName(name_);
    // With this character set the single byte \xE5 used below is a whole character; followed by
    // "x" it would be malformed UTF-8.
    db_.Params() = {"user_name=" + target_.user, "password=" + target_.password, "lc_ctype=WIN1251"};
    ASSERT_NO_THROW(db_.CreateDatabase());
    created_ = true;
  }
  void TearDown() override {
    if (created_) {
      // Some tests end with db_ already closed, so this call has to be harmless then too.
      db_.ForceClose();
      dbtest::DropDatabase(target_, name_);
    }
  }

  // Runs statements, each in its own committed transaction.
  void Exec(std::initializer_list<const char*> statements) {
    IbxTransaction t(db_);
    IbxStatement s(db_, t);
    // Committing after each statement makes a new table usable by the next one in the list, as
    // Firebird completes schema changes at commit.
    for (const char* sql : statements) {
      t.Start();
      s.SetSql(sql);
      s.ExecQuery();
      s.Close();
      t.Commit();
    }
  }

  FbTarget target_;
  std::string name_;
  IbxDatabase db_;
  bool created_ = false;
};

TEST_P(IbxEngineTest, ParametersAndColumnsRoundTrip) {
  Exec(
      {"create table T (ID integer not null, S varchar(40), C char(5), N numeric(9,2), D double precision, "
       "TS timestamp, B blob sub_type 0)"});
  IbxTransaction t(db_);
  IbxStatement s(db_, t);
  t.Start();
  s.SetSql({"insert into T (ID, S, C, N, D, TS)", "values (:ID, :S, :C, :N, :D, :TS)"});
  s.ParamByName("id").SetInteger(7);
  s.ParamByName("S").SetString("t\xE5xt 'quoted'");
  s.Param(2).SetString("ab");
  s.ParamByName("N").SetString("-12.5");
  s.ParamByName("D").SetNull();
  s.ParamByName("TS").SetString("2024-02-29 13:14:15");
  s.ExecQuery();
  EXPECT_TRUE(s.Eof());
  s.Param(0).SetInteger(8);
  s.Param(1).SetNull();
  s.ExecQuery();  // values stay set until changed
  t.Commit();

  t.Start();
  s.SetSql("select ID, S, C, N, D, TS, B from T order by ID");
  s.ExecQuery();
  ASSERT_FALSE(s.Eof());
  EXPECT_EQ(s.FieldCount(), 7);
  EXPECT_EQ(s.Field(0).AsInteger(), 7);
  EXPECT_EQ(s.FieldByName("s").AsString(), "t\xE5xt 'quoted'");
  EXPECT_EQ(s.FieldByName("C").AsString(), "ab   ");  // CHAR keeps its padding
  EXPECT_EQ(s.FieldByName("N").AsString(), "-12.50");
  EXPECT_EQ(s.FieldByName("N").AsInteger(), -13);  // rounded half away from zero
  EXPECT_TRUE(s.FieldByName("D").IsNull());
  EXPECT_EQ(s.FieldByName("D").AsString(), "");
  EXPECT_EQ(s.FieldByName("D").AsInteger(), 0);
  EXPECT_EQ(s.FieldByName("TS").AsString(), "2024-02-29 13:14:15");
  EXPECT_EQ(s.FieldByName("B").AsBlobId(), 0u);
  ASSERT_TRUE(s.Next());
  EXPECT_EQ(s.Field(0).AsInteger(), 8);
  EXPECT_TRUE(s.Field(1).IsNull());
  EXPECT_EQ(s.Field(2).AsString(), "ab   ");
  EXPECT_FALSE(s.Next());
  EXPECT_TRUE(s.Eof());
  EXPECT_THROW(s.Field(0), IbxError);  // no current row
  s.Close();
  EXPECT_FALSE(s.Open());
  t.Commit();
}

// Scaled integers (NUMERIC, DECIMAL) read as text with exactly `scale` places.
TEST_P(IbxEngineTest, ScaledNumbersReadAsDecimalText) {
  const struct {
    const char* expression;
    const char* text;
  } cases[] = {
      {"cast(-0.05 as numeric(9,2))", "-0.05"},
      {"cast(0.05 as numeric(9,2))", "0.05"},
      {"cast(0 as numeric(9,3))", "0.000"},
      {"cast(-7 as numeric(9,1))", "-7.0"},
      {"cast(1234.5 as numeric(9,4))", "1234.5000"},
      {"cast(-12.34 as numeric(4,2))", "-12.34"},
      {"cast(-2147483.648 as numeric(9,3))", "-2147483.648"},
      {"cast(0.001 as numeric(9,3))", "0.001"},
  };
  IbxTransaction t(db_);
  IbxStatement s(db_, t);
  for (const auto& c : cases) {
    t.Start();
    s.SetSql(std::string("select ") + c.expression + " from rdb$database");
    s.ExecQuery();
    ASSERT_FALSE(s.Eof()) << c.expression;
    EXPECT_EQ(s.Field(0).AsString(), c.text) << c.expression;
    s.Close();
    t.Commit();
  }
}

TEST_P(IbxEngineTest, ConversionErrorsAreReported) {
  Exec({"create table T (S varchar(20), BIG numeric(15,0))", "insert into T values ('12ab', 3000000000)"});
  IbxTransaction t(db_, {"read"});
  IbxStatement s(db_, t);
  t.Start();
  s.SetSql("select S, BIG from T");
  s.ExecQuery();
  // Text that merely starts with digits must fail, not read as 12.
  EXPECT_THROW(s.Field(0).AsInteger(), IbxError);
  EXPECT_EQ(s.Field(1).AsInt64(), 3000000000);
  // 3000000000 is above 2147483647, so the 32-bit read has to throw where the 64-bit one succeeds;
  // a silent wrap would give a negative number.
  EXPECT_THROW(s.Field(1).AsInteger(), IbxError);
  EXPECT_THROW(s.Field(0).AsBlobId(), IbxError);
  // The row has columns 0 and 1 and the statement has no parameters, so these lookups by position
  // and by name must all throw.
  EXPECT_THROW(s.Field(2), IbxError);
  EXPECT_THROW(s.FieldByName("NOPE"), IbxError);
  EXPECT_THROW(s.Param(0), IbxError);
  EXPECT_THROW(s.ParamByName("X"), IbxError);
  s.Close();
  t.Commit();
}

TEST_P(IbxEngineTest, PrepareErrorsCarryTheServerText) {
  IbxTransaction t(db_);
  IbxStatement s(db_, t);
  t.Start();
  s.SetSql("select * from NO_SUCH_TABLE");
  try {
    s.Prepare();
    FAIL() << "prepare succeeded";
  } catch (const IbxError& e) {
    EXPECT_NE(std::string(e.what()).find("NO_SUCH_TABLE"), std::string::npos) << e.what();
    // -204 is the SQL code Firebird reports for an unknown table.
    EXPECT_EQ(e.SqlCode(), -204);
  }
  // A failed prepare leaves the statement usable.
  s.SetSql("select 1 from rdb$database");
  s.ExecQuery();
  EXPECT_EQ(s.Field(0).AsInteger(), 1);
  s.Close();
  t.Commit();
  // Without an active transaction nothing is prepared or run.
  s.SetSql("select 1 from rdb$database");
  EXPECT_THROW(s.ExecQuery(), IbxError);
}

TEST_P(IbxEngineTest, ProcedureOutputsAndSelectableProcedures) {
  Exec({"create procedure TWICE (X integer) returns (Y integer) as begin Y = X * 2; end",
        "create procedure UPTO (N integer) returns (I integer) as begin I = 0; while (I < N) do begin I = I "
        "+ 1; "
        "suspend; end end"});
  IbxTransaction t(db_);
  IbxStatement s(db_, t);
  t.Start();
  s.SetSql("execute procedure TWICE :x");
  s.Param(0).SetInteger(21);
  s.ExecQuery();
  ASSERT_FALSE(s.Eof());
  EXPECT_EQ(s.FieldByName("Y").AsInteger(), 42);
  s.SetSql("select I from UPTO(:n)");
  s.Param(0).SetInteger(3);
  s.ExecQuery();
  int rows = 0;
  while (!s.Eof()) {
    EXPECT_EQ(s.Field(0).AsInteger(), ++rows);
    s.Next();
  }
  EXPECT_EQ(rows, 3);
  s.Param(0).SetInteger(0);
  s.ExecQuery();
  EXPECT_TRUE(s.Eof());
  s.Close();
  t.Commit();
}

TEST_P(IbxEngineTest, BlobsCarryEveryByteAcrossSegments) {
  Exec({"create table T (ID integer, B blob sub_type 0)"});
  std::string data;
  // The term i / 256 shifts the pattern by one in each block of 256 bytes: position 0 holds 0,
  // position 256 holds 1. Without it the blocks would be equal, and a lost or swapped one would be
  // harder to see. The length exceeds one segment's 65535 bytes.
  for (int i = 0; i < 100000; ++i) data += static_cast<char>((i * 7 + i / 256) & 0xFF);
  IbxTransaction t(db_);
  IbxStatement s(db_, t);
  t.Start();
  {
    // The blob is filled and closed before its id goes into the row. Both happen in one
    // transaction, because a blob that no row refers to does not outlive the transaction that made
    // it.
    IbxBlob blob(db_, t);
    blob.Create();
    blob.Put(data.data(), data.size());
    blob.Close();
    s.SetSql("insert into T values (1, :B)");
    s.Param(0).SetBlobId(blob.Id());
    s.ExecQuery();
  }
  {
    IbxBlob canceled(db_, t);  // created and discarded: no row refers to it
    canceled.Create();
    canceled.Put("x", 1);
    canceled.Cancel();
    EXPECT_FALSE(canceled.IsOpen());
  }
  t.Commit();
  t.Start();
  s.SetSql("select B from T where ID = 1");
  s.ExecQuery();
  const BlobId id = s.Field(0).AsBlobId();
  ASSERT_NE(id, 0u);
  IbxBlob blob(db_, t);
  blob.Open(id);
  EXPECT_EQ(blob.TotalLength(), data.size());
  // Ten spare bytes show that Get returns the number of bytes read, not the size of the buffer;
  // resize then cuts the string to that number.
  std::string read(data.size() + 10, '\0');
  read.resize(blob.Get(read.data(), read.size()));
  EXPECT_EQ(read, data);
  blob.Close();
  EXPECT_EQ(s.Field(0).AsString(), data);  // a blob column read as text
  IbxBlob limited(db_, t);
  limited.Open(id);
  // A limit one byte below the real length must throw instead of returning shortened data.
  EXPECT_THROW(limited.ReadAll(data.size() - 1), IbxError);
  s.Close();
  t.Commit();
}

TEST_P(IbxEngineTest, DisconnectCommitsAndStatementsSurviveReconnect) {
  Exec({"create table T (ID integer)"});
  IbxTransaction t(db_);
  IbxStatement s(db_, t);
  t.Start();
  s.SetSql("insert into T values (:ID)");
  s.Param(0).SetInteger(5);
  s.ExecQuery();
  int hookRuns = 0;
  // The hook must run while the connection is still usable, so that it can do work on the
  // database.
  db_.BeforeDisconnect = [&](IbxDatabase& d) {
    ++hookRuns;
    EXPECT_TRUE(d.Connected());
  };
  db_.Disconnect();  // the open transaction is committed, the statement handle freed
  EXPECT_EQ(hookRuns, 1);
  EXPECT_FALSE(t.InTransaction());
  EXPECT_FALSE(s.Prepared());
  EXPECT_FALSE(db_.TestConnected());
  db_.Disconnect();  // nothing to do
  EXPECT_EQ(hookRuns, 1);

  // The same transaction and statement objects work on the new connection. Finding the row with ID
  // 5 proves that Disconnect committed the insert and did not roll it back.
  db_.Connect();
  t.Start();
  s.SetSql("select count(*) from T where ID = 5");
  s.ExecQuery();
  EXPECT_EQ(s.Field(0).AsInteger(), 1);
  s.Close();
  t.Commit();
  // The lambda refers to the local hookRuns, while db_ lives on into TearDown, so the hook is
  // removed before the variable goes away.
  db_.BeforeDisconnect = nullptr;
}

TEST_P(IbxEngineTest, CommitActiveTransactionsCommitsEveryOne) {
  Exec({"create table T (ID integer)"});
  // The third transaction is never started, so the commit of the active ones has to pass over it
  // without an error.
  IbxTransaction a(db_), b(db_), idle(db_);
  IbxStatement sa(db_, a), sb(db_, b);
  a.Start();
  b.Start();
  sa.SetSql("insert into T values (1)");
  sa.ExecQuery();
  sb.SetSql("insert into T values (2)");
  sb.ExecQuery();
  db_.CommitActiveTransactions();
  EXPECT_FALSE(a.InTransaction());
  EXPECT_FALSE(b.InTransaction());
  a.Start();
  sa.SetSql("select count(*) from T");
  sa.ExecQuery();
  // The new transaction sees its own earlier row and the one from b, so both commits took effect.
  EXPECT_EQ(sa.Field(0).AsInteger(), 2);
  sa.Close();
  a.Commit();
}

TEST_P(IbxEngineTest, ReadOnlyTransactionRefusesWrites) {
  Exec({"create table T (ID integer)"});
  IbxTransaction t(db_, {"read"});
  IbxStatement s(db_, t);
  t.Start();
  s.SetSql("insert into T values (1)");
  EXPECT_THROW(s.ExecQuery(), IbxError);
  // The refused insert does not end the transaction; it is still active and can be committed.
  t.Commit();
  IbxTransaction bad(db_, {"readonly"});
  // The constructor takes the unknown word "readonly" without complaint; the error comes from
  // Start, which must leave no transaction behind.
  EXPECT_THROW(bad.Start(), IbxError);
  EXPECT_FALSE(bad.InTransaction());
}

TEST_P(IbxEngineTest, HookThatClosesByForceDoesNotRecurse) {
  int hookRuns = 0;
  db_.BeforeDisconnect = [&](IbxDatabase& d) {
    ++hookRuns;
    // The connection vanishes inside the hook that Disconnect is running. ForceClose must not call
    // the hook again, and Disconnect must cope with finding the connection closed when the hook
    // returns.
    d.ForceClose();  // what the liveness test does when the server is gone
  };
  db_.Disconnect();
  EXPECT_EQ(hookRuns, 1);
  EXPECT_FALSE(db_.Connected());
  db_.BeforeDisconnect = nullptr;
}

TEST_P(IbxEngineTest, ObjectsOutlivingTheirConnectionAreOrphaned) {
  auto other = std::make_unique<IbxDatabase>();
  other->SetDatabaseName(name_);
  other->Params() = db_.Params();
  other->Connect();
  // Declared after other, yet they outlive it because it is reset by hand below. From then on they
  // must no longer reach into the freed database object, but throw.
  IbxTransaction t(*other);
  IbxStatement s(*other, t);
  t.Start();
  s.SetSql("select 1 from rdb$database");
  s.ExecQuery();
  other.reset();  // freed first, as the gate frees the module before the settings reader
  EXPECT_FALSE(t.InTransaction());
  EXPECT_FALSE(s.Prepared());
  EXPECT_THROW(t.Start(), IbxError);
  EXPECT_THROW(s.ExecQuery(), IbxError);
  EXPECT_THROW(s.Database(), IbxError);
}

TEST_P(IbxEngineTest, FailuresAndEarlyDestructionLeaveNoServerObjects) {
  Exec({"create table T (ID integer, B blob sub_type 0)", "insert into T values (1, null)",
        "insert into T values (2, null)"});
  IbxTransaction t(db_);
  t.Start();
  // Thirty rounds make a leak plain: one statement left behind per round would give about 30,
  // where the check below accepts 2.
  for (int i = 0; i < 30; ++i) {
    {
      IbxStatement bad(db_, t);
      bad.SetSql("select * from NO_SUCH_TABLE");
      EXPECT_THROW(bad.Prepare(), IbxError);
    }
    {
      IbxStatement open(db_, t);  // destroyed with its cursor open
      open.SetSql("select ID from T");
      open.ExecQuery();
    }
    {
      IbxStatement failing(db_, t);
      failing.SetSql("insert into T (ID) values (:ID)");
      // SetString takes any text; the conversion to integer fails when the statement runs, after
      // it has been prepared. That is a different clean-up path from the failed prepare above.
      failing.Param(0).SetString("not a number");
      EXPECT_THROW(failing.ExecQuery(), IbxError);
    }
    {
      IbxBlob blob(db_, t);  // destroyed while being written
      blob.Create();
      blob.Put("abc", 3);
    }
    IbxTransaction dangling(db_);  // destroyed while active: committed
    dangling.Start();
  }
  // This commit has to come before the counting, or t would show up as a second transaction where
  // exactly one is expected.
  t.Commit();
  IbxTransaction probe(db_, {"read"});
  IbxStatement count(db_, probe);
  // Firebird freezes the monitoring tables at their first use in a transaction, so both counts
  // below describe the same moment.
  probe.Start();
  count.SetSql("select count(*) from mon$statements where mon$attachment_id = current_connection");
  count.ExecQuery();
  EXPECT_LE(count.Field(0).AsInteger(), 2);  // this statement (and at most one cached)
  count.SetSql("select count(*) from mon$transactions where mon$attachment_id = current_connection");
  count.ExecQuery();
  EXPECT_EQ(count.Field(0).AsInteger(), 1);  // the probe itself
  count.Close();
  probe.Commit();
}

INSTANTIATE_TEST_SUITE_P(Engines, IbxEngineTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "Embedded" : "Server";
                         });

// ---- server only: real password checks, lost connections ----

class IbxServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = dbtest::ServerTarget();
    APB_REQUIRE_TARGET(target_);
    name_ = target_.NameOf(dbtest::UniqueFile("ibxsrv"));
    // This connection is local and ends with SetUp. The tests open their own, so TearDown has no
    // connection to close before the drop.
    IbxDatabase db;
    db.SetDatabaseName(name_);
    db.Params() = {"user_name=" + target_.user, "password=" + target_.password};
    ASSERT_NO_THROW(db.CreateDatabase());
    created_ = true;
  }
  void TearDown() override {
    if (created_) dbtest::DropDatabase(target_, name_);
  }
  FbTarget target_;
  std::string name_;
  bool created_ = false;
};

TEST_F(IbxServerTest, ConnectErrorsNeverShowParameterValues) {
  // The value must be distinctive: the test searches whole error texts for it, and an ordinary
  // word could turn up by chance.
  const std::string secret = "Wr0ng-Secret-Value";
  struct Case {
    std::vector<std::string> params;
    const char* expected;  // a fragment of the error text
  } cases[] = {
      {{"user_name=" + target_.user, "password=" + secret}, "password"},
      {{"user_name=" + target_.user, "passwd=" + secret}, "unknown database parameter \"passwd\""},
      {{"user_name=" + target_.user, "password=" + std::string(256, 'x') + secret}, "longer than 255"},
  };
  // Each case carries the secret as a wrong password, under an unknown name, or behind 256 filler
  // characters, which alone exceed the limit of 255. The error must name the cause without quoting
  // the value.
  for (const Case& c : cases) {
    IbxDatabase db;
    db.SetDatabaseName(name_);
    db.Params() = c.params;
    try {
      db.Connect();
      FAIL() << "connected with bad parameters";
    } catch (const IbxError& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find(c.expected), std::string::npos) << text;
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
    EXPECT_FALSE(db.Connected());
  }
}

TEST_F(IbxServerTest, ClosedPortFailsQuickly) {
  IbxDatabase db;
  db.SetDatabaseName("127.0.0.1/1:" + target_.dir + "/none.fdb");
  db.Params() = {"user_name=" + target_.user, "password=" + target_.password};
  // The limit below is far above these 5 seconds, so it catches a connect that hangs without
  // failing on a slow machine.
  db.SetConnectTimeout(5);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(db.Connect(), IbxError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(IbxServerTest, LivenessTestClosesALostConnection) {
  IbxDatabase victim;
  victim.SetDatabaseName(name_);
  victim.Params() = {"user_name=" + target_.user, "password=" + target_.password};
  victim.Connect();
  IbxTransaction vt(victim);
  IbxStatement vs(victim, vt);
  vt.Start();
  vs.SetSql("select current_connection from rdb$database");
  vs.ExecQuery();
  const int64_t attachment = vs.Field(0).AsInt64();
  vs.Close();
  vt.Commit();
  EXPECT_TRUE(victim.TestConnected());
  int hookRuns = 0;
  victim.BeforeDisconnect = [&](IbxDatabase& d) {
    ++hookRuns;
    d.TestConnected();  // the hook's own liveness test fails and closes by force
  };

  // Another connection ends the victim's attachment on the server.
  dbtest::ExecSql(target_, name_,
                  "delete from mon$attachments where mon$attachment_id = " + std::to_string(attachment));
  EXPECT_FALSE(victim.TestConnected());
  EXPECT_FALSE(victim.Connected());
  EXPECT_EQ(hookRuns, 1);
  EXPECT_THROW(vt.Start(), IbxError);  // not connected: refused, nothing leaks
  EXPECT_FALSE(vt.InTransaction());
}

}  // namespace
}  // namespace database
