// The state file's save on a thread of its own (BackgroundSave.h).
#include "service/BackgroundSave.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <string_view>
#include <utility>

#include "apb/InfoList.h"
#include "apb/StateFile.h"

namespace service {

namespace {

// Turns records first..first+count-1 of the snapshot into the file's layout, each at
// 13 * i; returns the bytes written.
size_t EncodeSnapshotInPlace(uint8_t* buffer, size_t first, size_t count) {
  // Record i is read whole before its 13 bytes are written at 13 * i, which lies below
  // every later record's 24 bytes (at 24 * j, j > i): nothing unread is overwritten.
  for (size_t i = first; i < first + count; ++i) {
    apb::TAPBInfoItem item;
    std::memcpy(&item, buffer + i * sizeof(apb::TAPBInfoItem), sizeof(apb::TAPBInfoItem));
    apb::EncodeStateRecord(item, buffer + i * apb::kStateRecordBytes);
  }
  return count * apb::kStateRecordBytes;
}

}  // namespace

BackgroundSave::~BackgroundSave() {
  if (thread_.joinable()) thread_.join();
}

size_t BackgroundSave::Snapshot(apb::TAPBInfoList& reg) {
  platform::LockGuard guard(reg.ListLock());
  const size_t records = static_cast<size_t>(reg.Count());
  const size_t bytes = records * sizeof(apb::TAPBInfoItem);
  if (bytes > capacity_) {
    // Uninitialised: every byte the saver reads is copied below. A little room for
    // growth, so a register that grows by a few records does not allocate at every save.
    const size_t capacity = bytes + bytes / 8;
    buffer_.reset();
    capacity_ = 0;  // until the new buffer is there (the allocation may throw)
    buffer_.reset(new uint8_t[capacity]);
    capacity_ = capacity;
  }
  // The records as they lie: a memcpy per chunk runs at memory speed, where encoding
  // them one by one took twice as long; the encoding is the saver thread's.
  uint8_t* out = buffer_.get();
  reg.ForEachRun([&out](const apb::TAPBInfoItem* items, int n) {
    const size_t runBytes = static_cast<size_t>(n) * sizeof(apb::TAPBInfoItem);
    std::memcpy(out, items, runBytes);
    out += runBytes;
  });
  records_ = records;
  pending_ = SaveOutcome{};
  pending_.records = records;
  return records;
}

void BackgroundSave::Start(std::string path, uint64_t mark, std::chrono::steady_clock::time_point started,
                           platform::FileSystem* fs) {
  pending_.mark = mark;
  pending_.started = started;
  {
    platform::LockGuard guard(lock_);
    done_ = false;
  }
  thread_ = std::thread([this, path = std::move(path), fs]() mutable { Write(std::move(path), fs); });
}

void BackgroundSave::Write(std::string path, platform::FileSystem* fs) {
  SaveOutcome outcome = pending_;
  const auto writeStart = std::chrono::steady_clock::now();
  try {
    apb::StateFileWriter writer(std::move(path), fs);
    // In slices, each encoded and handed to the disk while the next is encoded (as
    // the save on the worker does), not one write of the whole file.
    bool ok = writer.Open(outcome.error);
    for (size_t at = 0; ok && at < records_; at += apb::kSaveSliceRecords) {
      const size_t n = std::min(apb::kSaveSliceRecords, records_ - at);
      const size_t bytes = EncodeSnapshotInPlace(buffer_.get(), at, n);
      ok = writer.Append(
          std::string_view(reinterpret_cast<const char*>(buffer_.get() + at * apb::kStateRecordBytes), bytes),
          outcome.error);
    }
    outcome.saved = ok && writer.Commit(outcome.error);
    outcome.warning = writer.Warning();
    outcome.durable = outcome.saved && writer.Durable();
  } catch (const std::exception& e) {
    outcome.saved = false;
    outcome.durable = false;
    outcome.error = e.what();
  }
  outcome.writeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - writeStart).count();
  platform::LockGuard guard(lock_);
  outcome_ = std::move(outcome);
  done_ = true;
}

std::optional<SaveOutcome> BackgroundSave::TakeIfDone() {
  if (!thread_.joinable()) return std::nullopt;
  {
    platform::LockGuard guard(lock_);
    if (!done_) return std::nullopt;
  }
  return Wait();
}

std::optional<SaveOutcome> BackgroundSave::Wait() {
  if (!thread_.joinable()) return std::nullopt;
  thread_.join();
  platform::LockGuard guard(lock_);
  return std::move(outcome_);
}

}  // namespace service
