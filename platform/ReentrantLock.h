// The re-entrant lock of the platform: the thread that holds it may take it again.
// Every register, the client registry and the database layer carry one.
#pragma once

#include <mutex>

#include "platform/ThreadAnnotations.h"

namespace platform {

// A recursive mutex with thread-safety annotations. Thread rule: any thread;
// each Lock() must be paired with one Unlock() on the same thread.
class APB_CAPABILITY("mutex") ReentrantLock {
 public:
  ReentrantLock() = default;
  ReentrantLock(const ReentrantLock&) = delete;
  ReentrantLock& operator=(const ReentrantLock&) = delete;

  void Lock() APB_ACQUIRE() { m_.lock(); }
  void Unlock() APB_RELEASE() { m_.unlock(); }
  bool TryLock() APB_THREAD_ANNOTATION(try_acquire_capability(true)) { return m_.try_lock(); }

  // Standard Lockable names, so std::scoped_lock and std::unique_lock work too.
  void lock() APB_ACQUIRE() { m_.lock(); }
  void unlock() APB_RELEASE() { m_.unlock(); }
  bool try_lock() APB_THREAD_ANNOTATION(try_acquire_capability(true)) { return m_.try_lock(); }

 private:
  std::recursive_mutex m_;
};

// Holds a ReentrantLock for the lifetime of the guard.
class APB_SCOPED_CAPABILITY LockGuard {
 public:
  explicit LockGuard(ReentrantLock& lock) APB_ACQUIRE(lock) : lock_(lock) { lock_.Lock(); }
  ~LockGuard() APB_RELEASE() { lock_.Unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  ReentrantLock& lock_;
};

}  // namespace platform
