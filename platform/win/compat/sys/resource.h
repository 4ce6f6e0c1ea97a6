// Bridge for the Windows build: the resource-limit names that the core's memory
// estimate (apb/StateFile.cpp) still calls directly. Windows has no such limits, so
// getrlimit reports none (ENOSYS) and the estimate falls back to the memory status.
// To go when that estimate asks platform/ instead.
#pragma once

#include <cerrno>

using rlim_t = unsigned long long;
struct rlimit {
  rlim_t rlim_cur;
  rlim_t rlim_max;
};
#define RLIM_INFINITY (~0ull)
#define RLIMIT_DATA 2
#define RLIMIT_AS 9

inline int getrlimit(int /*resource*/, struct rlimit* /*limit*/) {
  errno = ENOSYS;
  return -1;
}
