// The lock of the file-system seam (flock on Linux, a byte-range lock on Windows) on
// an open file: released at close or process end; the file is never removed, so no
// process can lock a file that another has just unlinked.
#include "platform/LockFile.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/FileSystem.h"
#include "platform/SystemError.h"

namespace platform {
namespace {

pid_t ReadPid(FileSystem& fs, int fd) {
  char buf[32] = {};
  const ssize_t n = fs.PRead(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  char* end = nullptr;
  const long v = std::strtol(buf, &end, 10);
  if (end == buf || v <= 0 || v > 0x3FFFFFFF) return 0;
  return static_cast<pid_t>(v);
}

}  // namespace

LockFile::~LockFile() { Release(); }

void LockFile::Release() {
  if (fd_ >= 0) SystemFileSystem().Close(fd_);
  fd_ = -1;
}

LockFile::Result LockFile::Acquire(const std::string& path, pid_t& holderPid, std::string& error) {
  Release();
  holderPid = 0;
  FileSystem& fs = SystemFileSystem();
  // The descriptor that holds the lock is read-only: a file open for writing would
  // keep its file system from being remounted read-only for as long as we run.
  const int fd = fs.Open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    error = "cannot open the lock file " + path + ": " + SystemErrorText(errno);
    return Result::Failed;
  }
  while (fs.LockExclusive(fd) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    if (err == EWOULDBLOCK) {
      holderPid = ReadPid(fs, fd);
      fs.Close(fd);
      return Result::HeldByOther;
    }
    fs.Close(fd);
    error = "cannot lock " + path + ": " + SystemErrorText(err);
    return Result::Failed;
  }
  // The pid is for people and for the message of a second process, written through
  // a descriptor of its own (the same file: checked; emptied first, so it writes at
  // the start); a failure to write it does not give the lock up.
  const int w = fs.Open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0);
  if (w >= 0) {
    struct stat locked = {}, written = {};
    if (fs.Fstat(fd, &locked) == 0 && fs.Fstat(w, &written) == 0 && locked.st_dev == written.st_dev &&
        locked.st_ino == written.st_ino && fs.Ftruncate(w, 0) == 0) {
      const std::string pid = std::to_string(::getpid()) + "\n";
      [[maybe_unused]] const bool ok = WriteAll(fs, w, pid.data(), pid.size());
    }
    fs.Close(w);
  }
  fd_ = fd;
  return Result::Acquired;
}

}  // namespace platform
