// State file layout, reading and crash-safe writing, and the module's load and save.
#include "service/StateFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>

#include "platform/Log.h"
#include "platform/SystemError.h"
#include "service/Main.h"

namespace service {
namespace {

// Closes on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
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
  int fd_;
};

std::string DirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool WriteAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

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

StateReadResult ReadStateFile(const std::string& path, std::string& bytes, std::string& error) {
  bytes.clear();
  // Non-blocking, so that a FIFO in the file's place is refused below instead of holding
  // the start until someone writes to it; reads of a regular file are not affected.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return StateReadResult::Missing;
    error = "cannot open " + path + ": " + platform::SystemErrorText(errno);
    return StateReadResult::Failed;
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) {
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
  if (length / kStateRecordBytes > kMaxStateRecords) {
    error = path + " holds more than " + std::to_string(kMaxStateRecords) + " records";
    return StateReadResult::TooLarge;
  }
  bytes.resize(static_cast<size_t>(length));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = "cannot read " + path + ": " + (n < 0 ? platform::SystemErrorText(errno) : "file shrank while read");
      bytes.clear();
      return StateReadResult::Failed;
    }
    done += static_cast<size_t>(n);
  }
  return StateReadResult::Loaded;
}

StateFileWriter::StateFileWriter(std::string path) : path_(std::move(path)), tmp_(path_ + ".tmp") {}

StateFileWriter::~StateFileWriter() {
  if (fd_ < 0) return;
  ::close(fd_);
  // Ours and not renamed into place: the previous state file stays as it was.
  if (!committed_) ::unlink(tmp_.c_str());
}

bool StateFileWriter::Fail(const char* step, std::string& error) {
  error = std::string("cannot ") + step + " " + tmp_ + ": " + platform::SystemErrorText(errno);
  ::close(fd_);
  fd_ = -1;
  ::unlink(tmp_.c_str());
  return false;
}

bool StateFileWriter::Open(std::string& error) {
  Fd fd(::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) {
    error = "cannot create " + tmp_ + ": " + platform::SystemErrorText(errno);
    return false;
  }
  // Another writer of the same file (a second server started by hand) holds it:
  // leave its file alone and try again at the next save.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    error = "cannot lock " + tmp_ + ": " + platform::SystemErrorText(errno);
    return false;
  }
  // The file locked may meanwhile have been renamed into place by that writer.
  struct stat opened{};
  struct stat named{};
  if (::fstat(fd.get(), &opened) != 0 || ::stat(tmp_.c_str(), &named) != 0 || opened.st_ino != named.st_ino ||
      opened.st_dev != named.st_dev) {
    error = tmp_ + " was replaced while it was opened";
    return false;
  }
  fd_ = fd.release();  // ours from here on: a failure removes it
  if (::fchmod(fd_, 0600) != 0) return Fail("set the mode of", error);  // a left-over file keeps its old mode otherwise
  if (::ftruncate(fd_, 0) != 0) return Fail("truncate", error);
  return true;
}

bool StateFileWriter::Append(std::string_view bytes, std::string& error) {
  if (fd_ < 0 || committed_) {
    error = "the state file writer is not open";
    return false;
  }
  if (!WriteAll(fd_, bytes)) return Fail("write", error);
  // Start this slice on its way to the disk now, while the caller produces the next;
  // the flush at the end then waits for little. Only a hint: Commit() flushes all.
  ::sync_file_range(fd_, static_cast<off_t>(written_), static_cast<off_t>(bytes.size()), SYNC_FILE_RANGE_WRITE);
  written_ += bytes.size();
  return true;
}

bool StateFileWriter::Commit(std::string& error) {
  if (fd_ < 0 || committed_) {
    error = "the state file writer is not open";
    return false;
  }
  if (::fsync(fd_) != 0) return Fail("flush", error);
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) return Fail("rename over the state file", error);  // still locked
  committed_ = true;
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    error = "cannot close " + path_ + ": " + platform::SystemErrorText(errno);
    return false;
  }
  // The rename itself must reach the disk, or a power cut could bring back the old name.
  const std::string dir = DirectoryOf(path_);
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() < 0 || ::fsync(dirFd.get()) != 0) {
    error = "cannot flush the directory " + dir + ": " + platform::SystemErrorText(errno);
    return false;
  }
  return true;
}

bool WriteStateFile(const std::string& path, std::string_view bytes, std::string& error) {
  StateFileWriter writer(path);
  return writer.Open(error) && writer.Append(bytes, error) && writer.Commit(error);
}

// ---- the module's operations ----

void TSKD_APB_Server::LoadStateFile() {
  if (!InfoList) return;
  const std::string path = StateFilePath();
  std::string bytes;
  std::string error;
  switch (ReadStateFile(path, bytes, error)) {
    case StateReadResult::Missing:
      platform::LogInfo("no state file at " + path + ": the register starts empty");
      return;
    case StateReadResult::BadLength:
    case StateReadResult::TooLarge:
      platform::LogWarning("state file ignored: " + error);
      return;
    case StateReadResult::Failed:
      platform::LogError("state file not loaded: " + error);
      return;
    case StateReadResult::Loaded:
      break;
  }
  const size_t count = bytes.size() / kStateRecordBytes;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  InfoList->Lock();
  try {
    InfoList->Clear();
    for (size_t i = 0; i < count; ++i) InfoList->AddOrUpdate(DecodeStateRecord(data + i * kStateRecordBytes), false);
  } catch (const std::exception& e) {
    platform::LogError("state file partly loaded: " + std::string(e.what()));
  }
  const int held = InfoList->Count();
  InfoList->Unlock();
  platform::LogInfo("state file loaded: " + std::to_string(held) + " records from " + path);
}

void TSKD_APB_Server::SaveStateFile() {
  if (!InfoList) return;
  std::string error;
  bool saved = false;
  InfoList->Lock();
  try {
    // An empty register never touches the file.
    if (InfoList->Count() == 0) {
      InfoList->Unlock();
      return;
    }
    // The records go out in slices of a fixed size, each handed to the disk while
    // the next is encoded, instead of one buffer for the whole register.
    StateFileWriter writer(StateFilePath());
    bool ok = writer.Open(error);
    const auto slice = std::make_unique<uint8_t[]>(kSaveSliceRecords * kStateRecordBytes);
    size_t filled = 0;
    InfoList->ForEach([&](const apb::TAPBInfoItem& item) {
      if (!ok) return;
      EncodeStateRecord(item, slice.get() + filled);
      filled += kStateRecordBytes;
      if (filled == kSaveSliceRecords * kStateRecordBytes) {
        ok = writer.Append(std::string_view(reinterpret_cast<const char*>(slice.get()), filled), error);
        filled = 0;
      }
    });
    if (ok && filled > 0) ok = writer.Append(std::string_view(reinterpret_cast<const char*>(slice.get()), filled), error);
    saved = ok && writer.Commit(error);
  } catch (const std::exception& e) {
    error = e.what();
  }
  InfoList->Unlock();
  if (!saved) platform::LogError("state file not saved: " + error);
}

}  // namespace service
