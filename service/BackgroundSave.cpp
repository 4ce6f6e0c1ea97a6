// The state file's save on a thread of its own (BackgroundSave.h).
#include "service/BackgroundSave.h"

#include <algorithm>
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
  reg.Freeze(snapshot_);
  pending_ = SaveOutcome{};
  pending_.records = snapshot_.Count();
  return pending_.records;
}

void BackgroundSave::Start(std::string path, uint64_t mark, std::chrono::steady_clock::time_point started,
                           platform::FileSystem* fs) {
  pending_.mark = mark;
  pending_.started = started;
  {
    platform::LockGuard guard(lock_);
    done_ = false;
  }
  try {
    thread_ = std::thread([this, path = std::move(path), fs]() mutable { Write(std::move(path), fs); });
  } catch (...) {
    snapshot_.Clear();  // no save: the register need not copy what it writes to
    throw;
  }
}

void BackgroundSave::Write(std::string path, platform::FileSystem* fs) {
  SaveOutcome outcome = pending_;
  const auto writeStart = std::chrono::steady_clock::now();
  try {
    apb::StateFileWriter writer(std::move(path), fs);
    // In slices, each encoded and handed to the disk while the next is encoded (as
    // the save on the worker does), not one write of the whole file.
    bool ok = writer.Open(outcome.error);
    // No larger than the file, and not cleared: every byte written is encoded first.
    const size_t sliceBytes =
        std::min(apb::kSaveSliceRecords, std::max<size_t>(snapshot_.Count(), 1)) * apb::kStateRecordBytes;
    const std::unique_ptr<uint8_t[]> slice(new uint8_t[sliceBytes]);
    size_t filled = 0;
    const auto flush = [&]() {
      ok = ok &&
           writer.Append(std::string_view(reinterpret_cast<const char*>(slice.get()), filled), outcome.error);
      filled = 0;
    };
    snapshot_.ForEachRun([&](const apb::TAPBInfoItem* items, int n) {
      for (int i = 0; ok && i < n; ++i) {
        apb::EncodeStateRecord(items[i], slice.get() + filled);
        filled += apb::kStateRecordBytes;
        if (filled == sliceBytes) flush();
      }
    });
    if (ok && filled > 0) flush();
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
  snapshot_.Clear();
  platform::LockGuard guard(lock_);
  return std::move(outcome_);
}

}  // namespace service
