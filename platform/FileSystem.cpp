// The POSIX file system and the helpers built on the seam.
#include "platform/FileSystem.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/SystemError.h"

namespace platform {

int FileSystem::Open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int FileSystem::Close(int fd) { return ::close(fd); }
ssize_t FileSystem::Write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
ssize_t FileSystem::PRead(int fd, void* data, size_t size, off_t offset) { return ::pread(fd, data, size, offset); }
int FileSystem::Fsync(int fd) { return ::fsync(fd); }
int FileSystem::Fdatasync(int fd) { return ::fdatasync(fd); }
int FileSystem::Ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
int FileSystem::Fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int FileSystem::Stat(const char* path, struct stat* st) { return ::stat(path, st); }
int FileSystem::Fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int FileSystem::Rename(const char* from, const char* to) { return ::rename(from, to); }
int FileSystem::Unlink(const char* path) { return ::unlink(path); }
int FileSystem::LockExclusive(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB); }
void FileSystem::StartWriteback(int fd, off_t offset, off_t length) {
  ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

FileSystem& PosixFileSystem() {
  static FileSystem posix;
  return posix;
}

std::string DirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool SyncDirectory(FileSystem& fs, const std::string& directory, std::string& error) {
  const int fd = fs.Open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) {
    error = "cannot open the directory " + directory + ": " + SystemErrorText(errno);
    return false;
  }
  const bool synced = fs.Fsync(fd) == 0;
  const int syncErrno = errno;
  fs.Close(fd);
  if (!synced) {
    error = "cannot flush the directory " + directory + ": " + SystemErrorText(syncErrno);
    return false;
  }
  return true;
}

bool WriteAll(FileSystem& fs, int fd, const void* data, size_t size, size_t* written) {
  const auto* bytes = static_cast<const char*>(data);
  size_t done = 0;
  bool ok = true;
  while (done < size) {
    const ssize_t n = fs.Write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) {
      errno = EIO;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (written != nullptr) *written = done;
  return ok;
}

}  // namespace platform
