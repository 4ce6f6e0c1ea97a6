// Process-wide settings of the memory allocator, made once at the start of a program.
#pragma once

namespace platform {

// Turns off glibc's fast bins. The server's loop turns allocate and free many blocks
// of a few kilobytes (one per small batch held until its turn is stored); with fast
// bins, the frees of a turn make malloc consolidate and unlink chunks at every later
// large allocation, which measured as a third of the server's CPU under a tick with a
// thousand clients. Without them the same load costs about a third less. Thread rule:
// call before any other thread starts.
void TuneAllocator();

// Hands the heap's free pages back to the system. glibc keeps memory freed in the
// middle of the heap (below a block still in use) mapped for the next allocation, so
// a burst that filled the send queues leaves the process at its peak size long after
// they drained. Costs a walk of the free lists (a few milliseconds after a burst of
// hundreds of megabytes). Thread rule: any thread.
void ReturnFreeMemory();

}  // namespace platform
