// The state file "Torvane.dat": 13-byte passage records (key: 8 bytes, stamp: 4
// bytes, both signed little-endian; mark: 1 byte), no header, no padding. Reading
// and crash-safe writing of the whole file, independent of the service module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "apb/InfoItem.h"

namespace service {

constexpr size_t kStateRecordBytes = 13;
// A larger file is not read: it cannot be a register this server wrote.
constexpr uint64_t kMaxStateRecords = uint64_t{1} << 24;

void EncodeStateRecord(const apb::TAPBInfoItem& item, uint8_t* out);  // writes 13 bytes
apb::TAPBInfoItem DecodeStateRecord(const uint8_t* in);              // SendId, SendTick 0

enum class StateReadResult {
  Loaded,     // bytes holds the whole file (length a multiple of 13)
  Missing,    // no file: nothing to load
  BadLength,  // length not a multiple of 13: the whole file is ignored
  TooLarge,   // over kMaxStateRecords records: ignored
  Failed,     // could not be opened or read; error says why
};

// Reads the whole file at `path` into `bytes`. Thread rule: any thread.
StateReadResult ReadStateFile(const std::string& path, std::string& bytes, std::string& error);

// Replaces the file at `path` so that a failure at any point (crash, kill, full disk)
// leaves either the old or the new content: Open() creates "<path>.tmp" in the same
// directory (locked, mode 0600, empty), Append() adds bytes and starts them on their
// way to the disk at once, Commit() flushes the file, renames it over `path` and
// flushes the directory. A failed step, or destruction before a successful Commit(),
// removes the temporary file; `error` names the failed step. Concurrent writers of one
// path are serialised by the lock on the temporary file (the loser's Open() fails and
// leaves the file alone). Thread rule: one thread per writer.
class StateFileWriter {
 public:
  explicit StateFileWriter(std::string path);
  ~StateFileWriter();
  StateFileWriter(const StateFileWriter&) = delete;
  StateFileWriter& operator=(const StateFileWriter&) = delete;

  bool Open(std::string& error);
  bool Append(std::string_view bytes, std::string& error);
  bool Commit(std::string& error);

 private:
  bool Fail(const char* step, std::string& error);  // closes, removes the temporary file, false

  std::string path_;
  std::string tmp_;
  int fd_ = -1;  // the locked temporary file, once it is ours
  uint64_t written_ = 0;
  bool committed_ = false;
};

// The whole file in one go with a StateFileWriter. Thread rule: any thread.
bool WriteStateFile(const std::string& path, std::string_view bytes, std::string& error);

// Records per slice of a save (about 1 MB).
constexpr size_t kSaveSliceRecords = 80000;

}  // namespace service
