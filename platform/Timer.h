// Message-loop timers: a periodic timer posts kTimerMessage (wParam = its id) to the
// queue of the thread that owns it, so its handler runs on that thread's loop.
#pragma once

#include <cstdint>

#include "platform/ThreadMessages.h"

namespace platform {

// Thread rule: create, change and destroy on any thread; the ticks arrive as thread
// messages on the owner thread. A tick is not posted while the previous tick of the
// same timer is still waiting in the queue (ticks never pile up), as with the timers
// of a message loop. After Stop() or destruction no further tick is posted.
class Timer {
 public:
  // A stopped timer that will post to `owner` (0 = the creating thread) with `id`.
  Timer(uintptr_t id, ThreadId owner = 0);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void Start(uint32_t periodMs);  // (re)starts; first tick after one period
  void Stop();
  bool Active() const;
  uintptr_t Id() const { return id_; }

  // The owner's loop calls this when it has handled a tick, so the next may be posted.
  void TickHandled();

  struct State;  // shared with the timer thread

 private:
  uintptr_t id_;
  State* state_;
};

}  // namespace platform
