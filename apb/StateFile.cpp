// State file layout, reading and crash-safe writing.
#include "apb/StateFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#include "platform/Clock.h"
#include "platform/MemoryLimit.h"
#include "platform/SystemError.h"

namespace apb {
namespace {

// Closes through the file system on every way out.
class Fd {
 public:
  Fd(platform::FileSystem& fs, int fd) : fs_(fs), fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) fs_.Close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  platform::FileSystem& fs_;
  int fd_;
};

platform::FileSystem* g_fileSystem = nullptr;  // SetStateFileSystem

platform::FileSystem& DefaultFileSystem() {
  return g_fileSystem != nullptr ? *g_fileSystem : platform::SystemFileSystem();
}

}  // namespace

void SetStateFileSystem(platform::FileSystem* fs) { g_fileSystem = fs; }

uint64_t AllocatableBytes() { return platform::AllocatableBytes(); }

void EncodeStateRecord(const apb::TAPBInfoItem& item, uint8_t* out) {
  auto key = static_cast<uint64_t>(item.Key);
  auto stamp = static_cast<uint32_t>(item.Stamp);
  if constexpr (std::endian::native == std::endian::little) {
    // Two stores instead of twelve: a million records are copied per save.
    std::memcpy(out, &key, 8);
    std::memcpy(out + 8, &stamp, 4);
  } else {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(key >> (8 * i));
    for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(stamp >> (8 * i));
  }
  out[12] = item.Mark;
}

apb::TAPBInfoItem DecodeStateRecord(const uint8_t* in) {
  uint64_t key = 0;
  uint32_t stamp = 0;
  for (int i = 0; i < 8; ++i) key |= static_cast<uint64_t>(in[i]) << (8 * i);
  for (int i = 0; i < 4; ++i) stamp |= static_cast<uint32_t>(in[8 + i]) << (8 * i);
  apb::TAPBInfoItem item;
  item.Key = static_cast<int64_t>(key);
  item.Stamp = static_cast<int32_t>(stamp);
  item.Mark = in[12];
  return item;
}

StateReadResult ReadStateFile(const std::string& path, std::string& bytes, std::string& error,
                              uint64_t memoryLimit, uint64_t extraBytesPerRecord) {
  return ReadStateFile(DefaultFileSystem(), path, bytes, error, memoryLimit, extraBytesPerRecord);
}

StateReadResult ReadStateFile(platform::FileSystem& fs, const std::string& path, std::string& bytes,
                              std::string& error, uint64_t memoryLimit, uint64_t extraBytesPerRecord) {
  bytes.clear();
  // Non-blocking, so that a FIFO in the file's place is refused below instead of holding
  // the start until someone writes to it; reads of a regular file are not affected.
  Fd fd(fs, fs.Open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0));
  if (fd.get() < 0) {
    if (errno == ENOENT) return StateReadResult::Missing;
    error = "cannot open " + path + ": " + platform::SystemErrorText(errno);
    return StateReadResult::Failed;
  }
  struct stat st = {};
  if (fs.Fstat(fd.get(), &st) != 0) {
    error = "cannot read the length of " + path + ": " + platform::SystemErrorText(errno);
    return StateReadResult::Failed;
  }
  if (!S_ISREG(st.st_mode)) {
    error = path + " is not a regular file";
    return StateReadResult::Failed;
  }
  const auto length = static_cast<uint64_t>(st.st_size);
  if (length % kStateRecordBytes != 0) {
    error = path + " is " + std::to_string(length) + " bytes long, not a multiple of 13";
    return StateReadResult::BadLength;
  }
  // No bound on the count: whatever a server wrote, a server must load. Memory is the
  // bound, and a file that cannot fit is refused whole, before anything is allocated.
  const uint64_t records = length / kStateRecordBytes;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();  // the sums below stop there
  const uint64_t perRecord =
      extraBytesPerRecord > kMax - kStateRecordBytes ? kMax : kStateRecordBytes + extraBytesPerRecord;
  const uint64_t needed = records > kMax / perRecord ? kMax : records * perRecord;
  auto tooLarge = [&](const std::string& why) {
    error = path + " holds " + std::to_string(records) + " records, which need at least " +
            std::to_string(needed) + " bytes of memory; " + why;
    bytes.clear();
    return StateReadResult::TooLarge;
  };
  if (needed > memoryLimit) return tooLarge("at most " + std::to_string(memoryLimit) + " can be allocated");
  if (length > bytes.max_size()) return tooLarge("more than one buffer can hold");
  try {
    bytes.resize(static_cast<size_t>(length));
  } catch (const std::bad_alloc&) {
    return tooLarge("a buffer of " + std::to_string(length) + " bytes cannot be allocated");
  } catch (const std::length_error&) {
    return tooLarge("more than one buffer can hold");
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = fs.PRead(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = "cannot read " + path + ": " +
              (n < 0 ? platform::SystemErrorText(errno) : "file shrank while read");
      bytes.clear();
      return StateReadResult::Failed;
    }
    done += static_cast<size_t>(n);
  }
  return StateReadResult::Loaded;
}

