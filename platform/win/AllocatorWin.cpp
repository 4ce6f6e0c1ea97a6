// The allocator setting is glibc's (fast bins); the Windows heap has nothing like it
// to turn off.
#include "platform/Allocator.h"

namespace platform {

void TuneAllocator() {}

}  // namespace platform
