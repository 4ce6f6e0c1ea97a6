// The database event listener: waits for up to 15 named database events without
// blocking a thread of the program, and wakes the main thread with EventsMessage when
// a wait completes. One listener per process.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "dbapi/IbxDatabase.h"  // database::NativeHandle, the library's attachment handle

namespace exchange {

// Thread message posted to the main thread after every completed wait while
// EventsEnabled: wParam 0, lParam the pending set after the merge.
constexpr uint32_t EventsMessage = 3024;
constexpr int kMaxEventNames = 15;
constexpr size_t kMaxEventNameLength = 63;  // bytes; longer names are cut to this

// True at process start; the logout clears it and nothing sets it again. While it is
// false a completed wait reports nothing and no further wait is queued.
extern std::atomic<uint32_t> EventsEnabled;
// Events that fired and were not yet dispatched: bit i = the i-th registered name.
// The callback ORs into it; the handler takes it with one exchange against 0.
extern std::atomic<uint32_t> PendingEvents;

// Registers the first 15 names (each cut to 63 bytes) on the attachment `db` and
// queues the first wait, after stopping an earlier registration. An empty list
// registers nothing and returns true. False when stopping the earlier registration
// failed or the client library refused the names (nothing is then registered).
// Thread rule (all functions here): any thread; each takes the DatabaseLock.
bool StartListener(const std::vector<std::string>& names, database::NativeHandle db);
// Cancels the outstanding wait and frees the client library's buffers. True when
// nothing was registered (nothing is called then), when the last wait had completed
// and none was queued after it (only the buffers are freed: a completed wait is never
// cancelled), or when the cancel succeeded.
bool StopListener();
// Queues a new wait for the registered names (when listening); errors leave it unqueued.
void QueueEvents();
bool IsListening();
bool IsQueued();
int EventNameCount();
// The i-th registered name; empty outside 0..EventNameCount()-1.
std::string EventName(int i);

// The handler contract of EventsMessage and of the master module's timer, steps 1-3:
// nothing (0) while not listening; otherwise takes PendingEvents (leaving 0), queues
// the next wait when EventsEnabled and none is queued, and returns the taken set for
// the exchange connection's DispatchEvents.
uint32_t CollectEvents();

// Number of client-library calls the listener has made in this process (event block,
// queue, counts, cancel, free): lets a test see that an operation called nothing.
uint64_t ListenerLibraryCalls();

// Client-library buffers the listener has received from isc_event_block in this
// process, and those it has given back with isc_free. Equal whenever nothing is
// registered: a test compares them over many start and stop cycles.
struct ListenerBufferCounts {
  uint64_t allocated = 0;
  uint64_t freed = 0;
};
ListenerBufferCounts ListenerBuffers();

}  // namespace exchange
