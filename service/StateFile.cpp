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
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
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

bool WriteStateFile(const std::string& path, std::string_view bytes, std::string& error) {
  const std::string tmp = path + ".tmp";
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) {
    error = "cannot create " + tmp + ": " + platform::SystemErrorText(errno);
    return false;
  }
  // Another writer of the same file (a second server started by hand) holds it:
  // leave its file alone and try again at the next save.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    error = "cannot lock " + tmp + ": " + platform::SystemErrorText(errno);
    return false;
  }
  // The file locked may meanwhile have been renamed into place by that writer.
  struct stat opened{};
  struct stat named{};
  if (::fstat(fd.get(), &opened) != 0 || ::stat(tmp.c_str(), &named) != 0 || opened.st_ino != named.st_ino ||
      opened.st_dev != named.st_dev) {
    error = tmp + " was replaced while it was opened";
    return false;
  }
  const char* step = nullptr;
  if (::fchmod(fd.get(), 0600) != 0) {  // a left-over temporary file keeps its old mode otherwise
    step = "set the mode of";
  } else if (::ftruncate(fd.get(), 0) != 0) {
    step = "truncate";
  } else if (!WriteAll(fd.get(), bytes)) {
    step = "write";
  } else if (::fsync(fd.get()) != 0) {
    step = "flush";
  } else if (::rename(tmp.c_str(), path.c_str()) != 0) {  // still locked: nobody writes it now
    step = "rename over the state file";
  }
  if (step != nullptr) {
    error = std::string("cannot ") + step + " " + tmp + ": " + platform::SystemErrorText(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  if (::close(fd.release()) != 0) {
    error = "cannot close " + path + ": " + platform::SystemErrorText(errno);
    return false;
  }
  // The rename itself must reach the disk, or a power cut could bring back the old name.
  const std::string dir = DirectoryOf(path);
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() < 0 || ::fsync(dirFd.get()) != 0) {
    error = "cannot flush the directory " + dir + ": " + platform::SystemErrorText(errno);
    return false;
  }
  return true;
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
  // One buffer for the whole file, filled without being cleared first (every byte is
  // written): at a million records clearing it would cost as much as filling it.
  std::unique_ptr<uint8_t[]> buffer;
  size_t size = 0;
  InfoList->Lock();
  try {
    const int count = InfoList->Count();
    if (count > 0) {
      size = static_cast<size_t>(count) * kStateRecordBytes;
      buffer.reset(new uint8_t[size]);
      uint8_t* out = buffer.get();
      InfoList->ForEach([&out](const apb::TAPBInfoItem& item) {
        EncodeStateRecord(item, out);
        out += kStateRecordBytes;
      });
    }
  } catch (const std::exception& e) {
    InfoList->Unlock();
    platform::LogError("state file not saved: " + std::string(e.what()));
    return;
  }
  InfoList->Unlock();
  // An empty register never touches the file.
  if (size == 0) return;
  std::string error;
  const std::string_view bytes(reinterpret_cast<const char*>(buffer.get()), size);
  if (!WriteStateFile(StateFilePath(), bytes, error)) platform::LogError("state file not saved: " + error);
}

}  // namespace service
