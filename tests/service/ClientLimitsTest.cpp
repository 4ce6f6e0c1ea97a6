/*
 * Checks the parser for one numeric limit and the reader that fills a ClientLimits from four
 * environment variables. The parser is driven by a table of texts and ranges, the reader by
 * setting real variables under a fixture that clears them, since the environment outlives a test.
 * Both keep the same rule: a refusal returns false and leaves the caller's value untouched.
 */
#include "service/ClientLimits.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using service::ClientLimits;

TEST(ClientLimitsTest, ParseLimitTakesWholeNumbersInRangeOnly) {
  struct Case {
    const char* text;
    uint64_t min, max;
    bool ok;
    // Compared only where ok is true; the 0 in refused rows is a filler.
    uint64_t value;
  };
  // Blanks, tabs and line ends around the number are skipped and leading zeros accepted, so "007"
  // gives 7; signs, exponents, hex, inner blanks and units are refused. Bounds are inclusive:
  // 86400 passes, 86401 fails. The row one above UINT64_MAX shows that overflow is refused, not
  // wrapped to 0, which would lie within that row's range.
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
    // A marker that no row expects as its result, so a refused row that wrote anything, even 0,
    // would show.
    uint64_t value = 12345;
    EXPECT_EQ(service::ParseLimit(c.text, c.min, c.max, value), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(value, c.ok ? c.value : 12345u) << '"' << c.text << "\": unchanged when refused";
  }
}

class ClientLimitsEnvTest : public ::testing::Test {
 protected:
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  static void Clear() {
    for (const char* v : {ClientLimits::kAckTimeoutVariable, ClientLimits::kQueueBudgetVariable,
                          ClientLimits::kPerAddressVariable, ClientLimits::kOutputBudgetVariable}) {
      ::unsetenv(v);
    }
  }
};

TEST_F(ClientLimitsEnvTest, UnsetVariablesKeepTheDefaults) {
  ClientLimits limits;
  std::string error;
  ASSERT_TRUE(service::ReadClientLimits(limits, error)) << error;
  EXPECT_EQ(limits.ackTimeoutMs, 300000u);
  EXPECT_EQ(limits.queueBudget, 4000000u);
  EXPECT_EQ(limits.maxConnectionsPerAddress, 64u);
  EXPECT_EQ(limits.outputBudgetBytes, size_t{256} << 20);
}

TEST_F(ClientLimitsEnvTest, SetVariablesAreTakenAndABadOneChangesNothing) {
  ::setenv(ClientLimits::kAckTimeoutVariable, "90", 1);
  ::setenv(ClientLimits::kQueueBudgetVariable, "1000000000", 1);
  ::setenv(ClientLimits::kPerAddressVariable, "0", 1);
  const std::string largestOutput = std::to_string(ClientLimits::kMaxOutputBudgetMiB);
  ::setenv(ClientLimits::kOutputBudgetVariable, largestOutput.c_str(), 1);
  ClientLimits limits;
  std::string error;
  ASSERT_TRUE(service::ReadClientLimits(limits, error)) << error;
  EXPECT_EQ(limits.ackTimeoutMs, 90000u);
  EXPECT_EQ(limits.queueBudget, 1000000000u);
  EXPECT_EQ(limits.maxConnectionsPerAddress, 0u);
  // MiB, up to 1 TiB in a 64-bit program and 2 GiB (what its address space can hold)
  // in a 32-bit one: the largest value taken is held in bytes, not wrapped.
  EXPECT_EQ(ClientLimits::kMaxOutputBudgetMiB, sizeof(size_t) >= 8 ? 1048576u : 2048u);
  // 1048576 MiB becomes 2^40 bytes; shifting right by 20 gives the maximum again only if no high
  // bits were lost.
  EXPECT_EQ(uint64_t{limits.outputBudgetBytes} >> 20, ClientLimits::kMaxOutputBudgetMiB);

  ::setenv(ClientLimits::kPerAddressVariable, "many\x01", 1);
  ClientLimits unchanged;
  EXPECT_FALSE(service::ReadClientLimits(unchanged, error));
  EXPECT_EQ(error, "APB_MAX_CONNECTIONS_PER_ADDRESS=\"many?\" is not a whole number from 0 to 1000000");
  // The environment still holds the valid 90 here, so 300000 instead of 90000 shows that one bad
  // variable discards the good ones too.
  EXPECT_EQ(unchanged.ackTimeoutMs, 300000u) << "nothing is taken from a setting that fails";
  EXPECT_EQ(unchanged.queueBudget, 4000000u);

  ::setenv(ClientLimits::kPerAddressVariable, "0", 1);
  ::setenv(ClientLimits::kOutputBudgetVariable, "0", 1);
  // Zero is in range for connections per address but not for the output budget, which starts at 1,
  // so only the latter fails.
  EXPECT_FALSE(service::ReadClientLimits(unchanged, error));
  EXPECT_EQ(error, "APB_OUTPUT_BUDGET=\"0\" is not a whole number from 1 to " + largestOutput);
  EXPECT_EQ(unchanged.outputBudgetBytes, size_t{256} << 20);
}

}  // namespace
