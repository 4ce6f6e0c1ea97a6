// The file system as the server's durable files (the state file, the journal) see
// it: a small set of POSIX-shaped calls behind one seam, so that tests can keep what
// was synced apart from what was only written, crash at any call and fail any call.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/FileFlags.h"

namespace platform {

// The base class is the system's implementation: each call behaves as the POSIX call
// of its name (a negative result and errno on failure); on Windows it is built on the
// Win32 file API with the same results (win/FileSystemWin.cpp). A test derives from it to
// replace some calls, or replaces all of them with a simulated file system.
// Thread rule: any thread; an implementation states its own.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual int Open(const char* path, int flags, mode_t mode);
  virtual int Close(int fd);
  // At the descriptor's offset (at the end with O_APPEND); advances it.
  virtual ssize_t Write(int fd, const void* data, size_t size);
  // At `offset`; does not move the descriptor's offset.
  virtual ssize_t PRead(int fd, void* data, size_t size, off_t offset);
  // At `offset` (a descriptor opened without O_APPEND); does not move the descriptor's
  // offset.
  virtual ssize_t PWrite(int fd, const void* data, size_t size, off_t offset);
  virtual int Fsync(int fd);
  virtual int Fdatasync(int fd);
  virtual int Ftruncate(int fd, off_t length);
  virtual int Fstat(int fd, struct stat* st);
  virtual int Stat(const char* path, struct stat* st);
  virtual int Fchmod(int fd, mode_t mode);
#ifndef _WIN32
  // Windows files have no owner and group of this kind (their folder's access rules).
  virtual int Fchown(int fd, uid_t owner, gid_t group);
#endif
  virtual int Rename(const char* from, const char* to);
  // As Rename, but never replaces: fails with EEXIST when `to` exists (renameat2
  // RENAME_NOREPLACE; MoveFileExW without replace).
  virtual int RenameNoReplace(const char* from, const char* to);
  virtual int Unlink(const char* path);
  // An exclusive advisory lock that does not wait (flock LOCK_EX | LOCK_NB).
  virtual int LockExclusive(int fd);
  // A hint to start writing a range to the disk now (sync_file_range); no result,
  // it promises nothing: only Fsync / Fdatasync make data durable.
  virtual void StartWriteback(int fd, off_t offset, off_t length);
};

// The process's file system (the base class above). Thread rule: any thread.
FileSystem& SystemFileSystem();

// The characters that end a folder's name in a path: '/' on Linux; '\\' and '/' on
// Windows, where '\\' is the one this system writes (PreferredPathSeparator).
std::string_view PathSeparators();
char PreferredPathSeparator();
bool IsPathSeparator(char c);
// `folder` with a separator at its end (this system's own when one has to be added);
// an empty text stays empty.
std::string WithTrailingSeparator(std::string folder);
// The path of the file `name` in the folder of `path`: `name` alone when `path` is a
// bare file name.
std::string PathBeside(const std::string& path, const std::string& name);
// The directory part of a path: "." for a bare name, the root itself ("/", "C:\\")
// for a file in a root.
std::string DirectoryOf(const std::string& path);

// A path of this system's own text (bytes on Linux, UTF-8 on Windows) as the standard
// library's path, for std::filesystem and the file streams: on Windows converted to
// the wide text the system takes (a std::string would be read in the ANSI code page,
// which cannot hold most names), an empty path, which names no file, for a text that
// is not UTF-8. Thread rule: any thread.
std::filesystem::path NativePath(const std::string& path);

// Makes the entries of `directory` durable (a created, renamed or removed name).
// False with `error` naming the step when the directory cannot be opened or flushed.
// Thread rule: any thread.
bool SyncDirectory(FileSystem& fs, const std::string& directory, std::string& error);

// Writes all of `size` bytes, retrying on EINTR and short writes. False (errno set)
// when a call fails; `written` then says how many bytes did go out (they may be on
// their way to the disk). A write that takes nothing fails with EIO.
bool WriteAll(FileSystem& fs, int fd, const void* data, size_t size, size_t* written = nullptr);
// The same with PWrite from `offset` on.
bool WriteAllAt(FileSystem& fs, int fd, const void* data, size_t size, off_t offset);

}  // namespace platform
