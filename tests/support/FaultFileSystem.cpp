// The simulated file system of the durability tests.
#include "FaultFileSystem.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace testing_support {
namespace {

// Keeps files in memory as shared nodes that hold both their current bytes and their synced bytes,
// and lets a test break or crash the calls that use them. Each seam call except the writeback hint
// takes the lock and passes through Enter, which counts it and may fail it before any state
// changes. Writes and name changes touch only the live state, and the sync calls copy it to the
// durable side. CrashNow then rebuilds the live state from one side or the other. Failures follow
// the POSIX convention of -1 with errno set.
int FailWith(int err) {
  errno = err;
  return -1;
}

// The access mode is a two-bit field, not separate flags (O_RDONLY is 0 on common systems), so it
// has to be masked out and compared.
bool Writable(int flags) { return (flags & O_ACCMODE) == O_WRONLY || (flags & O_ACCMODE) == O_RDWR; }

}  // namespace

FaultFileSystem::FaultFileSystem() {
  directories_.insert("/");
  directories_.insert(".");
}

void FaultFileSystem::MakeDirectory(const std::string& path) {
  std::lock_guard<std::recursive_mutex> guard(mu_);
  directories_.insert(path);
}

bool FaultFileSystem::DirectoryExists(const std::string& path) const { return directories_.count(path) != 0; }

// Faults add up: several can wait at once, each with its own countdown. With nth 3, the countdown
// goes 2, 1, 0 over the next three calls of that op, and the third one fails.
void FaultFileSystem::FailCall(Op op, int nth, int err, size_t partialBytes) {
  std::lock_guard<std::recursive_mutex> guard(mu_);
  faults_.push_back({op, nth, err, partialBytes});
}

// Must be called with mu_ held, once per seam call and before any change. The call is counted
// before the stop check, so StopAtCall(5) lets calls 1 to 4 through and fails the fifth.
bool FaultFileSystem::Enter(Op op, size_t* partial) {
  ++calls_;
  if (Stopped()) {
    errno = EIO;
    return false;
  }
  // The second half of a short write: this Write gets the error left by the previous one. It
  // returns before the countdown loop, so waiting Write faults do not count this call.
  if (op == Op::Write && pendingWriteErr_ != 0) {
    errno = pendingWriteErr_;
    pendingWriteErr_ = 0;
    return false;
  }
  // Every fault on this call counts it; the first one due fires.
  auto due = faults_.end();
  // A fault that comes due while an earlier one fires stays in the list at zero or below, and
  // fires on the next call of the same op. Two faults with nth 1 therefore fail two calls in a
  // row.
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->op == op && --it->remaining <= 0 && due == faults_.end()) due = it;
  }
  if (due != faults_.end()) {
    // Copied because the erase invalidates the iterator, and the fault is still read below.
    const Fault fault = *due;
    faults_.erase(due);
    if (op == Op::Write && fault.partial > 0 && partial != nullptr) {
      *partial = fault.partial;
      pendingWriteErr_ = fault.err;
      return true;
    }
    if (fault.err == kOutOfMemory) throw std::bad_alloc();
    errno = fault.err;
    return false;
  }
  return true;
}

FaultFileSystem::OpenFile* FaultFileSystem::Find(int fd) {
  const auto it = fds_.find(fd);
  return it == fds_.end() ? nullptr : &it->second;
}

int FaultFileSystem::Open(const char* path, int flags, mode_t mode) {
  std::lock_guard<std::recursive_mutex> guard(mu_);
  if (!Enter(Op::Open)) return -1;
  const std::string p = path;
  // As on a real disk, the parent must already exist; directories are never created implicitly.
  if (!DirectoryExists(platform::DirectoryOf(p))) return FailWith(ENOENT);
  if ((flags & O_DIRECTORY) != 0) {
    if (!DirectoryExists(p)) return FailWith(names_.count(p) != 0 ? ENOTDIR : ENOENT);
    // A null node marks the descriptor as a directory; the other calls test for that.
    fds_[nextFd_] = OpenFile{nullptr, p, flags, 0};
    return nextFd_++;
  }
  if (DirectoryExists(p)) return FailWith(EISDIR);
  auto it = names_.find(p);
  if (it != names_.end() && (flags & O_CREAT) != 0 && (flags & O_EXCL) != 0) return FailWith(EEXIST);
  // A new file enters names_ only. Until its directory is synced, durable_ does not know it and a
  // power cut removes it.
  if (it == names_.end()) {
    if ((flags & O_CREAT) == 0) return FailWith(ENOENT);
    auto node = std::make_shared<Node>();
    node->ino = nextIno_++;
    node->mode = mode & 07777;
    it = names_.emplace(p, node).first;
    Record("create", p);
  }
  // Only the live bytes are cleared. The synced content stays in the node, so a power cut before
  // the next sync brings the old file back.
  if ((flags & O_TRUNC) != 0 && Writable(flags)) it->second->data.clear();
  fds_[nextFd_] = OpenFile{it->second, p, flags, 0};
  return nextFd_++;
}

