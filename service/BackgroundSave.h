// A save of the state file written on a thread of its own: the worker hands over a
// snapshot of the register (a frozen copy that shares the register's storage: a
// reference per chunk of records, apb::FrozenRecords) and the journal's mark taken at
// the same moment, goes on serving, and takes the outcome up at a later loop pass.
// While the save runs, the register copies a chunk before it writes to one the
// snapshot holds. The saver thread encodes the file's 13-byte records as it writes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "apb/RecordChunks.h"
#include "platform/FileSystem.h"
#include "platform/ReentrantLock.h"

namespace apb {
class TAPBInfoList;
}

namespace service {

// What one save did.
struct SaveOutcome {
  bool saved = false;    // the new file replaced the old one
  bool durable = false;  // ...and it and its name are on the disk (StateFileWriter::Durable)
  std::string error;     // why not saved
  std::string warning;   // what failed once the file was in place
  size_t records = 0;
  uint64_t mark = 0;                              // the journal's Mark() when the snapshot was taken
  std::chrono::steady_clock::time_point started;  // when the snapshot was taken
  double writeSeconds = 0;                        // the saver thread's time
};

// Thread rule: Snapshot, Start, TakeIfDone, Wait and Running on one thread (the
// service's worker); the write runs on the saver thread, which touches only the
// snapshot it was given, the path and the file system, and the outcome under lock_.
// One save at a time: Start REQUIRES !Running(). The destructor waits for a running
// save (its outcome is dropped: the journal is kept).
class BackgroundSave {
 public:
  BackgroundSave() = default;
  ~BackgroundSave();
  BackgroundSave(const BackgroundSave&) = delete;
  BackgroundSave& operator=(const BackgroundSave&) = delete;

  // Freezes every record of `reg` in register order (a reference per chunk, the
  // worker's whole share of the save; the table of references is kept from one save to
  // the next). Takes the register's lock. Returns the records. Throws std::bad_alloc.
  // REQUIRES: !Running().
  size_t Snapshot(apb::TAPBInfoList& reg);
  // Writes the snapshot to `path` through a StateFileWriter on the saver thread.
  // `fs` (not owned, may be null: the state file's own) outlives the save.
  void Start(std::string path, uint64_t mark, std::chrono::steady_clock::time_point started,
             platform::FileSystem* fs = nullptr);
  // A save was started and its outcome not yet taken.
  bool Running() const { return thread_.joinable(); }
  // The outcome once the saver thread is done (the thread joined, the snapshot let go:
  // the register writes in place again); nullopt while it writes, or when no save runs.
  std::optional<SaveOutcome> TakeIfDone();
  // Waits for the running save; its outcome (nullopt when none runs).
  std::optional<SaveOutcome> Wait();

 private:
  void Write(std::string path, platform::FileSystem* fs);  // the saver thread

  apb::FrozenRecords snapshot_;  // the saver thread reads it while it runs
  SaveOutcome pending_;          // filled by Snapshot/Start, handed to the thread
  std::thread thread_;
  platform::ReentrantLock lock_;
  bool done_ APB_GUARDED_BY(lock_) = false;
  SaveOutcome outcome_ APB_GUARDED_BY(lock_);
};

}  // namespace service
