// The statement bracket: the process-wide lock it takes and releases, the
// transactions it starts and commits, and the blob-cancel entry point.
#include "dbapi/Sql.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "FbTestEnv.h"
#include "LockProbe.h"
#include "dbapi/ClientApi.h"
#include "dbapi/DatabaseLock.h"
#include "dbapi/IbxBlob.h"
#include "dbapi/IbxError.h"
#include "platform/DynamicLibrary.h"

namespace database {
namespace {

using testing_support::LockFreeForOthers;

TEST(SqlBracket, PairsNestOnOneThreadAndExcludeOthers) {
  IbxDatabase db;  // never connected: StartSQL swallows the failed start
  IbxTransaction t(db);
  IbxStatement outer(db, t), inner(db, t);
  ASSERT_TRUE(LockFreeForOthers(DatabaseLock()));
  StartSQL(outer);
  EXPECT_FALSE(LockFreeForOthers(DatabaseLock()));
  StartSQL(inner);                                  // the same thread enters again
  EXPECT_TRUE(FinishSQL(inner));                    // no active transaction: true
  EXPECT_FALSE(LockFreeForOthers(DatabaseLock()));  // still held by the outer pair
  EXPECT_TRUE(FinishSQL(outer));
  EXPECT_TRUE(LockFreeForOthers(DatabaseLock()));
}

TEST(SqlBracket, AnotherThreadWaitsUntilTheOuterPairEnds) {
  IbxDatabase db;
  IbxTransaction t(db);
  IbxStatement s(db, t);
  std::atomic<int> stage{0};
  StartSQL(s);
  std::thread other([&] {
    stage = 1;
    IbxTransaction ot(db);
    IbxStatement os(db, ot);
    StartSQL(os);  // blocks while the test thread holds the lock
    stage = 2;
    FinishSQL(os);
  });
  while (stage.load() == 0) std::this_thread::yield();
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_EQ(stage.load(), 1);
  FinishSQL(s);
  other.join();
  EXPECT_EQ(stage.load(), 2);
}

class SqlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = dbtest::ServerTarget();
    APB_REQUIRE_TARGET(target_);
    name_ = target_.NameOf(dbtest::UniqueFile("sql"));
    db_.SetDatabaseName(name_);
    db_.Params() = {"user_name=" + target_.user, "password=" + target_.password};
    ASSERT_NO_THROW(db_.CreateDatabase());
    created_ = true;
  }
  void TearDown() override {
    if (created_) {
      db_.ForceClose();
      dbtest::DropDatabase(target_, name_);
    }
  }
  dbtest::FbTarget target_;
  std::string name_;
  IbxDatabase db_;
  bool created_ = false;
};

TEST_F(SqlServerTest, EachBracketRunsInAFreshCommittedTransaction) {
  IbxTransaction t(db_);
  IbxStatement s(db_, t);
  {
    SqlBracket bracket(s);
    s.SetSql("create table T (ID integer)");
    s.ExecQuery();
  }
  EXPECT_FALSE(t.InTransaction());
  t.Start();  // left active by someone: StartSQL commits it and starts anew
  s.SetSql("insert into T values (1)");
  s.ExecQuery();
  const NativeHandle before = t.Handle();
  StartSQL(s);
  EXPECT_TRUE(t.InTransaction());
  EXPECT_NE(t.Handle(), before);
  s.SetSql("select count(*) from T");
  s.ExecQuery();
  EXPECT_EQ(s.Field(0).AsInteger(), 1);
  s.Close();
  EXPECT_TRUE(FinishSQL(s));
  EXPECT_FALSE(t.InTransaction());
}

TEST_F(SqlServerTest, FailedCommitReportsFalseAndReleasesTheLock) {
  IbxTransaction t(db_);
  IbxStatement s(db_, t);
  StartSQL(s);
  s.SetSql("select current_connection from rdb$database");
  s.ExecQuery();
  const int64_t attachment = s.Field(0).AsInt64();
  s.Close();
  // Another connection ends this one's attachment while the bracket is open.
  dbtest::ExecSql(target_, name_,
                  "delete from mon$attachments where mon$attachment_id = " + std::to_string(attachment));
  EXPECT_FALSE(FinishSQL(s));
  EXPECT_TRUE(LockFreeForOthers(DatabaseLock()));
}

TEST_F(SqlServerTest, BlobCancelGoesThroughTheLookedUpEntry) {
  IbxTransaction t(db_);
  t.Start();
  IbxBlob blob(db_, t);
  blob.Create();
  NativeHandle handle = blob.Handle();
  SetBlobCancelEntry(nullptr);
  EXPECT_FALSE(HasBlobCancelEntry());
  EXPECT_FALSE(CancelBlob(handle));
  EXPECT_NE(handle, NativeHandle{});

  auto library = platform::DynamicLibrary::Open(ClientLibraryLoad().library);
  ASSERT_NE(library, nullptr);
  SetBlobCancelEntry(library->Symbol("isc_cancel_blob"));
  EXPECT_TRUE(HasBlobCancelEntry());
  EXPECT_TRUE(CancelBlob(handle));
  EXPECT_EQ(handle, NativeHandle{});
  blob.Handle() = 0;  // canceled behind the object's back
  SetBlobCancelEntry(nullptr);
  t.Commit();
}

}  // namespace
}  // namespace database
