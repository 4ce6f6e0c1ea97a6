// UTF-8 and UTF-16 text, and the Win32 error codes as errno.
#include "WinApi.h"

#include <cerrno>
#include <climits>

namespace platform::win {

namespace {

// Converts in two calls: the first only measures, the second fills a string of exactly that size.
// `flags` decides whether malformed input fails or is replaced. On every failure `wide` is left
// empty.
bool Convert(std::string_view utf8, std::wstring& wide, DWORD flags) {
  wide.clear();
  // The API treats a length of 0 as an error, so empty text is answered here as a success.
  if (utf8.empty()) return true;
  if (utf8.size() > INT_MAX) return false;
  const int size = static_cast<int>(utf8.size());
  // With an explicit length the input needs no terminator, none is counted in `n`, and embedded
  // null characters are kept.
  const int n = MultiByteToWideChar(CP_UTF8, flags, utf8.data(), size, nullptr, 0);
  if (n <= 0) return false;
  wide.assign(static_cast<size_t>(n), L'\0');
  if (MultiByteToWideChar(CP_UTF8, flags, utf8.data(), size, wide.data(), n) != n) {
    wide.clear();
    return false;
  }
  return true;
}

// The mirror of the overload above. Sizes differ between the two forms: "é" is one UTF-16 unit but
// two UTF-8 bytes, so the target is always measured. The last two arguments must be null for
// CP_UTF8.
bool Convert(std::wstring_view wide, std::string& utf8, DWORD flags) {
  utf8.clear();
  if (wide.empty()) return true;
  if (wide.size() > INT_MAX) return false;
  const int size = static_cast<int>(wide.size());
  const int n = WideCharToMultiByte(CP_UTF8, flags, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return false;
  utf8.assign(static_cast<size_t>(n), '\0');
  if (WideCharToMultiByte(CP_UTF8, flags, wide.data(), size, utf8.data(), n, nullptr, nullptr) != n) {
    utf8.clear();
    return false;
  }
  return true;
}

}  // namespace

bool ToWide(std::string_view utf8, std::wstring& wide) { return Convert(utf8, wide, MB_ERR_INVALID_CHARS); }

bool ToUtf8(std::wstring_view wide, std::string& utf8) { return Convert(wide, utf8, WC_ERR_INVALID_CHARS); }

std::wstring Widen(const std::string& utf8) {
  std::wstring wide;
  // Without the strict flag malformed bytes are replaced, so the result is not checked; a
  // conversion that still fails yields an empty string.
  Convert(utf8, wide, 0);
  return wide;
}

std::string Narrow(const std::wstring& wide) {
  std::string utf8;
  Convert(wide, utf8, 0);
  return utf8;
}

int ErrnoFromWinError(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    // Kept apart from the EACCES group, so that a caller can tell a lock held by someone else from
    // a refused access.
    case ERROR_LOCK_VIOLATION:
    case ERROR_LOCK_FAILED:
      return EWOULDBLOCK;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_NEGATIVE_SEEK:
      return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
      return ENOSYS;
    default:
      return EIO;
  }
}

int FailFromLastError() {
  // Call this straight after the failing call: another Win32 call in between, even a cleanup, may
  // change the last error.
  errno = ErrnoFromWinError(GetLastError());
  return -1;
}

}  // namespace platform::win