int FaultFileSystem::Close(int fd) {
  std::lock_guard<std::recursive_mutex> guard(mu_);
  if (!Enter(Op::Close)) {
    fds_.erase(fd);  // the descriptor is gone either way
    return -1;
  }
  OpenFile* of = Find(fd);
  if (of == nullptr) return FailWith(EBADF);
  // Only the descriptor that holds the lock releases it; closing another descriptor of the same
  // file leaves it in place.
  if (of->node && of->node->lockedBy == fd) of->node->lockedBy = -1;
  fds_.erase(fd);
  return 0;
}

ssize_t FaultFileSystem::Write(int fd, const void* data, size_t size) {
  std::lock_guard<std::recursive_mutex> guard(mu_);
  size_t partial = 0;
  if (!Enter(Op::Write, &partial)) return -1;
  OpenFile* of = Find(fd);
  if (of == nullptr || !of->node || !Writable(of->flags)) return FailWith(EBADF);
  // With FailCall(Op::Write, 1, ENOSPC, 3), a 10-byte write stores 3 bytes and returns 3, and the
  // caller's next Write returns -1 with ENOSPC.
  const size_t n = partial > 0 ? std::min(partial, size) : size;
  std::string& bytes = of->node->data;
  const uint64_t at = (of->flags & O_APPEND) != 0 ? bytes.size() : of->offset;
  if (bytes.size() < at + n) bytes.resize(at + n, '\0');
  std::memcpy(bytes.data() + at, data, n);
  of->offset = at + n;
  // Keeps a copy of the bytes for a torn write at a crash. The weak pointer does not keep a
  // removed file alive.
  lastWrite_ = LastWrite{of->node, at, std::string(static_cast<const char*>(data), n)};
  Record("write", of->path);
  return static_cast<ssize_t>(n);
}

// Shares Op::Write with Write, so faults count both kinds together. The descriptor's own offset is
// neither used nor moved.
ssize_t FaultFileSystem::PWrite(int fd, const void* data, size_t size, off_t offset) {
  std::lock_guard<std::recursive_mutex> guard(mu_);
  size_t partial = 0;
  if (!Enter(Op::Write, &partial)) return -1;
  OpenFile* of = Find(fd);
  if (of == nullptr || !of->node || !Writable(of->flags)) return FailWith(EBADF);
  if (offset < 0) return FailWith(EINVAL);
  const size_t n = partial > 0 ? std::min(partial, size) : size;
  std::string& bytes = of->node->data;
  const auto at = static_cast<uint64_t>(offset);
  if (bytes.size() < at + n) bytes.resize(at + n, '\0');
  std::memcpy(bytes.data() + at, data, n);
  lastWrite_ = LastWrite{of->node, at, std::string(static_cast<const char*>(data), n)};
  Record("write", of->path);
  return static_cast<ssize_t>(n);
}

ssize_t FaultFileSystem::PRead(int fd, void* data, size_t size, off_t offset) {
  std::lock_guard<std::recursive_mutex> guard(mu_);
  if (!Enter(Op::PRead)) return -1;
  OpenFile* of = Find(fd);
  if (of == nullptr) return FailWith(EBADF);
  if (!of->node) return FailWith(EISDIR);
  if (offset < 0) return FailWith(EINVAL);
  const std::string& bytes = of->node->data;
  const auto at = static_cast<uint64_t>(offset);
  // Reading at or past the end is end of file, not an error. It also keeps the subtraction below
  // from wrapping around.
  if (at >= bytes.size()) return 0;
  const size_t n = std::min<uint64_t>(size, bytes.size() - at);
  std::memcpy(data, bytes.data() + at, n);
  return static_cast<ssize_t>(n);
}

