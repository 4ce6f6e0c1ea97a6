// The service module's load and save of its register through the state file.
#include "apb/StateFile.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apb/Journal.h"
#include "platform/Log.h"
#include "service/ApbServer.h"

namespace service {

bool TSKD_APB_Server::LoadStateFile() {
  if (!InfoList) return true;
  const std::string path = StateFilePath();
  std::string bytes;
  std::string error;
  // Each record is held in the register besides the file's buffer.
  const apb::StateReadResult result =
      apb::ReadStateFile(path, bytes, error, apb::AllocatableBytes(), sizeof(apb::TAPBInfoItem));
  switch (result) {
    case apb::StateReadResult::Missing:
      platform::LogInfo("no state file at " + path + ": the register starts empty");
      return true;
    case apb::StateReadResult::BadLength:
      platform::LogWarning("state file ignored: " + error);
      return true;
    case apb::StateReadResult::TooLarge:
    case apb::StateReadResult::Failed:
      return SetUnreadableStateFileAside(path, result == apb::StateReadResult::TooLarge, error);
    case apb::StateReadResult::Loaded:
      break;
  }
  const size_t count = bytes.size() / apb::kStateRecordBytes;
  if (count > static_cast<size_t>(INT_MAX)) {  // the register counts in an int: no server wrote this
    return SetUnreadableStateFileAside(
        path, true, path + " holds " + std::to_string(count) + " records, more than the register can hold");
  }
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t lost = 0;  // records the register could not take (out of memory)
  int held = 0;
  {
    platform::LockGuard guard(InfoList->ListLock());
    try {
      InfoList->Clear();
      for (size_t i = 0; i < count; ++i) {
        if (i % 65536 == 0) watchdog_.Pet();  // a large register takes a while: still moving
        const apb::TAPBInfoItem item = apb::DecodeStateRecord(data + i * apb::kStateRecordBytes);
        // False also for a key held already (a duplicate); only a key still missing
        // afterwards was lost.
        if (!InfoList->AddOrUpdate(item, false) && InfoList->FindKey(item.Key) == nullptr) ++lost;
      }
    } catch (const std::exception& e) {
      platform::LogError("state file partly loaded: " + std::string(e.what()));
    }
    held = InfoList->Count();
  }
  if (lost > 0) {
    platform::LogError("state file partly loaded: " + std::to_string(lost) + " of " + std::to_string(count) +
                       " records could not be held (out of memory)");
  }
  platform::LogInfo("state file loaded: " + std::to_string(held) + " records from " + path);
  return true;
}

// A file that is there but cannot be loaded may still hold the whole register (a
// file an administrator made that the service's user may not read, a memory limit
// lowered since the last run): the next save must not rename a near-empty register
// over it. It goes aside, where an operator can recover it; when even that fails the
// server stays unconfigured rather than run with saves that would replace it.
bool TSKD_APB_Server::SetUnreadableStateFileAside(const std::string& path, bool tooLarge,
                                                  const std::string& why) {
  std::string aside;
  std::string error;
  std::string warning;
  if (!apb::SetStateFileAside(path, tooLarge ? "too-large" : "unreadable", aside, error, warning)) {
    configureError_ = "the state file " + path + " cannot be loaded (" + why + ") and cannot be set aside (" +
                      error + "): not configured, so that no save replaces it; retrying";
    return false;
  }
  setAside_ = {true, std::chrono::system_clock::now(), path, aside, why};
  platform::LogError("state file not loaded: " + why + "; it is kept, set aside as " + aside +
                     ", and the register starts empty (" + path + " is written anew by the next save)");
  if (!warning.empty()) platform::LogWarning("state file set aside; " + warning);
  return true;
}

bool TSKD_APB_Server::SaveStateFile() {
  // Never beside a save on the saver thread: it ends first, so the journal is emptied
  // in order and no mark outlives an emptying.
  FinishRunningSave();
  if (!InfoList) return false;
  const auto started = std::chrono::steady_clock::now();
  size_t records = 0;
  std::string error;
  std::string warning;
  std::string journalError;
  bool saved = false;
  bool durable = false;
  bool emptied = true;
  {
    platform::LockGuard guard(InfoList->ListLock());
    // An empty register never touches the file.
    if (InfoList->Count() == 0) return false;
    records = static_cast<size_t>(InfoList->Count());
    ++counters_.saves;
    const auto saveStart = std::chrono::steady_clock::now();
    try {
      // The records go out in slices of a fixed size, each handed to the disk while
      // the next is encoded, instead of one buffer for the whole register.
      apb::StateFileWriter writer(StateFilePath());
      bool ok = writer.Open(error);
      const auto slice = std::make_unique<uint8_t[]>(apb::kSaveSliceRecords * apb::kStateRecordBytes);
      size_t filled = 0;
      InfoList->ForEach([&](const apb::TAPBInfoItem& item) {
        if (!ok) return;
        apb::EncodeStateRecord(item, slice.get() + filled);
        filled += apb::kStateRecordBytes;
        if (filled == apb::kSaveSliceRecords * apb::kStateRecordBytes) {
          ok = writer.Append(std::string_view(reinterpret_cast<const char*>(slice.get()), filled), error);
          filled = 0;
        }
      });
      if (ok && filled > 0)
        ok = writer.Append(std::string_view(reinterpret_cast<const char*>(slice.get()), filled), error);
      saved = ok && writer.Commit(error);
      warning = writer.Warning();
      durable = saved && writer.Durable();
      // Only once the file that holds every journalled record is on the disk for good.
      if (saved) emptied = turns_.EmptyAfterSave(writer, journalError);
    } catch (const std::exception& e) {
      error = e.what();
    }
    counters_.lastSaveSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - saveStart).count();
    counters_.saveSecondsSum += counters_.lastSaveSeconds;
  }
  if (!saved) {
    ++counters_.saveFailures;
    platform::LogError("state file not saved: " + error);
  } else if (!warning.empty()) {
    platform::LogWarning("state file saved; " + warning);
  }
  if (!emptied) platform::LogWarning("journal kept: " + journalError);
  NoteSave(started, records, saved, durable, saved ? warning : error);
  return durable;
}

