// What the server counts about its own work, for the metrics endpoint: a plain struct
// the worker writes where each event happens, a copy of it published once per loop
// pass, and the Prometheus text rendered from such a copy.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace service {

// Durations of the loop's passes in fixed buckets (seconds, upper bounds inclusive);
// counts[i] holds the passes in bucket i alone, counts[kBounds.size()] those above the
// last bound. Rendered cumulative.
struct PassHistogram {
  static constexpr std::array<double, 15> kBounds{0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                  0.05,   0.1,     0.25,   0.5,   1.0,    2.5,   5.0};
  std::array<uint64_t, kBounds.size() + 1> counts{};
  double sumSeconds = 0;
  uint64_t count = 0;

  void Observe(double seconds);
};

// Counters only ever grow (from the start of the process); the fields marked "now"
// are set when a copy is published. Thread rule: the worker's copy is the worker's
// alone; other threads see only published copies.
struct ServerCounters {
  static constexpr size_t kAnswerStatuses = 5;  // the statuses of an acknowledgement, 0 .. 4

  // Records in batch messages that were accepted (status 0), before the merge.
  uint64_t recordsReceived = 0;
  // Of those, the records the register took (new key or later stamp): passed on.
  uint64_t recordsAccepted = 0;
  // Of those, the records the register already held as late or later: dropped.
  uint64_t recordsStale = 0;
  // Acknowledgements sent, by status.
  std::array<uint64_t, kAnswerStatuses> answersByStatus{};
  // Records made sendable again for a client: its resend window passed, or it
  // answered a batch with a non-zero status.
  uint64_t resentRecords = 0;
  // Client connections that reached the registry.
  uint64_t clientConnections = 0;
  // Catch-ups begun for connections that came (APB_CATCH_UP): what their address
  // missed, the whole register asked for, the whole register in place of what was
  // missed (position unknown, expired or outside the window).
  uint64_t catchUpsMissed = 0;
  uint64_t catchUpsRegister = 0;
  uint64_t catchUpsFallback = 0;
  // Connections refused before reaching it, by cause (now: from the socket layer).
  uint64_t refusedNotAllowed = 0;
  uint64_t refusedAddressCap = 0;
  uint64_t refusedConnectionLimit = 0;
  uint64_t refusedNoDescriptor = 0;
  uint64_t bytesReceived = 0;
  uint64_t bytesSent = 0;  // now: taken by the kernel for sending
  // Connections closed because the unsent output of all of them passed its hard line
  // (now: from the socket layer).
  uint64_t outputBudgetClosures = 0;

  // State file saves tried, failed (the file was not written), and their durations.
  uint64_t saves = 0;
  uint64_t saveFailures = 0;
  double saveSecondsSum = 0;
  double lastSaveSeconds = 0;
  // The worker's share of the saves written on the saver thread (the snapshot of the
  // register), and whether one is being written now.
  uint64_t saveSnapshots = 0;
  double saveSnapshotSecondsSum = 0;
  double lastSaveSnapshotSeconds = 0;
  // ...and the loop's time taking each such save up once written (the journal emptied
  // up to its mark: flushes of the journal's header while the disk may still be busy).
  uint64_t saveTakeUps = 0;
  double saveTakeUpSecondsSum = 0;
  uint64_t saveInProgress = 0;
  // Journal appends that had records to write, those that failed, the flushes to
  // the disk among the good ones (sync policy), and the appends' durations.
  uint64_t journalAppends = 0;
  uint64_t journalAppendFailures = 0;
  uint64_t journalSyncs = 0;
  double journalAppendSecondsSum = 0;

  // The work of each pass of the loop after its wait.
  PassHistogram loopPass;

  // Now.
  bool configured = false;
  uint64_t clientsConnected = 0;
  uint64_t registerRecords = 0;
  uint64_t queuedRecords = 0;
  uint64_t unsentOutputBytes = 0;  // what all client connections hold unsent
};

// The Prometheus text exposition (format 0.0.4) of `counters`, every metric named
// "apb_..." with its HELP and TYPE lines, and apb_build_info{version="..."} 1.
// Thread rule: any thread.
std::string RenderMetricsText(const ServerCounters& counters);

// The version of this build, as apb_build_info shows it.
const char* BuildVersion();

// The latest published copy of the worker's counters. Thread rule: Publish from the
// worker; Latest from any thread. Both copy a fixed-size struct under a mutex:
// nothing allocates.
class PublishedCounters {
 public:
  void Publish(const ServerCounters& counters) {
    std::lock_guard<std::mutex> guard(mutex_);
    latest_ = counters;
  }
  ServerCounters Latest() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return latest_;
  }

 private:
  mutable std::mutex mutex_;
  ServerCounters latest_;
};

}  // namespace service
