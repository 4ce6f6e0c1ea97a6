// WipeMemory through SecureZeroMemory.
#include "platform/WipeMemory.h"

#include "WinApi.h"

namespace platform {

void WipeMemory(void* data, size_t size) {
  if (size != 0) ::SecureZeroMemory(data, size);
}

}  // namespace platform