bool TSKD_APB_Server::StartSave() {
  if (!InfoList) return false;
  if (save_.Running()) {
    saveAgain_ = true;  // one more once it ends, however many come due meanwhile
    return false;
  }
  if (InfoList->Count() == 0) return false;  // an empty register never touches the file
  const auto started = std::chrono::steady_clock::now();
  try {
    // The register and the mark at one moment: everything appended before the mark
    // is in the snapshot, and what comes after stays in the journal.
    save_.Snapshot(*InfoList);
    const uint64_t mark = turns_.Mark();
    counters_.lastSaveSnapshotSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    counters_.saveSnapshotSecondsSum += counters_.lastSaveSnapshotSeconds;
    ++counters_.saveSnapshots;
    save_.Start(StateFilePath(), mark, started);
    counters_.saveInProgress = 1;
  } catch (const std::exception& e) {
    // No memory for the snapshot, or no thread: the journal keeps everything.
    ++counters_.saves;
    ++counters_.saveFailures;
    platform::LogError(std::string("state file not saved: ") + e.what());
    NoteSave(started, 0, false, false, e.what());
    return false;
  }
  return true;
}

void TSKD_APB_Server::TakeUpSave() {
  if (std::optional<SaveOutcome> outcome = save_.TakeIfDone()) ApplySaveOutcome(*outcome, true);
}

void TSKD_APB_Server::FinishRunningSave() {
  saveAgain_ = false;  // the caller saves next
  if (std::optional<SaveOutcome> outcome = save_.Wait()) ApplySaveOutcome(*outcome, false);
}

void TSKD_APB_Server::ApplySaveOutcome(const SaveOutcome& outcome, bool again) {
  const auto takeUpStart = std::chrono::steady_clock::now();
  counters_.saveInProgress = 0;
  // Counted when it ends, with its duration, so that the count and the sum agree.
  ++counters_.saves;
  counters_.lastSaveSeconds = outcome.writeSeconds;
  counters_.saveSecondsSum += outcome.writeSeconds;
  std::string journalError;
  bool emptied = true;
  if (!outcome.saved) {
    ++counters_.saveFailures;
    platform::LogError("state file not saved: " + outcome.error);
  } else {
    if (!outcome.warning.empty()) platform::LogWarning("state file saved; " + outcome.warning);
    // Only once the file that holds everything appended before the mark is on the
    // disk for good; what came after the snapshot stays.
    if (outcome.durable) {
      try {
        emptied = turns_.EmptyUpTo(outcome.mark, journalError);
      } catch (const std::exception& e) {
        emptied = false;
        journalError = e.what();
      }
    } else {
      emptied = false;
      journalError =
          "the state file's save is not known to be on the disk (written, flushed, renamed and its "
          "directory flushed)";
    }
  }
  if (!emptied) platform::LogWarning("journal kept: " + journalError);
  NoteSave(outcome.started, outcome.records, outcome.saved, outcome.durable,
           outcome.saved ? outcome.warning : outcome.error);
  // The snapshot and the write, not the wait until a loop turn took the end up.
  lastSave_.duration = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double>(counters_.lastSaveSnapshotSeconds + outcome.writeSeconds));
  if (again) {
    // What the loop spends on a save it did not wait for, beside the snapshot.
    ++counters_.saveTakeUps;
    counters_.saveTakeUpSecondsSum +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - takeUpStart).count();
  }
  if (again && saveAgain_) {
    saveAgain_ = false;
    StartSave();
  }
}

}  // namespace service
