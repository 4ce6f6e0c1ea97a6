// One shared timer thread serves every Timer of the process.
#include "platform/Timer.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace platform {

// Drives all timers from one detached thread that sleeps until the earliest due time and posts
// ticks to the owners' queues. Each Timer registers its State with that thread, and one mutex
// guards the map and the states' changing fields. A posted tick sets pending, and the owner has to
// call TickHandled before another can follow.
struct Timer::State {
  ThreadId owner = 0;
  uintptr_t id = 0;
  uint32_t periodMs = 0;
  bool active = false;
  bool pending = false;  // a tick is in the owner's queue, not yet handled
  std::chrono::steady_clock::time_point due;
};

namespace {

class TimerThread {
 public:
  static TimerThread& Instance() {
    static auto* instance = new TimerThread();  // lives until the process ends
    return *instance;
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::map<Timer::State*, bool> timers;

 private:
  TimerThread() {
    std::thread([this] { Run(); }).detach();
  }
  void Run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      // The sleep is capped at an hour when nothing is due sooner; Start cuts it short.
      auto next = std::chrono::steady_clock::now() + std::chrono::hours(1);
      const auto now = std::chrono::steady_clock::now();
      for (auto& [s, unused] : timers) {
        (void)unused;
        if (!s->active) continue;
        if (s->due <= now) {
          // A refused post leaves pending false, so it is tried again one period later.
          if (!s->pending && PostThreadMessage(s->owner, kTimerMessage, s->id, 0)) s->pending = true;
          // Counted from now, so missed periods are not made up: with a 100 ms period due at 1000
          // but seen at 1250, one tick goes out and the next is due at 1350.
          s->due = now + std::chrono::milliseconds(s->periodMs);
        }
        if (s->due < next) next = s->due;
      }
      cv.wait_until(lock, next);
    }
  }
};

}  // namespace

Timer::Timer(uintptr_t id, ThreadId owner) : id_(id), state_(new State) {
  state_->owner = owner != 0 ? owner : CurrentThreadId();
  state_->id = id;
  auto& t = TimerThread::Instance();
  std::lock_guard<std::mutex> guard(t.mutex);
  t.timers[state_] = true;
}

Timer::~Timer() {
  auto& t = TimerThread::Instance();
  {
    std::lock_guard<std::mutex> guard(t.mutex);
    // Erased under the mutex before the delete, so the timer thread cannot reach a freed State.
    t.timers.erase(state_);
  }
  delete state_;
}

void Timer::Start(uint32_t periodMs) {
  auto& t = TimerThread::Instance();
  {
    std::lock_guard<std::mutex> guard(t.mutex);
    // A period of 0 would be due again at once and keep the timer thread spinning.
    state_->periodMs = periodMs == 0 ? 1 : periodMs;
    state_->active = true;
    state_->due = std::chrono::steady_clock::now() + std::chrono::milliseconds(state_->periodMs);
  }
  t.cv.notify_all();
}

void Timer::Stop() {
  auto& t = TimerThread::Instance();
  std::lock_guard<std::mutex> guard(t.mutex);
  state_->active = false;
}

bool Timer::Active() const {
  auto& t = TimerThread::Instance();
  std::lock_guard<std::mutex> guard(t.mutex);
  return state_->active;
}

void Timer::TickHandled() {
  auto& t = TimerThread::Instance();
  std::lock_guard<std::mutex> guard(t.mutex);
  state_->pending = false;
}

}  // namespace platform
