// Thread messages: a small message queue per thread, posting by thread id, and
// timers that post to their thread's queue (the counterparts of PostThreadMessage,
// a thread's message loop and message-loop timers).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace platform {

using ThreadId = uint64_t;  // 0 = no thread

struct ThreadMessage {
  uint32_t message = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
};

// Message numbers used by the platform itself.
constexpr uint32_t kQuitMessage = 0x0012;   // ends a message loop
constexpr uint32_t kTimerMessage = 0x0113;  // wParam = timer id

// A bounded FIFO of thread messages. Thread rule: Post from any thread; Peek/Get
// from the owning thread (any thread may, but messages are meant for the owner).
class MessageQueue {
 public:
  static constexpr size_t kCapacity = 10000;  // a full queue refuses posts

  bool Post(const ThreadMessage& m);
  // Takes the oldest message without waiting; false when the queue is empty.
  bool Peek(ThreadMessage& m);
  // Waits up to timeoutMs (negative: for ever) for a message; false on timeout.
  bool Get(ThreadMessage& m, int timeoutMs = -1);
  size_t Size() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<ThreadMessage> queue_;
};

// The calling thread's id and queue; the queue is created on first use and lives
// until the thread ends (posts to an ended thread fail).
ThreadId CurrentThreadId();
MessageQueue& CurrentThreadQueue();

// Posts to the queue of thread `id`; false when the thread has no queue (never
// asked for one, or ended) or its queue is full.
bool PostThreadMessage(ThreadId id, uint32_t message, uintptr_t wParam, intptr_t lParam);

// The process's main thread: set once by the process entry.
void SetMainThreadId(ThreadId id);
ThreadId MainThreadId();

}  // namespace platform
