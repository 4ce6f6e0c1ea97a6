// The client registry: one TAPBClientItem per accepted client connection, keyed by
// the decimal text of the connection's socket handle.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "apb/CatchUp.h"
#include "apb/ClientItem.h"
#include "apb/InfoList.h"
#include "apb/Lines.h"
#include "apb/ReadOutcome.h"
#include "apb/SegmentLog.h"
#include "platform/ClientConnection.h"
#include "platform/ReentrantLock.h"
#include "platform/ThreadAnnotations.h"

namespace apb {

// Owns its items. Thread rule: every operation takes the registry's re-entrant lock
// for its whole duration (so the write handler may call back in while the client pass
// holds it), except SocketAt, whose caller holds it. Lock order: registry lock, then a
// send queue's lock; never together with the passage register's lock.
// Lookups cost O(log n); SocketAt costs O(1).
class TAPBClientsList {
 public:
  TAPBClientsList() = default;
  ~TAPBClientsList();
  TAPBClientsList(const TAPBClientsList&) = delete;
  TAPBClientsList& operator=(const TAPBClientsList&) = delete;

  void Lock() APB_ACQUIRE(lock_) { lock_.Lock(); }
  void Unlock() APB_RELEASE(lock_) { lock_.Unlock(); }
  // The list's lock, for a platform::LockGuard over several operations.
  platform::ReentrantLock& ListLock() APB_RETURN_CAPABILITY(lock_) { return lock_; }

  // Registers a new client for the socket (both time flags on, empty queue). An
  // existing entry for the handle is left as it is (still true). False on failure.
  bool AddClient(platform::ClientConnection* socket);
  // Deletes the entry and frees its item with its queue and buffer.
  void RemoveClient(int handle);
  // ExpireOutstanding (taking each queue's lock) on every client's queue, in index
  // order; returns how many records it made sendable again. A failure passes to the
  // caller.
  size_t Sweep();
  // The bytes of one read from the client, through its reader, in the order of the
  // messages they complete: an acknowledgement from the client goes to HandleAnswer
  // and is never answered; every other message goes to Feed, and one that completes
  // a message (a status other than -1) is answered. Returns the acknowledgements owed
  // and the records of every message Feed accepted, parsed but not merged (see
  // ReadOutcome). An unknown handle gives an empty outcome. Work and memory are linear
  // in the bytes of the read.
  ReadOutcome Receive(int handle, std::string_view bytes);
  // Bytes the client's reader holds for lines and messages not yet complete; 0 for
  // an unknown handle.
  size_t ReceivedBytesHeld(int handle);
  // The client's acknowledgement; unknown handle or any failure: nothing happens.
  void HandleAnswer(int handle, const LineList& lines);
  // One received chunk of a batch message; returns the client's status (1 for an
  // unknown handle).
  int Feed(int handle, const LineList& lines);
  // Appends the acknowledgement owed to the client; false when none or unknown.
  bool TakeAnswer(int handle, LineList& out);
  // Appends the client's next batch message of up to 100 records; false when none.
  bool TakeBatch(int handle, LineList& out);
  // A write opportunity of the client's connection: sends, each message as one text,
  // a time message when one is due, then `answer` when given (else the
  // acknowledgement owed, if any), then the next batch unless the connection is
  // congested (its records wait; the resend window brings back what was
  // outstanding). True when that batch was full, so more records may wait.
  // With a heartbeat set (SetTimeEvery), an opportunity that would send nothing to a
  // client sent nothing for that long sends it a "TIME" message instead.
  bool WriteDue(platform::ClientConnection& conn, std::string_view answer);
  // The heartbeat: a client that no write opportunity has sent anything for `ms` (no
  // time message, acknowledgement or batch) is sent a "TIME" message at its next one
  // that has nothing else to send, unless its output is congested (what it holds
  // unsent is heard first). It is then as old as the client pass's period allows:
  // within one tick of `ms`. 0 (the default) sends none: time messages only on
  // connection and at the change of date.
  void SetTimeEvery(uint32_t ms);
  // Appends the stored lines of the client's last message; false when unknown.
  bool CopyReceived(int handle, LineList& out);
  // Passes the batch on to the queue of every client but `handle` (all of them when
  // `handle` is not registered): the batch becomes one segment of the shared log, which
  // each queue takes as far as it sends (see PendingSegments); O(clients) work, not
  // O(clients x records). When the records queued (see QueuedRecords) pass the queue
  // budget, the largest queue (its own records and those it has yet to take; of equal
  // ones, the one waiting longest for an acknowledgement) is dropped at once and its
  // client marked OverBudget: it takes no more records, and TakeOverBudget names it for
  // closing.
  void Broadcast(int handle, const TAPBInfoList& batch);

  // True: every Broadcast merges the batch into every other queue at once, record by
  // record (the former way, kept as the model for tests and the baseline of the
  // benchmarks). False (the default): queues share the batch as one segment and fold
  // it only as far as they send. What each client is sent is the same either way.
  void SetEagerQueues(bool eager);
  // False: every batch is built from the client's queue, none sent from a whole
  // segment shared by the clients in step (the way before, kept as a baseline for
  // tests and benchmarks). True (the default): see PendingSegments::NextWhole. What
  // each client is sent is the same either way.
  void SetWholeBatches(bool whole);

