/*
 * Checks the CRC-32C routine against fixed byte strings and their known checksums, first in a
 * single call and then split in two, where the first call's result goes in as the second call's
 * third argument.
 */
#include "apb/Crc32c.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

TEST(Crc32cTest, KnownValues) {
  struct Case {
    std::string bytes;
    uint32_t crc;
  };
  const std::vector<Case> cases = {
      {"", 0x00000000u},
      {"123456789", 0xE3069283u},
      {std::string(32, '\0'), 0x8A9136AAu},
      {std::string(32, '\xFF'), 0x62A8AB43u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apb::Crc32c(c.bytes.data(), c.bytes.size()), c.crc) << c.bytes.size();
    // Continued over two pieces, the same.
    const size_t half = c.bytes.size() / 2;
    EXPECT_EQ(apb::Crc32c(c.bytes.data() + half, c.bytes.size() - half, apb::Crc32c(c.bytes.data(), half)),
              c.crc);
  }
}

}  // namespace
