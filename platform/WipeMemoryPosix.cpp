// WipeMemory through explicit_bzero.
#include "platform/WipeMemory.h"

#include <string.h>

namespace platform {

void WipeMemory(void* data, size_t size) {
  if (size != 0) ::explicit_bzero(data, size);
}

}  // namespace platform
