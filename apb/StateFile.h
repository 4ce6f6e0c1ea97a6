// The state file "Torvane.dat": 13-byte passage records (key: 8 bytes, stamp: 4
// bytes, both signed little-endian; mark: 1 byte), no header, no padding. Reading
// and crash-safe writing of the whole file, independent of the service module.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "apb/InfoItem.h"
#include "platform/FileSystem.h"

namespace apb {

constexpr size_t kStateRecordBytes = 13;

void EncodeStateRecord(const apb::TAPBInfoItem& item, uint8_t* out);  // writes 13 bytes
apb::TAPBInfoItem DecodeStateRecord(const uint8_t* in);               // SendId, SendTick 0

enum class StateReadResult {
  Loaded,     // bytes holds the whole file (length a multiple of 13)
  Missing,    // no file: nothing to load
  BadLength,  // length not a multiple of 13: the whole file is ignored
  TooLarge,   // needs more memory than the process can allocate: not read; error says how much
  Failed,     // could not be opened or read; error says why
};

// The most memory this process can still allocate, in bytes: the machine's memory and
// swap, the address-space and data limits (RLIMIT_AS, RLIMIT_DATA) less what the process
// already uses of them, and its control group's memory.max, whichever is smallest. Only
// what can never be had counts (not what other processes hold now), so a file is
// refused only when loading it could not succeed. Thread rule: any thread.
uint64_t AllocatableBytes();

// Reads the whole file at `path` into `bytes`. There is no bound on the number of records
// but memory: the file's bytes plus `extraBytesPerRecord` for each record (what the
// caller will hold per record besides) must fit in `memoryLimit`, and the buffer must be
// allocated; otherwise TooLarge. Thread rule: any thread.
StateReadResult ReadStateFile(const std::string& path, std::string& bytes, std::string& error,
                              uint64_t memoryLimit = AllocatableBytes(), uint64_t extraBytesPerRecord = 0);
// The same through `fs` instead of the file system set by SetStateFileSystem.
StateReadResult ReadStateFile(platform::FileSystem& fs, const std::string& path, std::string& bytes,
                              std::string& error, uint64_t memoryLimit, uint64_t extraBytesPerRecord);

// Moves a state file that cannot be loaded out of the way of the saves, so that what
// it holds is never replaced: renamed within its folder to
// "<path>.<reason>-YYYYMMDD-HHMMSS" (local time; "-2", "-3", ... added while that name
// is taken: an earlier file set aside is never replaced), then the folder flushed.
// True with `asidePath` once the file has its new name (`warning` says when the
// flush failed); false with `error` when it is still at `path`. Through the file
// system set by SetStateFileSystem. Thread rule: any thread.
bool SetStateFileAside(const std::string& path, const std::string& reason, std::string& asidePath,
                       std::string& error, std::string& warning);

// Test seam: the file system of every writer constructed without one, and of
// ReadStateFile without one (null: POSIX).
// Thread rule: set while no writer exists.
void SetStateFileSystem(platform::FileSystem* fs);

// Replaces the file at `path` so that a failure at any point (crash, kill, full disk)
// leaves either the old or the new content: Open() creates "<path>.tmp" in the same
// directory (locked, mode 0600, empty), Append() adds bytes and starts them on their
// way to the disk at once, Commit() flushes the file, renames it over `path` and
// flushes the directory. A failed step, or destruction before a successful Commit(),
// removes the temporary file; `error` names the failed step. Once the rename has put
// the new file in place the save has succeeded: a failing close or directory flush
// after it makes Commit() true with Warning() saying what failed. Anything but a
// regular file at the temporary name (a FIFO, a device) is refused without waiting on
// it and left alone. Concurrent writers of one path are serialised by the lock on the
// temporary file (the loser's Open() fails and leaves the file alone). Thread rule:
// one thread per writer.
class StateFileWriter {
 public:
  // `fs` (not owned, outlives the writer) replaces the POSIX calls; null: the one set
  // by SetStateFileSystem, or POSIX.
  explicit StateFileWriter(std::string path, platform::FileSystem* fs = nullptr);
  ~StateFileWriter();
  StateFileWriter(const StateFileWriter&) = delete;
  StateFileWriter& operator=(const StateFileWriter&) = delete;

  bool Open(std::string& error);
#ifndef _WIN32
  // After Open(), before Commit(): the new file gets this owner and group (changed only
  // where they differ from this process's) and these permission bits instead of 0600.
  // False with `error` when the system refuses (only root may give a file away).
  bool SetOwnerAndMode(uid_t owner, gid_t group, mode_t mode, std::string& error);
#endif
  bool Append(std::string_view bytes, std::string& error);
  bool Commit(std::string& error);
  // After a successful Commit(): what failed once the file was in place, or "".
  const std::string& Warning() const { return warning_; }
  // Committed and the directory flushed: the new content survives a power cut. Only
  // then may what the file now holds be dropped elsewhere (the journal).
  bool Durable() const { return durable_; }

 private:
  bool Fail(const char* step, std::string& error);  // closes, removes the temporary file, false

  platform::FileSystem* fs_;
  std::string path_;
  std::string tmp_;
  std::string warning_;
  int fd_ = -1;  // the locked temporary file, once it is ours
  uint64_t written_ = 0;
  bool committed_ = false;
  bool durable_ = false;
};

// The whole file in one go with a StateFileWriter; `warning` (when given) receives
// the writer's Warning(). Thread rule: any thread.
bool WriteStateFile(const std::string& path, std::string_view bytes, std::string& error,
                    std::string* warning = nullptr);

// Records per slice of a save (about 1 MB).
constexpr size_t kSaveSliceRecords = 80000;

}  // namespace apb