bool SetStateFileAside(const std::string& path, const std::string& reason, std::string& asidePath,
                       std::string& error, std::string& warning) {
  platform::FileSystem& fs = DefaultFileSystem();
  const platform::LocalDateTime t = platform::LocalNow();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  const std::string base = path + "." + reason + "-" + stamp;
  asidePath.clear();
  warning.clear();
  int err = 0;
  for (int n = 1; n <= 1000; ++n) {
    const std::string candidate = n == 1 ? base : base + "-" + std::to_string(n);
    if (fs.RenameNoReplace(path.c_str(), candidate.c_str()) == 0) {
      asidePath = candidate;
      break;
    }
    err = errno;
    if (err != EEXIST) break;
  }
  if (asidePath.empty()) {
    // Without the time in it: the gate logs the same failure once, not once a second.
    error = "cannot rename " + path + " to " + path + "." + reason +
            "-<date>-<time>: " + platform::SystemErrorText(err);
    return false;
  }
  std::string why;
  if (!platform::SyncDirectory(fs, platform::DirectoryOf(path), why)) {
    warning = why + " (the new name may be lost at a power cut)";
  }
  return true;
}

StateFileWriter::StateFileWriter(std::string path, platform::FileSystem* fs)
    : fs_(fs != nullptr ? fs : &DefaultFileSystem()), path_(std::move(path)), tmp_(path_ + ".tmp") {}

StateFileWriter::~StateFileWriter() {
  if (fd_ < 0) return;
  fs_->Close(fd_);
  // Ours and not renamed into place: the previous state file stays as it was.
  if (!committed_) fs_->Unlink(tmp_.c_str());
}

bool StateFileWriter::Fail(const char* step, std::string& error) {
  error = std::string("cannot ") + step + " " + tmp_ + ": " + platform::SystemErrorText(errno);
  fs_->Close(fd_);
  fd_ = -1;
  fs_->Unlink(tmp_.c_str());
  return false;
}

