// flock on an open file description: released at close or process end; the file is
// never removed, so no process can lock a file that another has just unlinked.
#include "platform/LockFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/SystemError.h"

namespace platform {
namespace {

pid_t ReadPid(int fd) {
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  char* end = nullptr;
  const long v = std::strtol(buf, &end, 10);
  if (end == buf || v <= 0 || v > 0x3FFFFFFF) return 0;
  return static_cast<pid_t>(v);
}

}  // namespace

LockFile::~LockFile() { Release(); }

void LockFile::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

LockFile::Result LockFile::Acquire(const std::string& path, pid_t& holderPid, std::string& error) {
  Release();
  holderPid = 0;
  // The descriptor that holds the lock is read-only: a file open for writing would
  // keep its file system from being remounted read-only for as long as we run.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    error = "cannot open the lock file " + path + ": " + SystemErrorText(errno);
    return Result::Failed;
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    if (err == EWOULDBLOCK) {
      holderPid = ReadPid(fd);
      ::close(fd);
      return Result::HeldByOther;
    }
    ::close(fd);
    error = "cannot lock " + path + ": " + SystemErrorText(err);
    return Result::Failed;
  }
  // The pid is for people and for the message of a second process, written through
  // a descriptor of its own (the same file: checked); a failure to write it does not
  // give the lock up.
  const int w = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (w >= 0) {
    struct stat locked{}, written{};
    if (::fstat(fd, &locked) == 0 && ::fstat(w, &written) == 0 && locked.st_dev == written.st_dev &&
        locked.st_ino == written.st_ino && ::ftruncate(w, 0) == 0) {
      const std::string pid = std::to_string(::getpid()) + "\n";
      [[maybe_unused]] const ssize_t n = ::pwrite(w, pid.data(), pid.size(), 0);
    }
    ::close(w);
  }
  fd_ = fd;
  return Result::Acquired;
}

}  // namespace platform
