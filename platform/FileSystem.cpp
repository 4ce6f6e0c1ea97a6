// Helpers built on the file-system seam (the calls themselves: FileSystemPosix.cpp,
// win/FileSystemWin.cpp).
#include "platform/FileSystem.h"

#include <fcntl.h>

#include <cerrno>

#include "platform/SystemError.h"

namespace platform {

bool IsPathSeparator(char c) { return PathSeparators().find(c) != std::string_view::npos; }

std::string WithTrailingSeparator(std::string folder) {
  // The emptiness test must come first: back() on an empty string is undefined, and adding a
  // separator to "" would name the root.
  if (!folder.empty() && !IsPathSeparator(folder.back())) folder += PreferredPathSeparator();
  return folder;
}

std::string PathBeside(const std::string& path, const std::string& name) {
  const auto slash = path.find_last_of(PathSeparators());
  // The cut at slash + 1 keeps the separator: "/var/a.db" with "b" has its last slash at 4 and
  // gives "/var/b".
  return slash == std::string::npos ? name : path.substr(0, slash + 1) + name;
}

std::string DirectoryOf(const std::string& path) {
  const auto slash = path.find_last_of(PathSeparators());
  if (slash == std::string::npos) return ".";
  // A root keeps its separator: "/" and "C:\" name it, "" and "C:" would not.
  if (slash == 0 || path[slash - 1] == ':') return path.substr(0, slash + 1);
  return path.substr(0, slash);
}

bool SyncDirectory(FileSystem& fs, const std::string& directory, std::string& error) {
  // Fsync needs a descriptor, and a directory can only be opened for reading; O_DIRECTORY makes
  // the call fail on anything else.
  const int fd = fs.Open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) {
    error = "cannot open the directory " + directory + ": " + SystemErrorText(errno);
    return false;
  }
  const bool synced = fs.Fsync(fd) == 0;
  // Close may overwrite errno, so the flush's reason is kept before it.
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
    // An interrupted call wrote nothing, so the same range is tried again with done unchanged.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    // A zero result sets no errno and would repeat forever, so it is turned into a failure with
    // EIO.
    if (n == 0) {
      errno = EIO;
      ok = false;
      break;
    }
    // After a short write the rest follows: if 4 of 10 bytes went out, the next call starts at
    // bytes + 4 with 6 left.
    done += static_cast<size_t>(n);
  }
  if (written != nullptr) *written = done;
  return ok;
}

bool WriteAllAt(FileSystem& fs, int fd, const void* data, size_t size, off_t offset) {
  const auto* bytes = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    // The file position moves along with the data: from offset 100 with 4 bytes done, the next
    // call writes at 104.
    const ssize_t n = fs.PWrite(fd, bytes + done, size - done, offset + static_cast<off_t>(done));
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

}  // namespace platform
