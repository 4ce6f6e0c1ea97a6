// The demo installation database of db/: its exchange procedures store frames byte
// for byte, hand them out back to back in posting order, authenticate the operator,
// and bound what one accept hands out.
#include <gtest/gtest.h>

#include <string>

#include "DemoExchange.h"
#include "FbTestEnv.h"
#include "dbapi/IbxBlob.h"
#include "dbapi/IbxDatabase.h"
#include "dbapi/IbxError.h"
#include "dbapi/IbxStatement.h"

namespace database {
namespace {

class DemoSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = dbtest::ServerTarget();
    APB_REQUIRE_TARGET(target_);
    name_ = target_.NameOf(dbtest::UniqueFile("schema"));
    std::string output;
    ASSERT_TRUE(
        dbtest::CreateDemoDatabase(target_, name_, {"--comp", "HOST", "--port", "1250"}, "Pw", &output))
        << output;
    created_ = true;
    dbtest::ConnectTo(db_, target_, name_);
  }
  void TearDown() override {
    if (!created_) return;
    db_.ForceClose();
    dbtest::DropDatabase(target_, name_);
  }

  int32_t Register(const std::string& address) { return dbtest::RegisterSubscriber(db_, address); }

  int32_t Post(const std::string& login, const std::string& password, const std::string& receiver,
               const std::string& frame) {
    return dbtest::PostFrame(db_, login, password, receiver, frame);
  }

  // RVALUE and the blob's bytes.
  std::pair<int32_t, std::string> Accept(const std::string& login, const std::string& password,
                                         const std::string& address) {
    dbtest::AcceptedFrames accepted = dbtest::AcceptFrames(db_, login, password, address);
    EXPECT_TRUE(accepted.row);
    return {accepted.value, std::move(accepted.data)};
  }

  dbtest::FbTarget target_;
  std::string name_;
  IbxDatabase db_;
  bool created_ = false;
};

TEST_F(DemoSchemaTest, RegistrationNumbersAreStablePerAddress) {
  const int32_t a = Register("80:0:A");
  const int32_t b = Register("80:0:B");
  EXPECT_GE(a, 0);
  EXPECT_GE(b, 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(Register("80:0:A"), a);
  EXPECT_EQ(Register(""), -1);
}

TEST_F(DemoSchemaTest, FramesTravelByteForByteInPostingOrder) {
  Register("80:0:A");
  std::string first, second;
  // The first frame holds each byte value once, zero included, so a text conversion or a cut at a
  // zero byte would show. The second is longer than the 65535 bytes one blob segment can hold.
  for (int i = 0; i < 256; ++i) first += static_cast<char>(i);
  for (int i = 0; i < 70000; ++i) second += static_cast<char>(255 - i % 256);
  EXPECT_GT(Post("SYSTEM", "pw", "80:0:A", first), 0);  // stored "Pw", compared lower-cased
  EXPECT_GT(Post("SYSTEM", "pw", "80:0:A", second), 0);
  auto [count, data] = Accept("SYSTEM", "pw", "80:0:A");
  EXPECT_EQ(count, 2);
  EXPECT_EQ(data, first + second);
  auto [again, nothing] = Accept("SYSTEM", "pw", "80:0:A");  // taken away
  EXPECT_EQ(again, 0);
  EXPECT_EQ(nothing, "");
}

TEST_F(DemoSchemaTest, FramesForAnUnregisteredReceiverWaitForIt) {
  EXPECT_GT(Post("SYSTEM", "pw", "80:0:LATER", "frame"), 0);
  EXPECT_GE(Register("80:0:LATER"), 0);
  EXPECT_EQ(Accept("SYSTEM", "pw", "80:0:LATER").second, "frame");
}

TEST_F(DemoSchemaTest, ExchangeStatementsCheckTheOperator) {
  Register("80:0:A");
  struct Case {
    const char* login;
    const char* password;
  } refused[] = {{"SYSTEM", "wrong"}, {"system", "pw"}, {"SYSTEM", "Pw"}, {"", ""}};
  // The login is compared exactly, so "system" fails. Only the stored password is lower-cased, so
  // "Pw" fails although it was created that way; callers must send lower case.
  for (const Case& c : refused) {
    EXPECT_EQ(Post(c.login, c.password, "80:0:A", "x"), 0) << c.login << "/" << c.password;
  }
  EXPECT_GT(Post("SYSTEM", "pw", "80:0:A", "kept"), 0);
  for (const Case& c : refused) {
    // A refused accept returns 0, just like an empty queue. That it took nothing away shows when
    // "kept" is handed out below.
    EXPECT_EQ(Accept(c.login, c.password, "80:0:A").first, 0) << c.login << "/" << c.password;
  }
  EXPECT_EQ(Accept("SYSTEM", "pw", "80:0:A").second, "kept");
}

TEST_F(DemoSchemaTest, OneAcceptHandsOutAboutOneMebibyteAtMost) {
  Register("80:0:A");
  const std::string big(400000, 'b');
  for (int i = 0; i < 4; ++i) ASSERT_GT(Post("SYSTEM", "pw", "80:0:A", big), 0);
  auto [count1, data1] = Accept("SYSTEM", "pw", "80:0:A");
  // Two frames make 800000 bytes; a third would make 1200000, over the 1048576 of one mebibyte.
  // The other two therefore wait for the next accept.
  EXPECT_EQ(count1, 2);
  EXPECT_EQ(data1.size(), 2 * big.size());
  auto [count2, data2] = Accept("SYSTEM", "pw", "80:0:A");
  EXPECT_EQ(count2, 2);
  EXPECT_EQ(data2.size(), 2 * big.size());
  const std::string huge(1500000, 'h');  // a single frame over the bound still goes out
  ASSERT_GT(Post("SYSTEM", "pw", "80:0:A", huge), 0);
  EXPECT_EQ(Accept("SYSTEM", "pw", "80:0:A").second.size(), huge.size());
}

}  // namespace
}  // namespace database
