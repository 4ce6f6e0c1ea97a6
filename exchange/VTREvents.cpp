// The event listener over isc_event_block / isc_que_events / isc_event_counts /
// isc_cancel_events / isc_free.
//
// Two locks. The DatabaseLock serialises registering, queueing and cancelling with
// every statement of the program. The listener's own state mutex guards the flags and
// the event buffer against the callback. The callback takes only the state mutex:
// libfbclient calls it from its event thread while holding an internal mutex that
// isc_cancel_events and isc_que_events also take, so a callback waiting for the
// DatabaseLock (held by the thread that cancels) would deadlock both threads. The
// state mutex is never held across isc_que_events or isc_cancel_events.
#include "exchange/VTREvents.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <thread>

#include "dbapi/ClientApi.h"
#include "dbapi/DatabaseLock.h"
#include "platform/ReentrantLock.h"
#include "platform/ThreadMessages.h"

namespace exchange {

using database::Api;

std::atomic<uint32_t> EventsEnabled{1};
std::atomic<uint32_t> PendingEvents{0};

namespace {

constexpr int kPostAttempts = 11;

struct Listener {
  std::mutex stateMutex;  // lock order: DatabaseLock, then this

  // Written under both locks; read under either.
  std::vector<std::string> names;  // copy of the list given to the last StartListener
  int count = 0;                   // names registered, at most kMaxEventNames
  std::array<std::array<char, kMaxEventNameLength + 1>, kMaxEventNames> slots{};
  ISC_UCHAR* eventBuffer = nullptr;
  ISC_UCHAR* resultBuffer = nullptr;
  short bufferLength = 0;
  isc_db_handle db = 0;
  bool listening = false;
  // A callback carries the generation it was queued for; one of an earlier
  // registration finds another generation and touches nothing.
  uintptr_t generation = 0;

  // Written by the callback and by QueueEvents, under the state mutex.
  bool queued = false;
  uint64_t completions = 0;  // completed waits of the current generation
  ISC_LONG eventId = 0;      // the queued wait; written by QueueEvents under the DatabaseLock
};

Listener& State() {
  static auto* state = new Listener();  // a late callback may still arrive at process end
  return *state;
}

std::atomic<uint64_t> g_libraryCalls{0};
std::atomic<uint64_t> g_buffersAllocated{0};
std::atomic<uint64_t> g_buffersFreed{0};

void Counted() { g_libraryCalls.fetch_add(1, std::memory_order_relaxed); }

void FreeBuffers(ISC_UCHAR* eventBuffer, ISC_UCHAR* resultBuffer) {
  for (ISC_UCHAR* b : {eventBuffer, resultBuffer}) {
    if (b == nullptr) continue;
    Counted();
    Api().isc_free(reinterpret_cast<ISC_SCHAR*>(b));
    g_buffersFreed.fetch_add(1, std::memory_order_relaxed);
  }
}

void PostEventsMessage(uint32_t merged) {
  for (int attempt = 0; attempt < kPostAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::yield();
    if (platform::PostThreadMessage(platform::MainThreadId(), EventsMessage, 0,
                                    static_cast<intptr_t>(merged))) {
      return;
    }
  }
  // Dropped: the bits stay in PendingEvents for the next run of the handler.
}

// Runs on the client library's event thread when a queued wait completes, also with
// no update (length 0) when the wait was cancelled or the attachment was lost.
void EventCallback(void* arg, ISC_USHORT length, const ISC_UCHAR* updated) {
  uint32_t merged = 0;
  {
    Listener& s = State();
    std::lock_guard<std::mutex> guard(s.stateMutex);
    if (reinterpret_cast<uintptr_t>(arg) != s.generation) return;
    s.queued = false;
    ++s.completions;
    if (EventsEnabled.load() == 0 || !s.listening) return;
    uint32_t fired = 0;
    if (updated != nullptr && s.bufferLength > 0 && length >= static_cast<ISC_USHORT>(s.bufferLength)) {
      std::array<ISC_ULONG, 20> counts{};
      Counted();
      Api().isc_event_counts(counts.data(), s.bufferLength, s.eventBuffer, updated);
      for (int i = 0; i < s.count; ++i) {
        if (counts[static_cast<size_t>(i)] != 0) fired |= 1u << i;
      }
    }
    merged = PendingEvents.fetch_or(fired) | fired;
  }
  // Posted after every completed wait, with or without bits: the handler queues the next.
  PostEventsMessage(merged);
}

}  // namespace

bool StartListener(const std::vector<std::string>& names, database::NativeHandle db) {
  platform::LockGuard dbGuard(database::DatabaseLock());
  if (!StopListener()) return false;
  Listener& s = State();
  if (names.empty()) {
    std::lock_guard<std::mutex> guard(s.stateMutex);
    s.db = db;
    s.names = names;
    return true;
  }

  const int n = static_cast<int>(std::min<size_t>(names.size(), kMaxEventNames));
  std::array<std::array<char, kMaxEventNameLength + 1>, kMaxEventNames> slots{};
  std::array<char*, kMaxEventNames> p{};
  for (int i = 0; i < n; ++i) {
    auto& slot = slots[static_cast<size_t>(i)];
    const std::string& name = names[static_cast<size_t>(i)];
    std::memcpy(slot.data(), name.data(), std::min(name.size(), kMaxEventNameLength));
    p[static_cast<size_t>(i)] = slot.data();
  }
  ISC_UCHAR* eventBuffer = nullptr;
  ISC_UCHAR* resultBuffer = nullptr;
  // The call reads exactly n of the name arguments that follow the count.
  Counted();
  const ISC_LONG length =
      Api().isc_event_block(&eventBuffer, &resultBuffer, static_cast<ISC_USHORT>(n), p[0], p[1], p[2], p[3],
                            p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11], p[12], p[13], p[14]);
  for (const ISC_UCHAR* b : {eventBuffer, resultBuffer}) {
    if (b != nullptr) g_buffersAllocated.fetch_add(1, std::memory_order_relaxed);
  }
  if (length <= 0 || length > 0x7FFF || eventBuffer == nullptr || resultBuffer == nullptr) {
    FreeBuffers(eventBuffer, resultBuffer);
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(s.stateMutex);
    s.db = db;
    s.names = names;
    s.slots = slots;
    s.count = n;
    s.eventBuffer = eventBuffer;
    s.resultBuffer = resultBuffer;
    s.bufferLength = static_cast<short>(length);
    s.listening = true;
    s.queued = false;
    ++s.generation;
  }
  QueueEvents();
  return true;
}

