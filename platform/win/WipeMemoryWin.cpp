// WipeMemory through SecureZeroMemory.
#include "WinApi.h"
#include "platform/WipeMemory.h"

namespace platform {

void WipeMemory(void* data, size_t size) {
  if (size != 0) ::SecureZeroMemory(data, size);
}

}  // namespace platform
