// Per-thread message queues and posting by thread id.
#include "platform/ThreadMessages.h"

#include <atomic>
#include <chrono>
#include <unordered_map>

namespace platform {
namespace {

// Gives each thread an id and, on request, a queue that other threads reach through a registry
// keyed by that id. A post looks the queue up under the registry mutex, then appends under the
// queue's own mutex and wakes a waiter. The registry entry goes away when the thread's slot is
// destroyed.
std::mutex g_registryMutex;
std::unordered_map<ThreadId, std::shared_ptr<MessageQueue>>& Registry() {
  // Allocated once and not deleted, so a thread ending during process exit can still erase its
  // entry.
  static auto* registry = new std::unordered_map<ThreadId, std::shared_ptr<MessageQueue>>();
  return *registry;
}
std::atomic<ThreadId> g_nextId{1};
std::atomic<ThreadId> g_mainThread{0};

// Registers the thread's queue on first use and unregisters it when the thread ends.
struct ThreadSlot {
  // Ids count up from 1, which leaves 0 free to mean no thread.
  ThreadId id = g_nextId.fetch_add(1);
  std::shared_ptr<MessageQueue> queue;
  ~ThreadSlot() {
    if (queue) {
      std::lock_guard<std::mutex> guard(g_registryMutex);
      Registry().erase(id);
    }
  }
};
thread_local ThreadSlot t_slot;

}  // namespace

bool MessageQueue::Post(const ThreadMessage& m) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (queue_.size() >= kCapacity) return false;
    queue_.push_back(m);
  }
  cv_.notify_one();
  return true;
}

bool MessageQueue::Peek(ThreadMessage& m) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (queue_.empty()) return false;
  m = queue_.front();
  queue_.pop_front();
  return true;
}

bool MessageQueue::Get(ThreadMessage& m, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (timeoutMs < 0) {
    // The predicate is checked again on each wake-up, so a spurious one does not reach front() on
    // an empty queue.
    cv_.wait(lock, [this] { return !queue_.empty(); });
  } else if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !queue_.empty(); })) {
    return false;
  }
  m = queue_.front();
  queue_.pop_front();
  return true;
}

size_t MessageQueue::Size() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return queue_.size();
}

ThreadId CurrentThreadId() { return t_slot.id; }

MessageQueue& CurrentThreadQueue() {
  // Needs no lock, since the slot is thread-local; only the registry is shared.
  if (!t_slot.queue) {
    t_slot.queue = std::make_shared<MessageQueue>();
    std::lock_guard<std::mutex> guard(g_registryMutex);
    Registry()[t_slot.id] = t_slot.queue;
  }
  return *t_slot.queue;
}

bool PostThreadMessage(ThreadId id, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  std::shared_ptr<MessageQueue> queue;
  {
    std::lock_guard<std::mutex> guard(g_registryMutex);
    auto it = Registry().find(id);
    if (it == Registry().end()) return false;
    // This copy keeps the queue alive after the registry lock is released, even if its thread ends
    // before the post.
    queue = it->second;
  }
  return queue->Post({message, wParam, lParam});
}

void SetMainThreadId(ThreadId id) { g_mainThread.store(id); }
ThreadId MainThreadId() { return g_mainThread.load(); }

}  // namespace platform
