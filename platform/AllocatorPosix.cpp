#include "platform/Allocator.h"

#include <malloc.h>

namespace platform {

void TuneAllocator() {
  // M_MXFAST 0: no fast bins. A failure leaves the default, which only costs time.
  mallopt(M_MXFAST, 0);
}

}  // namespace platform
