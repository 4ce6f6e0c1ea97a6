// Windows system queries behind SystemCalls.h and HostName.h.
#include "platform/SystemCalls.h"

#include "WinApi.h"
#include "platform/HostName.h"

namespace platform {
namespace system {

// The count wraps to 0 after 2^32 ms, about 49.7 days, so only unsigned differences between two
// readings stay right across the wrap.
uint32_t Ticks() { return static_cast<uint32_t>(::GetTickCount()); }

LocalDateTime LocalTime() {
  SYSTEMTIME st{};
  ::GetLocalTime(&st);
  LocalDateTime t;
  t.year = st.wYear;
  t.month = st.wMonth;
  t.day = st.wDay;
  t.hour = st.wHour;
  t.minute = st.wMinute;
  t.second = st.wSecond;
  return t;
}

LocalDateTime LocalTimeAt(std::time_t secs) {
  std::tm tm{};
  localtime_s(&tm, &secs);
  LocalDateTime t;
  // std::tm counts years from 1900 and months from 0: March 2024 arrives as 124 and 2.
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  return t;
}

std::string DefaultConfigDir() {
  wchar_t dir[MAX_PATH + 1] = {};
  const UINT n = ::GetWindowsDirectoryW(dir, MAX_PATH + 1);
  std::string utf8;
  // A result above MAX_PATH is the size the call would have needed, not a length written, so it is
  // ruled out before the view over `dir` is built.
  if (n == 0 || n > MAX_PATH || !win::ToUtf8(std::wstring_view(dir, n), utf8)) return "C:\\Windows";
  return utf8;
}

}  // namespace system

bool SystemComputerName(std::string& name) {
  char buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
  // In: the room in `buf`, terminator included. Out: the length of the name without it.
  DWORD size = sizeof buf;
  if (!::GetComputerNameA(buf, &size)) return false;
  name.assign(buf, size);
  return true;
}

}  // namespace platform
