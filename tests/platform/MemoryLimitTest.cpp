// The memory estimate follows the process's own limits: a child with a lowered
// address-space limit sees at most what is left under it.
#include "platform/MemoryLimit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace {

uint64_t AddressSpaceBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

TEST(MemoryLimitTest, FollowsTheAddressSpaceLimit) {
  const uint64_t unlimited = platform::AllocatableBytes();
  EXPECT_GT(unlimited, uint64_t{64} << 20);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit codes: 0 as expected, 1 limit not set, 2 estimate above the room left,
    // 3 estimate nothing although room is left.
    constexpr uint64_t kRoom = uint64_t{256} << 20;
    const uint64_t limit = AddressSpaceBytes() + kRoom;
    const rlimit rl{limit, limit};
    if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(1);
    const uint64_t left = platform::AllocatableBytes();
    if (left > kRoom + (uint64_t{16} << 20)) ::_exit(2);
    if (left < (uint64_t{64} << 20)) ::_exit(3);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