int FaultFileSystem::Fsync(int fd) {
  std::lock_guard<std::recursive_mutex> guard(mu_);
  if (!Enter(Op::Fsync)) return -1;
  OpenFile* of = Find(fd);
  if (of == nullptr) return FailWith(EBADF);
  Record("fsync", of->path);
  if (!of->node) {  // a directory: its names as they are now become durable
    // The directory's old durable names go first, then the current ones are added, so removals and
    // renames become durable as well as creations. Only direct children are affected: a rename
    // between two directories needs both synced.
    for (auto it = durable_.begin(); it != durable_.end();) {
      it = platform::DirectoryOf(it->first) == of->path ? durable_.erase(it) : std::next(it);
    }
    for (const auto& [name, node] : names_) {
      if (platform::DirectoryOf(name) == of->path) durable_[name] = node;
    }
    return 0;
  }
  of->node->durable = of->node->data;
  // Once synced, the write can no longer be torn. A last write to another file is kept.
  if (lastWrite_ && lastWrite_->node.lock() == of->node) lastWrite_.reset();
  return 0;
}

// Makes the content durable but not the file's name, which still needs an Fsync of its directory.
int FaultFileSystem::Fdatasync(int fd) {
  std::lock_guard<std::recursive_mutex> guard(mu_);
  if (!Enter(Op::Fdatasync)) return -1;
  OpenFile* of = Find(fd);
  if (of == nullptr) return FailWith(EBADF);
  if (!of->node) return FailWith(EINVAL);
  Record("fdatasync", of->path);
  of->node->durable = of->node->data;
  if (lastWrite_ && lastWrite_->node.lock() == of->node) lastWrite_.reset();
  return 0;
}

int FaultFileSystem::Ftruncate(int fd, off_t length) {
  std::lock_guard<std::recursive_mutex> guard(mu_);
  if (!Enter(Op::Ftruncate)) return -1;
  OpenFile* of = Find(fd);
  if (of == nullptr || !of->node || !Writable(of->flags)) return FailWith(EBADF);
  if (length < 0) return FailWith(EINVAL);
  // Shrinks or zero-extends the live bytes only; the durable ones keep their length until the next
  // sync.
  of->node->data.resize(static_cast<size_t>(length), '\0');
  Record("ftruncate", of->path);
  return 0;
}

int FaultFileSystem::Fstat(int fd, struct stat* st) {
  std::lock_guard<std::recursive_mutex> guard(mu_);
  if (!Enter(Op::Fstat)) return -1;
  OpenFile* of = Find(fd);
  if (of == nullptr) return FailWith(EBADF);
  *st = {};
  st->st_dev = 1;
  if (!of->node) {
    st->st_mode = S_IFDIR | 0755;
    return 0;
  }
  st->st_mode = S_IFREG | of->node->mode;
  st->st_ino = of->node->ino;
  st->st_size = static_cast<off_t>(of->node->data.size());
  return 0;
}

int FaultFileSystem::Stat(const char* path, struct stat* st) {
  std::lock_guard<std::recursive_mutex> guard(mu_);
  if (!Enter(Op::Stat)) return -1;
  *st = {};
  st->st_dev = 1;
  if (DirectoryExists(path)) {
    st->st_mode = S_IFDIR | 0755;
    return 0;
  }
  const auto it = names_.find(path);
  if (it == names_.end()) return FailWith(ENOENT);
  st->st_mode = S_IFREG | it->second->mode;
  st->st_ino = it->second->ino;
  st->st_size = static_cast<off_t>(it->second->data.size());
  return 0;
}

// The mode has no separate durable copy, so a change outlives a power cut without a sync. On a
// directory the call succeeds and changes nothing.
int FaultFileSystem::Fchmod(int fd, mode_t mode) {
  std::lock_guard<std::recursive_mutex> guard(mu_);
  if (!Enter(Op::Fchmod)) return -1;
  OpenFile* of = Find(fd);
  if (of == nullptr) return FailWith(EBADF);
  if (of->node) of->node->mode = mode & 07777;
  return 0;
}

int FaultFileSystem::Rename(const char* from, const char* to) {
  std::lock_guard<std::recursive_mutex> guard(mu_);
  if (!Enter(Op::Rename)) return -1;
  return MoveName(from, to);
}

int FaultFileSystem::RenameNoReplace(const char* from, const char* to) {
  std::lock_guard<std::recursive_mutex> guard(mu_);
  if (!Enter(Op::Rename)) return -1;
  // The check and the move run under one lock, so no other thread can create the target in
  // between.
  if (names_.count(to) != 0 || DirectoryExists(to)) return FailWith(EEXIST);
  return MoveName(from, to);
}

