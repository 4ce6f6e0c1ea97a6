// The memory the process can still allocate (Windows): the commit limit.
#include "platform/MemoryLimit.h"

#include <windows.h>

#include <limits>

namespace platform {

uint64_t AllocatableBytes() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!::GlobalMemoryStatusEx(&status)) return std::numeric_limits<uint64_t>::max();
  // Memory and page file together, and no more than this process's address space.
  const uint64_t commit = status.ullTotalPageFile;
  const uint64_t virtualLeft = status.ullAvailVirtual;
  return commit < virtualLeft ? commit : virtualLeft;
}

}  // namespace platform