  // ---- catch-up of connections that come again (see CatchUp.h) ----
  // The setting, and the register the catch-ups read their values from (it must
  // outlive the registry's use of it; both belong to the worker). Off (the default)
  // changes nothing of what any client is sent.
  void SetCatchUp(const CatchUpSettings& settings, const TAPBInfoList* reg);
  // Decides what the newly added client of `handle`, from `address` (without the
  // port), receives before the live stream; None when the setting is off or the
  // handle unknown.
  CatchUpDecision StartCatchUp(int handle, const std::string& address);
  // While a loop turn holds merged records back from the journal, nothing is read
  // from the register for a catch-up (those records may yet be taken back).
  void HoldCatchUps(bool held);
  // The connections whose catch-up a held turn kept waiting since the last call (each
  // once; removed clients left out): their write opportunity is to come again.
  std::vector<platform::ClientConnection*> TakeHeldBackCatchUps();
  // A new pass of the loop: the catch-ups' allowance for the pass starts again.
  void NewCatchUpPass();
  bool CatchingUp(int handle);
  // Records one pass may queue for catch-ups in all, index entries it may visit in
  // all, and what one client may hold of its own while catching up; batches one
  // write opportunity may send it.
  static constexpr size_t kCatchUpRecordsPerPass = 100000;
  static constexpr size_t kCatchUpVisitsPerPass = 1000000;
  static constexpr size_t kCatchUpVisitsPerFeed = 20000;
  static constexpr int kCatchUpQueueRecords = 1000;
  static constexpr int kCatchUpBatchesPerWrite = 10;
  size_t CatchUpPositions();

  // ---- bounds of the send queues ----
  // The most records all send queues together may hold; SIZE_MAX (the default) sets
  // no bound. A lower budget takes effect at the next Broadcast.
  void SetQueueBudget(size_t records);
  // Records queued: those the send queues hold of their own, plus every record of the
  // shared segments still referred to, counted once however many queues have yet to
  // take it. O(1).
  size_t QueuedRecords();
  struct QueueReport {
    int handle;
    size_t records;     // its own and those it has yet to take (for an OverBudget client:
                        // when it was dropped)
    uint32_t waitedMs;  // since WaitingSince
  };
  // The clients the budget has dropped since the last call, each reported once;
  // clients removed meanwhile are not reported.
  std::vector<QueueReport> TakeOverBudget();
  // The clients whose records have waited at least timeoutMs (at tick `now`) without
  // an acknowledgement that took any of them, each with the records it holds (as the
  // budget counts them: a key once per batch that brought it, until taken); OverBudget
  // clients are left out. O(n): it runs every tick.
  std::vector<QueueReport> StalledClients(uint32_t now, uint32_t timeoutMs);
  // One client's figures for the status report, taken under the lock.
  struct ClientFigures {
    int handle;
    std::chrono::system_clock::time_point connectedAt;
    uint32_t connectedTick;
    size_t waiting;         // records it has not acknowledged, one per key: those in its queue
                            // (unsent, or sent and not acknowledged) and the keys of other
                            // clients' batches it has yet to take, whichever way the queues
                            // hold them (PendingSegments::Keys); when not waitingExact, an
                            // upper bound: its own records and every record it has yet to
                            // take, a key once per batch that brought it
    bool waitingExact;      // the count of keys was made within the report's budget
    size_t outstanding;     // of those, sent and not yet acknowledged
    uint16_t batchId;       // the last batch sent, when records are outstanding; else 0
    uint32_t batchTick;     // when that batch was sent
    uint32_t waitingSince;  // TAPBClientItem::WaitingSince (meaningless when waiting is 0)
    uint64_t resent;
    uint64_t received;
    uint64_t passedOn;
    uint32_t lastActivityTick;
    bool catchingUp;       // it has yet to receive part of its catch-up
    uint64_t catchUpOwed;  // records of it still to queue (an upper bound for "missed")
  };
  // What counting the clients' pending keys for one report may visit in all
  // (PendingSegments::KeyVisits): 25-40 ms of merging as measured, whether the records
  // came 5000 or one to a batch, so that an operator's report never holds up the doors
  // for long.
  static constexpr uint64_t kFiguresVisits = 500'000;
  // Every client's figures in the registry's order. O(n), plus the count of pending keys
  // of the clients whose visits fit in what is left of `visits` (in that order; each
  // takes its share only when it fits whole). A client with nothing pending costs
  // nothing and is exact; one that does not fit shows its upper bound.
  std::vector<ClientFigures> Figures(uint64_t visits = kFiguresVisits);
  bool GetTimeFlags(int handle, bool& due, bool& set);
  void ClearTimeFlags(int handle);
  void MarkAllTimeDue();
  // Calls f(platform::ClientConnection&) for every client in the registry's order,
  // holding the lock throughout (f may call back into the registry). f must not add
  // or remove clients. A failure of f passes to the caller, the lock released.
  template <class F>
  void ForEachClient(F&& f) {
    platform::LockGuard guard(lock_);
    for (size_t i = 0; i < entries_.size(); ++i) f(*entries_[i].item->Socket);
  }
  // The connection at an index of the registry's order, or nullptr outside
  // 0..Count-1. Takes no lock: call it between Lock and Unlock.
  platform::ClientConnection* SocketAt(int index);
  int Count();
  // Batches sent from a whole segment shared by the clients in step
  // (PendingSegments::NextWhole) since the registry was made.
  uint64_t WholeBatches();

