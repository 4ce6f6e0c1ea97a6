#include "common/ComputerName.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class ComputerNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("APB_COMPUTER_NAME")) {
      // Copied, since a later setenv may invalidate the pointer getenv returned.
      saved_ = v;
      had_ = true;
    }
  }
  void TearDown() override {
    if (had_) {
      setenv("APB_COMPUTER_NAME", saved_.c_str(), 1);
    } else {
      unsetenv("APB_COMPUTER_NAME");
    }
  }
  std::string saved_;
  bool had_ = false;
};

TEST_F(ComputerNameTest, OverrideIsUpperCasedAndBounded) {
  struct Case {
    const char* value;
    bool ok;
    const char* expected;
  };
  const Case cases[] = {
      {"door-srv1", true, "DOOR-SRV1"},
      {"ABCDEFGHIJKLMNO", true, "ABCDEFGHIJKLMNO"},  // 15 bytes: the most a name may have
      {"ABCDEFGHIJKLMNOP", false, ""},               // 16 bytes fails
  };
  for (const auto& c : cases) {
    setenv("APB_COMPUTER_NAME", c.value, 1);
    std::string name = "unchanged";
    EXPECT_EQ(common::LocalComputerName(name), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(name, c.expected);
    }
  }
}

TEST_F(ComputerNameTest, HostNameIsUsedUpToItsFirstDot) {
  unsetenv("APB_COMPUTER_NAME");
  std::string name;
  // A false return passes: the host name depends on the machine, so only a name that is given is
  // checked.
  if (common::LocalComputerName(name)) {
    EXPECT_EQ(name.find('.'), std::string::npos);
    EXPECT_LE(name.size(), 15u);
    for (char c : name) EXPECT_FALSE(c >= 'a' && c <= 'z');
  }
}

}  // namespace
