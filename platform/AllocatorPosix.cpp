#include "platform/Allocator.h"

#include <malloc.h>

namespace platform {

void TuneAllocator() {
  // M_MXFAST 0: no fast bins. A failure leaves the default, which only costs time.
  mallopt(M_MXFAST, 0);
}

void ReturnFreeMemory() {
  // 0: keep no padding at the top either. The result (whether anything was returned)
  // tells nothing the caller acts on.
  malloc_trim(0);
}

}  // namespace platform
