// The file-system seam on Windows: the POSIX-shaped calls on the Win32 file API, with
// the same results (a C-runtime descriptor, -1 and errno on failure).
//
// Every file is opened with all three share modes, delete included, so that a file
// that is open can be renamed over or removed, as the state file's save does with its
// temporary file. Rename is MoveFileExW with replace and write-through, which also
// makes the new name durable: a directory needs no flush of its own (its Fsync
// succeeds without doing anything). The exclusive lock is a Win32 byte-range lock on
// one byte far beyond any data, so that it never blocks reading or writing the file.
#include "platform/FileSystem.h"

#include <io.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "WinApi.h"

namespace platform {
namespace {

using win::FailFromLastError;

// The path as the wide API takes it; false with errno EILSEQ for a path that is not
// UTF-8 (it names no file: guessing would name another one).
bool WidePath(const char* path, std::wstring& wide) {
  if (win::ToWide(path, wide)) return true;
  errno = EILSEQ;
  return false;
}

// What Open was asked for, per descriptor, for the calls that need it later.
struct OpenFlags {
  bool append = false;
};

std::mutex g_flagsMutex;
std::unordered_map<int, OpenFlags> g_flags;  // guarded by g_flagsMutex

bool IsAppend(int fd) {
  std::lock_guard<std::mutex> lock(g_flagsMutex);
  const auto it = g_flags.find(fd);
  return it != g_flags.end() && it->second.append;
}

HANDLE HandleOf(int fd) {
  const intptr_t h = _get_osfhandle(fd);
  if (h == -1 || h == -2) {
    errno = EBADF;
    return INVALID_HANDLE_VALUE;
  }
  return reinterpret_cast<HANDLE>(h);
}

DWORD Disposition(int flags) {
  if ((flags & O_CREAT) != 0) {
    if ((flags & O_EXCL) != 0) return CREATE_NEW;
    return (flags & O_TRUNC) != 0 ? CREATE_ALWAYS : OPEN_ALWAYS;
  }
  return (flags & O_TRUNC) != 0 ? TRUNCATE_EXISTING : OPEN_EXISTING;
}

DWORD Access(int flags) {
  switch (flags & (O_RDONLY | O_WRONLY | O_RDWR)) {
    case O_WRONLY:
      return GENERIC_WRITE;
    case O_RDWR:
      return GENERIC_READ | GENERIC_WRITE;
    default:
      return GENERIC_READ;
  }
}

// 100-ns intervals since 1601 to seconds since 1970.
time_t UnixTime(const FILETIME& ft) {
  const uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  constexpr uint64_t kEpochDelta = 116444736000000000ull;
  return t < kEpochDelta ? 0 : static_cast<time_t>((t - kEpochDelta) / 10000000ull);
}

bool IsDirectory(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  return ::GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

int StatOf(HANDLE h, struct stat* st) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return FailFromLastError();
  std::memset(st, 0, sizeof *st);
  const bool dir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const bool readOnly = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  const DWORD type = dir ? FILE_TYPE_DISK : ::GetFileType(h);
  if (dir) {
    st->st_mode = S_IFDIR | 0755;
  } else if (type == FILE_TYPE_PIPE) {
    st->st_mode = S_IFIFO | 0600;
  } else if (type == FILE_TYPE_CHAR) {
    st->st_mode = S_IFCHR | 0600;
  } else {
    st->st_mode = S_IFREG | (readOnly ? 0444 : 0644);
  }
  st->st_size = static_cast<off_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  // The C runtime's st_ino and st_dev are narrow: the file index and the volume serial
  // number are folded in, enough to tell two files apart in practice.
  const uint64_t index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  st->st_ino = static_cast<decltype(st->st_ino)>(index ^ (index >> 16) ^ (index >> 32) ^ (index >> 48));
  st->st_dev = static_cast<decltype(st->st_dev)>(info.dwVolumeSerialNumber);
  st->st_nlink = static_cast<decltype(st->st_nlink)>(info.nNumberOfLinks);
  st->st_mtime = UnixTime(info.ftLastWriteTime);
  st->st_atime = UnixTime(info.ftLastAccessTime);
  st->st_ctime = UnixTime(info.ftCreationTime);
  return 0;
}

}  // namespace

int FileSystem::Open(const char* path, int flags,
                     mode_t /*mode: Windows files take the folder's access rules*/) {
  DWORD attributes = FILE_ATTRIBUTE_NORMAL;
  if ((flags & O_DIRECTORY) != 0) attributes |= FILE_FLAG_BACKUP_SEMANTICS;
  if ((flags & O_NOFOLLOW) != 0) attributes |= FILE_FLAG_OPEN_REPARSE_POINT;
  std::wstring wide;
  if (!WidePath(path, wide)) return -1;
  HANDLE h =
      ::CreateFileW(wide.c_str(), Access(flags), FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, Disposition(flags), attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    // A directory opened without O_DIRECTORY: what POSIX says for a write to one.
    const DWORD pathAttributes = ::GetFileAttributesW(wide.c_str());
    if (code == ERROR_ACCESS_DENIED && pathAttributes != INVALID_FILE_ATTRIBUTES &&
        (pathAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      errno = EISDIR;
    } else {
      errno = win::ErrnoFromWinError(code);
    }
    return -1;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) {
    const int result = FailFromLastError();
    ::CloseHandle(h);
    return result;
  }
  int refused = 0;
  if ((flags & O_NOFOLLOW) != 0 && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    refused = ELOOP;
  if ((flags & O_DIRECTORY) != 0 && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    refused = ENOTDIR;
  if (refused != 0) {
    ::CloseHandle(h);
    errno = refused;
    return -1;
  }
  const int crtFlags = (flags & (O_WRONLY | O_RDWR)) == 0 ? _O_RDONLY : 0;
  const int fd =
      _open_osfhandle(reinterpret_cast<intptr_t>(h), crtFlags | ((flags & O_APPEND) != 0 ? _O_APPEND : 0));
  if (fd < 0) {
    ::CloseHandle(h);
    errno = EMFILE;
    return -1;
  }
  std::lock_guard<std::mutex> lock(g_flagsMutex);
  g_flags[fd] = OpenFlags{(flags & O_APPEND) != 0};
  return fd;
}

int FileSystem::Close(int fd) {
  {
    std::lock_guard<std::mutex> lock(g_flagsMutex);
    g_flags.erase(fd);
  }
  return _close(fd);
}

ssize_t FileSystem::Write(int fd, const void* data, size_t size) {
  HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
  DWORD done = 0;
  BOOL ok;
  if (IsAppend(fd)) {
    OVERLAPPED at{};  // both halves all ones: at the end of the file, atomically
    at.Offset = 0xFFFFFFFF;
    at.OffsetHigh = 0xFFFFFFFF;
    ok = ::WriteFile(h, data, chunk, &done, &at);
  } else {
    ok = ::WriteFile(h, data, chunk, &done, nullptr);
  }
  if (!ok) return FailFromLastError();
  return static_cast<ssize_t>(done);
}

namespace {

// A positioned read or write of at most 1 GiB at `offset`. Either moves a synchronous
// handle's file pointer, so it is put back after.
ssize_t Positioned(HANDLE h, bool write, void* data, size_t size, off_t offset) {
  if (h == INVALID_HANDLE_VALUE) return -1;
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  LARGE_INTEGER zero{};
  LARGE_INTEGER position{};
  if (!::SetFilePointerEx(h, zero, &position, FILE_CURRENT)) return FailFromLastError();
  const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD done = 0;
  const BOOL ok = write ? ::WriteFile(h, data, chunk, &done, &at) : ::ReadFile(h, data, chunk, &done, &at);
  const DWORD code = ::GetLastError();
  ::SetFilePointerEx(h, position, nullptr, FILE_BEGIN);
  if (!ok) {
    if (!write && code == ERROR_HANDLE_EOF) return 0;
    errno = win::ErrnoFromWinError(code);
    return -1;
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

ssize_t FileSystem::PRead(int fd, void* data, size_t size, off_t offset) {
  return Positioned(HandleOf(fd), false, data, size, offset);
}

ssize_t FileSystem::PWrite(int fd, const void* data, size_t size, off_t offset) {
  return Positioned(HandleOf(fd), true, const_cast<void*>(data), size, offset);
}

int FileSystem::Fsync(int fd) {
  HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  if (IsDirectory(h)) return 0;  // names are made durable by the write-through rename
  return ::FlushFileBuffers(h) ? 0 : FailFromLastError();
}

int FileSystem::Fdatasync(int fd) { return Fsync(fd); }

int FileSystem::Ftruncate(int fd, off_t length) {
  HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = length;
  return ::SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end) ? 0 : FailFromLastError();
}

int FileSystem::Fstat(int fd, struct stat* st) {
  HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  return StatOf(h, st);
}

int FileSystem::Stat(const char* path, struct stat* st) {
  // No access asked for: reads only the attributes, of a file or a directory.
  std::wstring wide;
  if (!WidePath(path, wide)) return -1;
  HANDLE h = ::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FailFromLastError();
  const int result = StatOf(h, st);
  ::CloseHandle(h);
  return result;
}

// Windows files have no POSIX mode: their access comes from the folder's rules.
int FileSystem::Fchmod(int fd, mode_t /*mode*/) { return HandleOf(fd) == INVALID_HANDLE_VALUE ? -1 : 0; }

int FileSystem::Rename(const char* from, const char* to) {
  std::wstring wideFrom;
  std::wstring wideTo;
  if (!WidePath(from, wideFrom) || !WidePath(to, wideTo)) return -1;
  return ::MoveFileExW(wideFrom.c_str(), wideTo.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             ? 0
             : FailFromLastError();
}

int FileSystem::RenameNoReplace(const char* from, const char* to) {
  std::wstring wideFrom;
  std::wstring wideTo;
  if (!WidePath(from, wideFrom) || !WidePath(to, wideTo)) return -1;
  return ::MoveFileExW(wideFrom.c_str(), wideTo.c_str(), MOVEFILE_WRITE_THROUGH) ? 0 : FailFromLastError();
}

int FileSystem::Unlink(const char* path) {
  std::wstring wide;
  if (!WidePath(path, wide)) return -1;
  return ::DeleteFileW(wide.c_str()) ? 0 : FailFromLastError();
}

int FileSystem::LockExclusive(int fd) {
  HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  OVERLAPPED at{};
  at.Offset = 0xFFFFFFFE;
  at.OffsetHigh = 0x7FFFFFFF;
  if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return 0;
  return FailFromLastError();
}

// No early write-back on Windows; only FlushFileBuffers promises anything.
void FileSystem::StartWriteback(int /*fd*/, off_t /*offset*/, off_t /*length*/) {}

std::string_view PathSeparators() { return "\\/"; }
std::filesystem::path NativePath(const std::string& path) {
  std::wstring wide;
  return win::ToWide(path, wide) ? std::filesystem::path(std::move(wide)) : std::filesystem::path();
}
char PreferredPathSeparator() { return '\\'; }

FileSystem& SystemFileSystem() {
  static FileSystem system;
  return system;
}

}  // namespace platform
