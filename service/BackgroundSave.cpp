// The state file's save on a thread of its own (BackgroundSave.h).
#include "service/BackgroundSave.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <new>
#include <string_view>
#include <utility>

#include "apb/InfoList.h"
#include "apb/StateFile.h"

namespace service {

BackgroundSave::~BackgroundSave() {
  if (thread_.joinable()) thread_.join();
}

size_t BackgroundSave::Snapshot(apb::TAPBInfoList& reg) {
  platform::LockGuard guard(reg.ListLock());
  const size_t records = static_cast<size_t>(reg.Count());
  const size_t bytes = records * apb::kStateRecordBytes;
  if (bytes > capacity_) {
    // Uninitialised: every byte is written below. A little room for growth, so a
    // register that grows by a few records does not allocate at every save.
    const size_t capacity = bytes + bytes / 8;
    buffer_.reset();
    capacity_ = 0;  // until the new buffer is there (the allocation may throw)
    buffer_.reset(new uint8_t[capacity]);
    capacity_ = capacity;
  }
  uint8_t* out = buffer_.get();
  if constexpr (std::endian::native == std::endian::little) {
    // The layout in line (what EncodeStateRecord writes), without a call per record:
    // this copy is the loop's whole share of the save.
    reg.ForEach([&out](const apb::TAPBInfoItem& item) {
      std::memcpy(out, &item.Key, 8);
      std::memcpy(out + 8, &item.Stamp, 4);
      out[12] = item.Mark;
      out += apb::kStateRecordBytes;
    });
  } else {
    reg.ForEach([&out](const apb::TAPBInfoItem& item) {
      apb::EncodeStateRecord(item, out);
      out += apb::kStateRecordBytes;
    });
  }
  bytes_ = bytes;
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
    // In slices, each handed to the disk while the next is copied in (as the save on
    // the worker does), not one write of the whole file.
    bool ok = writer.Open(outcome.error);
    constexpr size_t kSlice = apb::kSaveSliceRecords * apb::kStateRecordBytes;
    for (size_t at = 0; ok && at < bytes_; at += kSlice) {
      const size_t n = std::min(kSlice, bytes_ - at);
      ok = writer.Append(std::string_view(reinterpret_cast<const char*>(buffer_.get() + at), n),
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
