// What a burst leaves behind: blocks freed below one still in use stay the process's
// until the heap is asked to give its free pages back.
#include "platform/Allocator.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

// The sanitizers bring allocators of their own, which keep freed memory in quarantine.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define APB_ALLOCATOR_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define APB_ALLOCATOR_TEST_SANITIZED 1
#endif
#endif

namespace {

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

TEST(AllocatorTest, FreePagesOfADrainedBurstGoBack) {
#ifdef APB_ALLOCATOR_TEST_SANITIZED
  GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks in its quarantine";
#endif
  // In a child, so that the heap holds only this test's blocks. Exit codes: 0 as
  // expected, 1 the burst was not resident, 2 the free pages stayed, 3 no memory.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    platform::TuneAllocator();  // as the server runs
    constexpr size_t kBlocks = 16384;
    constexpr size_t kBlockBytes = 8192;  // queue-sized, below the heap's mmap threshold
    std::vector<void*> blocks(kBlocks);
    for (void*& b : blocks) {
      b = std::malloc(kBlockBytes);
      if (b == nullptr) ::_exit(3);
      std::memset(b, 0x5a, kBlockBytes);
    }
    void* pin = std::malloc(64);  // above the burst: the heap's top cannot shrink
    if (pin == nullptr) ::_exit(3);
    const long peak = ResidentKiB();
    for (void* b : blocks) std::free(b);
    const long drained = ResidentKiB();
    platform::ReturnFreeMemory();
    const long returned = ResidentKiB();
    std::free(pin);
    constexpr long kBurstKiB = static_cast<long>(kBlocks * kBlockBytes / 1024);  // 128 MiB
    if (peak < kBurstKiB) ::_exit(1);
    if (drained < peak - kBurstKiB / 4) {
      // The heap gave the pages back on its own: nothing left for the call to show.
      ::_exit(0);
    }
    ::_exit(returned < drained - kBurstKiB / 2 ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: the burst was not resident, 2: its free pages stayed, 3: no memory";
}

}  // namespace