bool StopListener() {
  platform::LockGuard dbGuard(database::DatabaseLock());
  Listener& s = State();
  ISC_UCHAR* eventBuffer = nullptr;
  ISC_UCHAR* resultBuffer = nullptr;
  isc_db_handle db = 0;
  ISC_LONG eventId = 0;
  bool wasListening = false;
  bool wasQueued = false;
  {
    std::lock_guard<std::mutex> guard(s.stateMutex);
    wasListening = s.listening;
    wasQueued = s.queued;
    if (wasListening) {
      // From here on no callback touches the buffers.
      s.listening = false;
      ++s.generation;
      eventBuffer = s.eventBuffer;
      resultBuffer = s.resultBuffer;
      db = s.db;
      eventId = s.eventId;
    }
    s.eventBuffer = nullptr;
    s.resultBuffer = nullptr;
    s.bufferLength = 0;
    s.queued = false;
    s.count = 0;
  }
  if (!wasListening) return true;
  if (!wasQueued) {
    // The last wait has completed (its callback ran) and none was queued after it:
    // nothing is outstanding. The library is not asked to cancel a completed wait:
    // after a lost attachment its event thread tears that wait down on its own, and a
    // cancel racing with it crashes inside the library.
    FreeBuffers(eventBuffer, resultBuffer);
    return true;
  }
  ISC_STATUS_ARRAY status{};
  Counted();
  // A wait that completed while this ran (its callback was on its way, and returns at
  // once: the generation has changed) is no longer known to the library, which then
  // answers "invalid events id": nothing was outstanding, so nothing failed.
  const bool cancelled = Api().isc_cancel_events(status, &db, &eventId) == 0 ||
                         (status[0] == 1 && status[1] == isc_bad_events_handle);
  // After the cancel the library calls no callback of this wait with the buffers.
  FreeBuffers(eventBuffer, resultBuffer);
  return cancelled;
}

void QueueEvents() {
  platform::LockGuard dbGuard(database::DatabaseLock());
  Listener& s = State();
  uint64_t before = 0;
  uintptr_t generation = 0;
  isc_db_handle db = 0;
  {
    std::lock_guard<std::mutex> guard(s.stateMutex);
    if (!s.listening || s.queued) return;  // one outstanding wait at a time
    before = s.completions;
    generation = s.generation;
    db = s.db;
  }
  // The buffers change only under the DatabaseLock, which this thread holds.
  ISC_STATUS_ARRAY status{};
  ISC_LONG eventId = 0;
  Counted();
  const ISC_STATUS rc = Api().isc_que_events(status, &db, &eventId, s.bufferLength, s.eventBuffer,
                                             EventCallback, reinterpret_cast<void*>(generation));
  std::lock_guard<std::mutex> guard(s.stateMutex);
  if (rc == 0) s.eventId = eventId;
  // A wait that already completed during the call is not outstanding any more.
  s.queued = rc == 0 && s.completions == before;
}

bool IsListening() {
  Listener& s = State();
  std::lock_guard<std::mutex> guard(s.stateMutex);
  return s.listening;
}

bool IsQueued() {
  Listener& s = State();
  std::lock_guard<std::mutex> guard(s.stateMutex);
  return s.queued;
}

int EventNameCount() {
  Listener& s = State();
  std::lock_guard<std::mutex> guard(s.stateMutex);
  return s.count;
}

std::string EventName(int i) {
  Listener& s = State();
  std::lock_guard<std::mutex> guard(s.stateMutex);
  if (i < 0 || i >= s.count) return {};
  return std::string(s.slots[static_cast<size_t>(i)].data());
}

uint32_t CollectEvents() {
  if (!IsListening()) return 0;
  const uint32_t taken = PendingEvents.exchange(0);
  if (EventsEnabled.load() != 0 && !IsQueued()) QueueEvents();
  return taken;
}

uint64_t ListenerLibraryCalls() { return g_libraryCalls.load(std::memory_order_relaxed); }

ListenerBufferCounts ListenerBuffers() {
  return {g_buffersAllocated.load(std::memory_order_relaxed), g_buffersFreed.load(std::memory_order_relaxed)};
}

}  // namespace exchange
