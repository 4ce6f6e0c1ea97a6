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

// Replaces the file at `path` with `bytes` so that a failure at any point (crash,
// kill, full disk) leaves either the old or the new content: writes "<path>.tmp" in
// the same directory, flushes it to disk, renames it over `path` and flushes the
// directory. On failure the temporary file is removed and `error` names the failed
// step. Thread rule: any thread; concurrent writers of one path are serialised by
// a lock on the temporary file (the loser fails).
bool WriteStateFile(const std::string& path, std::string_view bytes, std::string& error);

}  // namespace service
