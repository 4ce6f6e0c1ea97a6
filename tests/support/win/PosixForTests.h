// Forced into every test source of the Windows build (cmake/WindowsBuild.cmake): the
// few POSIX calls the tests use to arrange their surroundings (environment, temporary
// folders, pipes), on the C runtime. A test that needs what Windows lacks (a FIFO)
// fails with ENOSYS and is listed as not applicable in scripts/test-windows.
#pragma once

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <filesystem>
#include <string>

// The name and value are UTF-8, as on Linux: set in the process's wide (UTF-16)
// environment, which is what Windows passes to programs, so that a value outside
// ASCII arrives as it would from the system (the ANSI one cannot hold it).
inline int setenv(const char* name, const char* value, int overwrite) {
  if (overwrite == 0 && getenv(name) != nullptr) return 0;
  const auto wide = [](const char* utf8) {
    return std::filesystem::path(std::u8string(utf8, utf8 + strlen(utf8))).wstring();
  };
  // _wputenv_s with an empty value removes the variable; POSIX keeps it, empty. The
  // tests treat an empty variable as unset, as the server does.
  return _wputenv_s(wide(name).c_str(), wide(value).c_str()) == 0 ? 0 : -1;
}

inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }

// The pattern ends in "XXXXXX"; a fresh folder is made under that name.
inline char* mkdtemp(char* pattern) {
  const size_t size = strlen(pattern) + 1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char* x = pattern + size - 7;
    memcpy(x, "XXXXXX", 6);
    if (_mktemp_s(pattern, size) != 0) return nullptr;
    if (_mkdir(pattern) == 0) return pattern;
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

inline int pipe(int fds[2]) { return _pipe(fds, 65536, _O_BINARY); }

inline int mkfifo(const char* /*path*/, mode_t /*mode*/) {
  errno = ENOSYS;
  return -1;
}

// Writes at an offset (the file position moves too, which no test relies on).
inline long pwrite(int fd, const void* data, size_t size, long long offset) {
  if (_lseeki64(fd, offset, SEEK_SET) < 0) return -1;
  return _write(fd, data, static_cast<unsigned>(size));
}

// No symbolic links to tell apart here: lstat is stat.
inline int lstat(const char* path, struct stat* st) { return stat(path, st); }