bool StateFileWriter::Open(std::string& error) {
  // Non-blocking, so that a FIFO at the temporary name fails at once (no reader) or is
  // refused below (a reader) instead of holding the worker until someone reads it.
  Fd fd(*fs_, fs_->Open(tmp_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (fd.get() < 0) {
    error = "cannot create " + tmp_ + ": " + platform::SystemErrorText(errno);
    return false;
  }
  // Not ours to write, truncate or remove: a save needs a regular file there.
  struct stat kind = {};
  if (fs_->Fstat(fd.get(), &kind) != 0) {
    error = "cannot examine " + tmp_ + ": " + platform::SystemErrorText(errno);
    return false;
  }
  if (!S_ISREG(kind.st_mode)) {
    error = tmp_ + " is not a regular file; remove it so that the state file can be saved";
    return false;
  }
  // Another writer of the same file (a second server started by hand) holds it:
  // leave its file alone and try again at the next save.
  if (fs_->LockExclusive(fd.get()) != 0) {
    error = "cannot lock " + tmp_ + ": " + platform::SystemErrorText(errno);
    return false;
  }
  // The file locked may meanwhile have been renamed into place by that writer.
  struct stat opened = {};
  struct stat named = {};
  if (fs_->Fstat(fd.get(), &opened) != 0 || fs_->Stat(tmp_.c_str(), &named) != 0 ||
      opened.st_ino != named.st_ino || opened.st_dev != named.st_dev) {
    error = tmp_ + " was replaced while it was opened";
    return false;
  }
  fd_ = fd.release();  // ours from here on: a failure removes it
  if (fs_->Fchmod(fd_, 0600) != 0)
    return Fail("set the mode of", error);  // a left-over file keeps its old mode otherwise
  if (fs_->Ftruncate(fd_, 0) != 0) return Fail("truncate", error);
  return true;
}

#ifndef _WIN32
bool StateFileWriter::SetOwnerAndMode(uid_t owner, gid_t group, mode_t mode, std::string& error) {
  if (fd_ < 0 || committed_) {
    error = "the state file writer is not open";
    return false;
  }
  struct stat st = {};
  if (fs_->Fstat(fd_, &st) != 0) return Fail("examine", error);
  if ((st.st_uid != owner || st.st_gid != group) && fs_->Fchown(fd_, owner, group) != 0) {
    const std::string step = "give the owner " + std::to_string(owner) + ":" + std::to_string(group) + " to";
    return Fail(step.c_str(), error);
  }
  if (fs_->Fchmod(fd_, mode) != 0) return Fail("set the mode of", error);
  return true;
}
#endif

bool StateFileWriter::Append(std::string_view bytes, std::string& error) {
  if (fd_ < 0 || committed_) {
    error = "the state file writer is not open";
    return false;
  }
  if (!platform::WriteAll(*fs_, fd_, bytes.data(), bytes.size())) return Fail("write", error);
  // Start this slice on its way to the disk now, while the caller produces the next;
  // the flush at the end then waits for little. Only a hint: Commit() flushes all.
  fs_->StartWriteback(fd_, static_cast<off_t>(written_), static_cast<off_t>(bytes.size()));
  written_ += bytes.size();
  return true;
}

bool StateFileWriter::Commit(std::string& error) {
  if (fd_ < 0 || committed_) {
    error = "the state file writer is not open";
    return false;
  }
  if (fs_->Fsync(fd_) != 0) return Fail("flush", error);
  if (fs_->Rename(tmp_.c_str(), path_.c_str()) != 0)
    return Fail("rename over the state file", error);  // still locked
  // From here the new file is in place with its content on the disk: the save has
  // succeeded, and what fails below is only reported.
  committed_ = true;
  warning_.clear();
  const int fd = fd_;
  fd_ = -1;
  if (fs_->Close(fd) != 0) warning_ = "cannot close " + path_ + ": " + platform::SystemErrorText(errno);
  // The rename itself must reach the disk, or a power cut could bring back the old name.
  const std::string dir = platform::DirectoryOf(path_);
  const int dirFd = fs_->Open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  const bool dirSynced = dirFd >= 0 && fs_->Fsync(dirFd) == 0;
  const int dirErrno = errno;
  if (dirFd >= 0) fs_->Close(dirFd);
  durable_ = dirSynced;
  if (!dirSynced) {
    if (!warning_.empty()) warning_ += "; ";
    warning_ += "directory sync failed: cannot flush the directory " + dir + ": " +
                platform::SystemErrorText(dirErrno) + " (the rename may be lost at a power cut)";
  }
  return true;
}

bool WriteStateFile(const std::string& path, std::string_view bytes, std::string& error,
                    std::string* warning) {
  StateFileWriter writer(path);
  const bool ok = writer.Open(error) && writer.Append(bytes, error) && writer.Commit(error);
  if (warning != nullptr) *warning = writer.Warning();
  return ok;
}

}  // namespace apb
