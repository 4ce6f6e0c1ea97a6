// Whether a lock is free for other threads: what tests of lock-holding code check
// after the code has returned or failed.
#pragma once

#include <thread>

#include "platform/ReentrantLock.h"

namespace testing_support {

// True when another thread can take `lock` right now (it is taken and given back at
// once). The calling thread's own holds count: a lock it holds is not free for others.
inline bool LockFreeForOthers(platform::ReentrantLock& lock) {
  bool free = false;
  std::thread([&] {
    if (lock.TryLock()) {
      free = true;
      lock.Unlock();
    }
  }).join();
  return free;
}

}  // namespace testing_support