// An existing target file is replaced in names_, while durable_ keeps the old mapping until the
// directory is synced. Descriptors open on the replaced file keep its node.
int FaultFileSystem::MoveName(const char* from, const char* to) {
  const auto it = names_.find(from);
  if (it == names_.end()) return FailWith(ENOENT);
  if (DirectoryExists(to)) return FailWith(EISDIR);
  if (!DirectoryExists(platform::DirectoryOf(to))) return FailWith(ENOENT);
  const auto node = it->second;
  names_.erase(it);
  names_[to] = node;
  Record("rename", std::string(from) + " " + to);
  return 0;
}

int FaultFileSystem::Unlink(const char* path) {
  std::lock_guard<std::recursive_mutex> guard(mu_);
  if (!Enter(Op::Unlink)) return -1;
  // Removes the name only: open descriptors still share the node, and a durable name returns after
  // a power cut unless the directory was synced.
  if (names_.erase(path) == 0) return FailWith(DirectoryExists(path) ? EISDIR : ENOENT);
  Record("unlink", path);
  return 0;
}

int FaultFileSystem::LockExclusive(int fd) {
  std::lock_guard<std::recursive_mutex> guard(mu_);
  if (!Enter(Op::Lock)) return -1;
  OpenFile* of = Find(fd);
  if (of == nullptr) return FailWith(EBADF);
  if (!of->node) return 0;
  // Never waits: a lock held through another descriptor fails at once, even within the same
  // process. Locking again through the holder succeeds.
  if (of->node->lockedBy >= 0 && of->node->lockedBy != fd) return FailWith(EWOULDBLOCK);
  of->node->lockedBy = fd;
  return 0;
}

void FaultFileSystem::StartWriteback(int, off_t, off_t) {}  // a hint: changes nothing durable

void FaultFileSystem::CrashNow(Crash kind, std::optional<size_t> tornBytes) {
  std::lock_guard<std::recursive_mutex> guard(mu_);
  // Dropping the descriptors first frees nodes that no name holds any more.
  fds_.clear();
  if (kind == Crash::PowerCut) {
    names_ = durable_;
    for (auto& [name, node] : names_) node->data = node->durable;
    if (tornBytes && lastWrite_) {
      // The lock fails when the written file's name was never made durable, since its node went
      // with the old names; then there is nothing to tear.
      if (const auto node = lastWrite_->node.lock()) {
        const size_t n = std::min(*tornBytes, lastWrite_->bytes.size());
        std::string& bytes = node->data;
        // The torn bytes may start past the durable end, and the gap reads as zeros. With 4
        // durable bytes, a write at offset 6 and 2 torn bytes, the file becomes 8 bytes long.
        if (bytes.size() < lastWrite_->offset + n) bytes.resize(lastWrite_->offset + n, '\0');
        std::memcpy(bytes.data() + lastWrite_->offset, lastWrite_->bytes.data(), n);
      }
    }
  }
  // What is left is what the disk holds from now on.
  durable_ = names_;
  for (auto& [name, node] : names_) {
    node->durable = node->data;
    node->lockedBy = -1;
  }
  lastWrite_.reset();
  // The next run starts without faults or a stop. Calls() and the trace carry on, so a new
  // StopAtCall must be reckoned from the current count.
  faults_.clear();
  pendingWriteErr_ = 0;
  stopAt_ = 0;
}

bool FaultFileSystem::Exists(const std::string& path) const {
  std::lock_guard<std::recursive_mutex> guard(mu_);
  return names_.count(path) != 0;
}

std::string FaultFileSystem::Contents(const std::string& path) const {
  std::lock_guard<std::recursive_mutex> guard(mu_);
  const auto it = names_.find(path);
  return it == names_.end() ? std::string() : it->second->data;
}

void FaultFileSystem::SetContents(const std::string& path, const std::string& bytes) {
  std::lock_guard<std::recursive_mutex> guard(mu_);
  // An existing node is reused, so descriptors already open on the file see the new bytes. Enter
  // is not involved: the change is not counted, traced or subject to faults.
  auto& node = names_[path];
  if (!node) {
    node = std::make_shared<Node>();
    node->ino = nextIno_++;
  }
  node->data = bytes;
  node->durable = bytes;
  durable_[path] = node;
}

std::vector<std::string> FaultFileSystem::Names() const {
  std::lock_guard<std::recursive_mutex> guard(mu_);
  std::vector<std::string> names;
  for (const auto& [name, node] : names_) names.push_back(name);
  return names;
}

}  // namespace testing_support
