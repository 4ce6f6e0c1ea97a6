// The memory the process can still allocate, from the kernel's limits (Linux).
#include "platform/MemoryLimit.h"

#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <limits>
#include <string>

namespace platform {
namespace {

// The i-th number of /proc/self/statm (pages), in bytes; 0 when unknown.
uint64_t StatmBytes(int field) {
  std::ifstream statm("/proc/self/statm");
  uint64_t value = 0;
  for (int i = 0; i <= field; ++i) {
    if (!(statm >> value)) return 0;
  }
  return value * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// What is left under a resource limit, given what the process already uses of it.
uint64_t LeftUnderLimit(int resource, uint64_t used) {
  rlimit rl{};
  if (::getrlimit(resource, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
    return std::numeric_limits<uint64_t>::max();
  const auto limit = static_cast<uint64_t>(rl.rlim_cur);
  return limit > used ? limit - used : 0;
}

// A number from a control-group file; false when missing or "max".
bool ReadCgroupNumber(const std::string& path, uint64_t& value) {
  std::ifstream in(path);
  std::string text;
  if (!(in >> text) || text.empty() || text == "max") return false;
  try {
    value = std::stoull(text);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// The memory limit of the process's control group (cgroup v2); max when unlimited.
// Not less what the group uses now: much of that is page cache it would give back.
uint64_t CgroupLimit() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("0::", 0) != 0) continue;
    const std::string dir = "/sys/fs/cgroup" + line.substr(3);
    uint64_t max = 0;
    if (!ReadCgroupNumber(dir + "/memory.max", max)) break;
    return max;
  }
  return std::numeric_limits<uint64_t>::max();
}

}  // namespace

uint64_t AllocatableBytes() {
  uint64_t left = std::numeric_limits<uint64_t>::max();
  struct sysinfo si = {};
  if (::sysinfo(&si) == 0) {
    left = (static_cast<uint64_t>(si.totalram) + static_cast<uint64_t>(si.totalswap)) * si.mem_unit;
  }
  left = std::min(left, LeftUnderLimit(RLIMIT_AS, StatmBytes(0)));    // size of the address space
  left = std::min(left, LeftUnderLimit(RLIMIT_DATA, StatmBytes(5)));  // data and stack
  left = std::min(left, CgroupLimit());
  return left;
}

}  // namespace platform
