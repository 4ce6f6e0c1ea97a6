// A lock file held for the life of its owner: an exclusive lock on the file, with
// the holder's process id written into it, so that a second process can tell who
// holds it. The kernel drops the lock when the process ends, however it ends.
#pragma once

#include <sys/types.h>

#include <string>

namespace platform {

// Thread rule: one thread at a time per object.
class LockFile {
 public:
  LockFile() = default;
  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  enum class Result { Acquired, HeldByOther, Failed };
  // Opens (creating it, mode 0644) and locks the file without waiting. HeldByOther:
  // another open file holds the lock (another process, or another LockFile here);
  // holderPid is the id written in the file, 0 when it cannot be read. Failed: the
  // file cannot be opened or locked, with the reason in error. Taking a lock this
  // object holds already releases the old one first.
  Result Acquire(const std::string& path, pid_t& holderPid, std::string& error);
  void Release();
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace platform
