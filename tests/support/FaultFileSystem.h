// A simulated file system for durability tests, behind the same seam as the real one
// (platform::FileSystem). It keeps, for every file, what was written apart from what
// was synced, and for every directory the names as they were at its last sync; at a
// simulated crash it keeps what a crash of the process, or a power cut, would leave.
// It also fails any chosen call with a chosen errno, and can stop the "process" at
// any numbered call (every call after it fails, as if it never ran).
//
// Model of a power cut: a file's content is what the last Fsync / Fdatasync of it
// made durable; a name (creation, rename, removal) is durable once its directory was
// synced. Optionally the last write before the cut is torn: its first N bytes reach
// the disk on top of the durable content, the rest does not.
// Thread rule: any thread; every call is serialised by one lock (a save on its own
// thread and the journal's appends may share one simulated disk).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/FileSystem.h"

namespace testing_support {

class FaultFileSystem : public platform::FileSystem {
 public:
  enum class Op {
    Open,
    Close,
    Write,
    PRead,
    Fsync,
    Fdatasync,
    Ftruncate,
    Fstat,
    Stat,
    Fchmod,
    Rename,
    Unlink,
    Lock
  };

  enum class Crash {
    Process,   // everything written stays (the system still had it)
    PowerCut,  // only what was synced stays
  };

  // Directories exist only when made; "/" and "." always do.
  FaultFileSystem();

  void MakeDirectory(const std::string& path);

  // --- the seam ---
  int Open(const char* path, int flags, mode_t mode) override;
  int Close(int fd) override;
  ssize_t Write(int fd, const void* data, size_t size) override;
  ssize_t PRead(int fd, void* data, size_t size, off_t offset) override;
  ssize_t PWrite(int fd, const void* data, size_t size, off_t offset) override;  // counts as a Write
  int Fsync(int fd) override;
  int Fdatasync(int fd) override;
  int Ftruncate(int fd, off_t length) override;
  int Fstat(int fd, struct stat* st) override;
  int Stat(const char* path, struct stat* st) override;
  int Fchmod(int fd, mode_t mode) override;
  int Rename(const char* from, const char* to) override;
  int RenameNoReplace(const char* from, const char* to) override;  // counts as a Rename
  int Unlink(const char* path) override;
  int LockExclusive(int fd) override;
  void StartWriteback(int fd, off_t offset, off_t length) override;

  // --- faults ---
  // The `nth` call of `op` from now on (1 = the next one) fails with `err`. For
  // Write, `partialBytes` > 0 makes that call a short write of so many bytes and the
  // following Write fail with `err` (a disk that fills up in the middle of a write).
  // `err` kOutOfMemory makes the call throw std::bad_alloc instead (memory running
  // out anywhere on the way to the disk).
  static constexpr int kOutOfMemory = -1;
  void FailCall(Op op, int nth, int err, size_t partialBytes = 0);
  // Calls so far (every call of the seam counts as one I/O step).
  uint64_t Calls() const {
    std::lock_guard<std::recursive_mutex> guard(mu_);
    return calls_;
  }
  // The process stops before call number `call` (counted as Calls() counts): that
  // call and every later one fail with EIO and do nothing. 0: never.
  void StopAtCall(uint64_t call) {
    std::lock_guard<std::recursive_mutex> guard(mu_);
    stopAt_ = call;
  }
  bool Stopped() const {
    std::lock_guard<std::recursive_mutex> guard(mu_);
    return stopAt_ != 0 && calls_ >= stopAt_;
  }

  // The crash: every descriptor is gone and the files are what the crash leaves.
  // `tornBytes`: with PowerCut, how many bytes of the last write (when it was not
  // synced since) reach the disk; nullopt keeps none of it.
  void CrashNow(Crash kind, std::optional<size_t> tornBytes = std::nullopt);

  // --- looking at and changing files directly (durable at once) ---
  bool Exists(const std::string& path) const;
  std::string Contents(const std::string& path) const;  // "" when missing
  void SetContents(const std::string& path, const std::string& bytes);
  std::vector<std::string> Names() const;  // every file, sorted
  int OpenDescriptors() const {
    std::lock_guard<std::recursive_mutex> guard(mu_);
    return static_cast<int>(fds_.size());
  }
  // "op path" per mutating call in order (open, write, fdatasync, fsync, ftruncate,
  // rename, unlink); for checking the order of steps.
  std::vector<std::string> Trace() const {
    std::lock_guard<std::recursive_mutex> guard(mu_);
    return trace_;
  }
  void ClearTrace() {
    std::lock_guard<std::recursive_mutex> guard(mu_);
    trace_.clear();
  }

 private:
  struct Node {
    std::string data;     // what reads see
    std::string durable;  // what survives a power cut
    ino_t ino = 0;
    mode_t mode = 0600;
    int lockedBy = -1;
  };
  struct OpenFile {
    std::shared_ptr<Node> node;  // null for a directory
    std::string path;
    int flags = 0;
    uint64_t offset = 0;
  };
  struct Fault {
    Op op;
    int remaining;  // calls of op to let pass first
    int err;
    size_t partial;
  };
  struct LastWrite {
    std::weak_ptr<Node> node;
    uint64_t offset = 0;
    std::string bytes;
  };

  // Counts the call; false (errno EIO) once stopped, or (errno set) when a fault hits.
  bool Enter(Op op, size_t* partial = nullptr);
  OpenFile* Find(int fd);
  bool DirectoryExists(const std::string& path) const;
  int MoveName(const char* from, const char* to);  // the rename after Enter
  void Record(const char* op, const std::string& path) { trace_.push_back(std::string(op) + " " + path); }

  mutable std::recursive_mutex mu_;                       // over everything below
  std::map<std::string, std::shared_ptr<Node>> names_;    // the names as they are
  std::map<std::string, std::shared_ptr<Node>> durable_;  // the names a power cut leaves
  std::set<std::string> directories_;
  std::map<int, OpenFile> fds_;
  std::vector<Fault> faults_;
  std::optional<LastWrite> lastWrite_;
  std::vector<std::string> trace_;
  uint64_t calls_ = 0;
  uint64_t stopAt_ = 0;
  int nextFd_ = 1000;
  ino_t nextIno_ = 1;
  int pendingWriteErr_ = 0;
};

}  // namespace testing_support
