// The file-system seam on Linux: each call is the system call of its name.
#include "platform/FileSystem.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace platform {

int FileSystem::Open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
// Not to be repeated on EINTR: Linux has released the number by then, and another thread may
// already have it for a new file.
int FileSystem::Close(int fd) { return ::close(fd); }
ssize_t FileSystem::Write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
ssize_t FileSystem::PRead(int fd, void* data, size_t size, off_t offset) {
  return ::pread(fd, data, size, offset);
}
// On an O_APPEND descriptor Linux ignores the offset and appends, hence the header's condition.
ssize_t FileSystem::PWrite(int fd, const void* data, size_t size, off_t offset) {
  return ::pwrite(fd, data, size, offset);
}
int FileSystem::Fsync(int fd) { return ::fsync(fd); }
int FileSystem::Fdatasync(int fd) { return ::fdatasync(fd); }
int FileSystem::Ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
int FileSystem::Fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int FileSystem::Stat(const char* path, struct stat* st) { return ::stat(path, st); }
int FileSystem::Fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int FileSystem::Fchown(int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); }
int FileSystem::Rename(const char* from, const char* to) { return ::rename(from, to); }
int FileSystem::RenameNoReplace(const char* from, const char* to) {
  // The kernel checks the name and renames in one step, so no other process can create the target
  // in between.
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  // EINVAL and ENOSYS mean that the flag or the call is not supported; any other error, EEXIST
  // included, is the final answer.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the flag: the name is checked first, which only someone
  // else working in the same folder at the same moment could defeat.
  struct stat st = {};
  // lstat also finds a symbolic link whose target is gone; stat would report ENOENT and the rename
  // would replace the link.
  if (::lstat(to, &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  // Only ENOENT shows that the name is free.
  if (errno != ENOENT) return -1;
  return ::rename(from, to);
}
int FileSystem::Unlink(const char* path) { return ::unlink(path); }
// The lock belongs to the open file, so a second Open in this same process conflicts too;
// EWOULDBLOCK then tells LockFile::Acquire that it is held.
int FileSystem::LockExclusive(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB); }
void FileSystem::StartWriteback(int fd, off_t offset, off_t length) {
  ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

std::string_view PathSeparators() { return "/"; }
std::filesystem::path NativePath(const std::string& path) { return std::filesystem::path(path); }
char PreferredPathSeparator() { return '/'; }

FileSystem& SystemFileSystem() {
  // Built on the first call; the language makes that initialization happen once even when threads
  // race.
  static FileSystem posix;
  return posix;
}

}  // namespace platform
