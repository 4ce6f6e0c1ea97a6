// The allocator setting is glibc's (fast bins); the Windows heap has nothing like it
// to turn off.
#include "platform/Allocator.h"

#include <malloc.h>

namespace platform {

void TuneAllocator() {}

// The C runtime's heap gives back its unused committed pages.
void ReturnFreeMemory() { _heapmin(); }

}  // namespace platform
