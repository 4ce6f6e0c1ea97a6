/*
 * Checks how two groups of limits, one for queues and one for connections, are filled from
 * environment variables. A fresh object holds the defaults; Read either takes what is set or
 * returns false with a message and leaves the object as it was. The environment belongs to the
 * whole process, so the fixture clears the four variables around each test. The second test builds
 * on its own earlier setenv calls: a value stays until it is overwritten, so the order of its
 * blocks matters.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "service/ConnectionBounds.h"
#include "service/QueueBounds.h"

namespace {

using service::ConnectionBounds;
using service::QueueBounds;

class BoundSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  // Runs before a test as well as after it, so that values inherited from the shell cannot replace
  // the defaults under test.
  static void Clear() {
    for (const char* v :
         {QueueBounds::kAckTimeout.variable, QueueBounds::kQueueBudget.variable,
          ConnectionBounds::kPerAddress.variable, ConnectionBounds::kOutputBudgetMiB.variable}) {
      ::unsetenv(v);
    }
  }
};

TEST_F(BoundSettingsTest, UnsetVariablesKeepTheDefaults) {
  QueueBounds queues;
  ConnectionBounds connections;
  std::string error;
  ASSERT_TRUE(queues.Read(error)) << error;
  ASSERT_TRUE(connections.Read(error)) << error;
  EXPECT_EQ(queues.AckTimeoutMs(), 300000u);
  EXPECT_EQ(queues.Budget(), 4000000u);
  EXPECT_EQ(connections.maxPerAddress, 64u);
  EXPECT_EQ(connections.outputBudgetBytes, size_t{256} << 20);
  EXPECT_EQ(queues.Text() + "; " + connections.Text(),
            "records wait at most 300 s for an acknowledgement; queues hold at most 4000000 records "
            "together; at most 64 connections per address; unsent output of all connections at most 256 MiB");
}

TEST_F(BoundSettingsTest, SetVariablesAreTakenAndABadOneChangesNothing) {
  ::setenv(QueueBounds::kAckTimeout.variable, "90", 1);
  ::setenv(QueueBounds::kQueueBudget.variable, "1000000000", 1);
  ::setenv(ConnectionBounds::kPerAddress.variable, "0", 1);
  // Taken from the constant because the maximum depends on the width of size_t; the expected texts
  // below reuse it.
  const std::string largestOutput = std::to_string(ConnectionBounds::kOutputBudgetMiB.max);
  ::setenv(ConnectionBounds::kOutputBudgetMiB.variable, largestOutput.c_str(), 1);
  QueueBounds queues;
  ConnectionBounds connections;
  std::string error;
  ASSERT_TRUE(queues.Read(error)) << error;
  ASSERT_TRUE(connections.Read(error)) << error;
  EXPECT_EQ(queues.AckTimeoutMs(), 90000u);
  EXPECT_EQ(queues.Budget(), 1000000000u);
  EXPECT_EQ(connections.maxPerAddress, 0u);
  // MiB, up to 1 TiB in a 64-bit program and 2 GiB (what its address space can hold)
  // in a 32-bit one: the largest value taken is held in bytes, not wrapped.
  EXPECT_EQ(ConnectionBounds::kOutputBudgetMiB.max, sizeof(size_t) >= 8 ? 1048576u : 2048u);
  // Shifting back reveals a wrap: 2048 MiB is 2^31 bytes and fits 32 bits, whereas 4096 MiB would
  // be 2^32 and come back as 0.
  EXPECT_EQ(uint64_t{connections.outputBudgetBytes} >> 20, ConnectionBounds::kOutputBudgetMiB.max);
  EXPECT_EQ(connections.Text(),
            "no cap on connections per address; unsent output of all connections at most " + largestOutput +
                " MiB");

  ::setenv(ConnectionBounds::kPerAddress.variable, "many\x01", 1);
  ConnectionBounds unchanged;
  EXPECT_FALSE(unchanged.Read(error));
  // The control byte \x01 appears as '?' in the message, so the quoted value stays printable.
  EXPECT_EQ(error, "APB_MAX_CONNECTIONS_PER_ADDRESS=\"many?\" is not a whole number from 0 to 1000000");
  EXPECT_EQ(unchanged.maxPerAddress, 64u) << "nothing is taken from a setting that fails";

  ::setenv(ConnectionBounds::kPerAddress.variable, "0", 1);
  ::setenv(ConnectionBounds::kOutputBudgetMiB.variable, "0", 1);
  EXPECT_FALSE(unchanged.Read(error));
  EXPECT_EQ(error, "APB_OUTPUT_BUDGET=\"0\" is not a whole number from 1 to " + largestOutput);
  EXPECT_EQ(unchanged.outputBudgetBytes, size_t{256} << 20);
  EXPECT_EQ(unchanged.maxPerAddress, 64u) << "the good setting before the bad one is not taken either";

  ::setenv(QueueBounds::kAckTimeout.variable, "86401", 1);
  QueueBounds queuesUnchanged;
  // The timeout is one second above its maximum; the queue budget is still the valid 1000000000
  // from above, so the timeout alone causes the refusal.
  EXPECT_FALSE(queuesUnchanged.Read(error));
  EXPECT_EQ(error, "APB_ACK_TIMEOUT=\"86401\" is not a whole number from 1 to 86400");
  EXPECT_EQ(queuesUnchanged.AckTimeoutMs(), 300000u);
}

}  // namespace
