// The executable's path from GetModuleFileNameW; Windows has no open-file limit to raise.
#include "platform/ProcessInfo.h"

#include <climits>

#include "WinApi.h"

namespace platform {

std::string ExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 6; ++attempt) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      std::string utf8;
      return win::ToUtf8(path, utf8) ? utf8 : std::string();
    }
    path.resize(path.size() * 2);  // truncated: the path is longer than the buffer
  }
  return {};
}

std::string ExecutableDirectory() {
  const std::string path = ExecutablePath();
  const auto slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return {};
  return path.substr(0, slash + 1);
}

// Sockets and file handles are bounded by memory on Windows, not by a per-process
// limit; the C runtime's descriptor table serves only the few files of the server.
unsigned long RaiseOpenFileLimit() { return ULONG_MAX; }

}  // namespace platform
