// /proc/self/exe and RLIMIT_NOFILE.
#include "platform/ProcessInfo.h"

#include <sys/resource.h>
#include <unistd.h>

#include <climits>

namespace platform {

std::string ExecutablePath() {
  char buf[PATH_MAX + 1] = {};
  const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0 || n >= PATH_MAX) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string ExecutableDirectory() {
  const std::string path = ExecutablePath();
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return path.substr(0, slash + 1);
}

unsigned long RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? ULONG_MAX : static_cast<unsigned long>(lim.rlim_cur);
}

}  // namespace platform