 private:
  struct Entry {
    KeyOrder order;  // order of the handle's decimal text
    int handle;
    std::unique_ptr<TAPBClientItem> item;
  };
  // The entry of a handle or nullptr; the caller holds the lock.
  TAPBClientItem* Find(int handle) APB_REQUIRES(lock_);
  // HandleAnswer on a found item, with the registry's count of queued records;
  // returns the records a negative answer made sendable again.
  size_t Acknowledge(TAPBClientItem& item, const LineList& lines) APB_REQUIRES(lock_);
  // Drops the largest queue (see Broadcast); false when no queue holds a record.
  bool DropLargestQueue(uint32_t now) APB_REQUIRES(lock_);
  // Broadcast with eager queues: the batch merged into every other queue at once.
  void BroadcastEagerly(TAPBClientItem* sender, const TAPBInfoList& batch, uint32_t now) APB_REQUIRES(lock_);
  // Records a queue holds of its own or has yet to take (a key once per segment that
  // brings it): what it holds back of memory, which ranks the queues for the budget.
  // O(1).
  static size_t QueueSize(const TAPBClientItem& item);
  // Records the client has not acknowledged, one per key: what its queue would hold
  // with everything pending folded in, when counting it fits in `visits` (which it
  // takes off); else nullopt.
  static std::optional<size_t> UnsentKeys(const TAPBClientItem& item, uint64_t& visits);
  // Runs f() on the item's queue and keeps ownRecords_ in step with what it changed.
  template <class F>
  auto Counted(TAPBClientItem& item, F&& f) APB_REQUIRES(lock_);
  // Moves the client's position to the end of what was passed on when it holds
  // nothing and owes nothing, but not past a record its queue passed over; under
  // Missed such a record starts a catch-up from its position.
  void NoteIdle(TAPBClientItem& item) APB_REQUIRES(lock_);
  // Queues the next stretch of the client's catch-up, as far as its room and the
  // pass's allowance go; returns the records it took from the register.
  size_t FeedCatchUp(TAPBClientItem& item) APB_REQUIRES(lock_);
  // The batches of a write opportunity (one; a few while catching up); true when more
  // is ready at once. `sent` is set when any text left.
  bool SendBatches(TAPBClientItem& item, platform::ClientConnection& conn, uint32_t now, bool& sent)
      APB_REQUIRES(lock_);
  // One batch; true when one was built, `full` when it had 100 records.
  bool SendBatch(TAPBClientItem& item, platform::ClientConnection& conn, uint32_t now, bool& sent, bool& full)
      APB_REQUIRES(lock_);

  platform::ReentrantLock lock_;
  std::vector<Entry> entries_ APB_GUARDED_BY(lock_);
  size_t ownRecords_ APB_GUARDED_BY(lock_) = 0;  // records the queues hold of their own
  // Records of the segments still referred to (by the log or a queue); changed by the
  // segments' release, which runs under the lock wherever the last reference goes.
  size_t segmentRecords_ = 0;
  SegmentLog log_ APB_GUARDED_BY(lock_);
  uint64_t nextSerial_ APB_GUARDED_BY(lock_) = 1;
  uint64_t wholeBatches_ APB_GUARDED_BY(lock_) = 0;
  size_t budget_ APB_GUARDED_BY(lock_) = SIZE_MAX;
  bool eager_ APB_GUARDED_BY(lock_) = false;
  bool whole_ APB_GUARDED_BY(lock_) = true;
  uint32_t timeEveryMs_ APB_GUARDED_BY(lock_) = 0;             // the heartbeat; 0: none
  std::vector<QueueReport> overBudget_ APB_GUARDED_BY(lock_);  // dropped, not yet taken
  CatchUpHistory history_ APB_GUARDED_BY(lock_);
  const TAPBInfoList* register_ APB_GUARDED_BY(lock_) = nullptr;
  bool catchUpsHeld_ APB_GUARDED_BY(lock_) = false;
  std::vector<platform::ClientConnection*> heldBack_ APB_GUARDED_BY(lock_);
  size_t catchUpRecordsLeft_ APB_GUARDED_BY(lock_) = kCatchUpRecordsPerPass;
  size_t catchUpVisitsLeft_ APB_GUARDED_BY(lock_) = kCatchUpVisitsPerPass;
};

}  // namespace apb
