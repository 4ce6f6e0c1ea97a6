/*
 * Checks how journal policy text is turned into a policy, first by direct parsing and then through
 * the environment variable. Accepted text sets the caller's variable, while refused text returns
 * false and leaves it as it was. The environment tests share process-wide state, so their fixture
 * unsets the variable after each one.
 */
#include "apb/JournalPolicy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using apb::JournalPolicy;

TEST(JournalPolicyTest, OnlyTheThreeNamesAreTaken) {
  struct Case {
    const char* text;
    std::optional<JournalPolicy> policy;  // nullopt: refused
  };
  const std::vector<Case> cases = {
      {"sync", JournalPolicy::Sync}, {"write", JournalPolicy::Write},
      {"off", JournalPolicy::Off},   {" sync\t", JournalPolicy::Sync},
      {"off\n", JournalPolicy::Off}, {"", std::nullopt},
      {"  ", std::nullopt},          {"SYNC", std::nullopt},
      {"Sync", std::nullopt},        {"wrte", std::nullopt},
      {"sync2", std::nullopt},       {"syn", std::nullopt},
      {"on", std::nullopt},          {"0", std::nullopt},
      {"sync write", std::nullopt},  {"none", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    // Starts at a value other than the default, so a refusal that reset the policy to Sync would
    // fail the second check.
    JournalPolicy policy = JournalPolicy::Write;
    EXPECT_EQ(apb::ParseJournalPolicy(c.text, policy), c.policy.has_value());
    EXPECT_EQ(policy, c.policy.value_or(JournalPolicy::Write)) << "a refused text leaves the policy alone";
  }
  for (const JournalPolicy p : {JournalPolicy::Sync, JournalPolicy::Write, JournalPolicy::Off}) {
    // The starting value must differ from p, or a parse that wrote nothing would pass: Sync starts
    // from Off, while Write and Off start from Sync.
    JournalPolicy back = apb::kDefaultJournalPolicy == p ? JournalPolicy::Off : apb::kDefaultJournalPolicy;
    EXPECT_TRUE(apb::ParseJournalPolicy(apb::JournalPolicyName(p), back));
    EXPECT_EQ(back, p);
  }
  EXPECT_EQ(apb::kDefaultJournalPolicy, JournalPolicy::Sync);
}

class JournalPolicyEnvironmentTest : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv(apb::kJournalPolicyVariable); }
};

TEST_F(JournalPolicyEnvironmentTest, UnsetKeepsTheDefaultAndATypoIsAnErrorThatNamesIt) {
  ::unsetenv(apb::kJournalPolicyVariable);
  JournalPolicy policy = apb::kDefaultJournalPolicy;
  std::string error;
  ASSERT_TRUE(apb::ReadJournalPolicy(policy, error));
  EXPECT_EQ(policy, JournalPolicy::Sync);

  ::setenv(apb::kJournalPolicyVariable, "write", 1);
  ASSERT_TRUE(apb::ReadJournalPolicy(policy, error));
  EXPECT_EQ(policy, JournalPolicy::Write);

  struct Case {
    const char* value;
    const char* shown;
  };
  // A variable set to an empty string is refused, unlike an unset one. Each control byte shows as
  // one question mark, and the closing quote right after the shorter run of x proves the long
  // value is cut.
  const std::vector<Case> cases = {
      {"synk", "APB_JOURNAL=\"synk\""},
      {"", "APB_JOURNAL=\"\""},
      {"of\x01\x7f", "APB_JOURNAL=\"of??\""},
      {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
       "APB_JOURNAL=\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\""},  // bounded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ::setenv(apb::kJournalPolicyVariable, c.value, 1);
    policy = JournalPolicy::Write;
    // Cleared so that text left by the previous case cannot satisfy the searches below.
    error.clear();
    EXPECT_FALSE(apb::ReadJournalPolicy(policy, error));
    EXPECT_EQ(policy, JournalPolicy::Write);
    EXPECT_NE(error.find(c.shown), std::string::npos) << error;
    for (const char* name : {"sync", "write", "off"}) EXPECT_NE(error.find(name), std::string::npos) << error;
  }
}

}  // namespace
