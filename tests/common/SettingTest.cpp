#include "common/Setting.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

TEST(SettingTest, ParseWholeNumberTakesWholeNumbersInRangeOnly) {
  struct Case {
    const char* text;
    uint64_t min, max;
    bool ok;
    uint64_t value;
  };
  const Case cases[] = {
      {"300", 1, 86400, true, 300},
      {" \t42\r\n", 1, 86400, true, 42},
      {"86400", 1, 86400, true, 86400},
      {"0", 0, 10, true, 0},
      {"007", 1, 10, true, 7},
      {"0", 1, 86400, false, 0},
      {"86401", 1, 86400, false, 0},
      {"", 0, 10, false, 0},
      {"  ", 0, 10, false, 0},
      {"-1", 0, 10, false, 0},
      {"+5", 0, 10, false, 0},
      {"1e3", 0, 100000, false, 0},
      {"0x10", 0, 100000, false, 0},
      {"1 2", 0, 100000, false, 0},
      {"5m", 0, 100000, false, 0},
      {"18446744073709551615", 0, UINT64_MAX, true, UINT64_MAX},
      {"18446744073709551616", 0, UINT64_MAX, false, 0},
      {"99999999999999999999999", 0, 1000000000, false, 0},
  };
  for (const Case& c : cases) {
    uint64_t value = 12345;
    EXPECT_EQ(common::ParseWholeNumber(c.text, c.min, c.max, value), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(value, c.ok ? c.value : 12345u) << '"' << c.text << "\": unchanged when refused";
  }
}

TEST(SettingTest, ReadNumberSettingTakesTheFallbackOnlyWhileTheVariableIsUnset) {
  constexpr common::NumberSetting kSetting{"APB_TEST_SETTING_X", 1, 100, 42};
  ::unsetenv(kSetting.variable);
  uint64_t value = 0;
  std::string error;
  ASSERT_TRUE(common::ReadNumberSetting(kSetting, value, error)) << error;
  EXPECT_EQ(value, 42u);

  ::setenv(kSetting.variable, " 100 ", 1);
  ASSERT_TRUE(common::ReadNumberSetting(kSetting, value, error)) << error;
  EXPECT_EQ(value, 100u);
  ::unsetenv(kSetting.variable);
}

TEST(SettingTest, ReadNumberSettingRefusesAVariableSetToTheEmptyText) {
  constexpr common::NumberSetting kSetting{"APB_TEST_SETTING_Y", 1, 100, 42};
  ::setenv(kSetting.variable, "", 1);
  uint64_t value = 7;
  std::string error;
  EXPECT_FALSE(common::ReadNumberSetting(kSetting, value, error)) << "set but empty is not unset";
  EXPECT_EQ(error, "APB_TEST_SETTING_Y=\"\" is not a whole number from 1 to 100");
  EXPECT_EQ(value, 7u) << "unchanged when refused";
  ::unsetenv(kSetting.variable);
}

}  // namespace
