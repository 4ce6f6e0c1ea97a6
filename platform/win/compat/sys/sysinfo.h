// Bridge for the Windows build: the memory totals that the core's memory estimate
// (apb/StateFile.cpp) still asks sysinfo for, from GlobalMemoryStatusEx, and the page
// size it asks sysconf for. To go when that estimate asks platform/ instead.
#pragma once

#include <windows.h>

struct sysinfo {
  unsigned long long totalram;
  unsigned long long totalswap;
  unsigned int mem_unit;
};

inline int sysinfo(struct sysinfo* info) {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!::GlobalMemoryStatusEx(&status)) return -1;
  info->totalram = status.ullTotalPhys;
  // The commit limit counts memory and page file together.
  info->totalswap = status.ullTotalPageFile > status.ullTotalPhys ? status.ullTotalPageFile - status.ullTotalPhys : 0;
  info->mem_unit = 1;
  return 0;
}

#define _SC_PAGESIZE 30
inline long sysconf(int name) {
  if (name != _SC_PAGESIZE) return -1;
  SYSTEM_INFO si{};
  ::GetSystemInfo(&si);
  return static_cast<long>(si.dwPageSize);
}
