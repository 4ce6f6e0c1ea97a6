// The client registry: lookup by handle, and the registry operations that run the
// protocol procedures on a client's item under the registry lock.
#include "apb/ClientsList.h"

#include <algorithm>
#include <new>

#include "apb/Protocol.h"
#include "common/TickDiff.h"
#include "platform/Tick.h"

namespace apb {

TAPBClientsList::~TAPBClientsList() APB_NO_THREAD_SAFETY_ANALYSIS {
  // The segments' release counts into this object: free them while it lives.
  entries_.clear();
  log_.Clear();
}

// Runs f and then corrects ownRecords_ by the change in this one queue's length, so the total need
// not be summed over the clients. With a total of 10, of which 4 are in this queue, an f that
// leaves 7 there gives 10 - 4 + 7 = 13.
template <class F>
auto TAPBClientsList::Counted(TAPBClientItem& item, F&& f) {
  const size_t before = item.Queue ? static_cast<size_t>(item.Queue->Count()) : 0;
  // The correction sits in a destructor so that it also runs when f throws after changing the
  // queue.
  struct Recount {
    TAPBClientItem& item;
    size_t& total;
    size_t before;
    ~Recount() { total = total - before + (item.Queue ? static_cast<size_t>(item.Queue->Count()) : 0); }
  } recount{item, ownRecords_, before};
  return f();
}

size_t TAPBClientsList::QueueSize(const TAPBClientItem& item) {
  if (!item.Queue) return 0;
  return static_cast<size_t>(item.Queue->Count()) + static_cast<size_t>(item.Pending.Records()) +
         static_cast<size_t>(item.Pending.SentRecords());
}

std::optional<size_t> TAPBClientsList::UnsentKeys(const TAPBClientItem& item, uint64_t& visits) {
  if (!item.Queue) return size_t{0};
  const std::optional<uint64_t> keys = item.Pending.Keys(*item.Queue, visits);
  if (!keys) return std::nullopt;
  return static_cast<size_t>(*keys);
}

TAPBClientItem* TAPBClientsList::Find(int handle) {
  // Handles sort by their decimal text, so 10 and 100 come before 9. The search must use the same
  // order as the insertion.
  const KeyOrder order = KeyTextOrder(handle);
  auto it = std::lower_bound(entries_.begin(), entries_.end(), order,
                             [](const Entry& e, KeyOrder o) { return e.order < o; });
  return it != entries_.end() && it->handle == handle ? it->item.get() : nullptr;
}

bool TAPBClientsList::AddClient(platform::ClientConnection* socket) {
  platform::LockGuard guard(lock_);
  try {
    if (socket == nullptr) return false;
    const int handle = socket->SocketHandle();
    const KeyOrder order = KeyTextOrder(handle);
    auto it = std::lower_bound(entries_.begin(), entries_.end(), order,
                               [](const Entry& e, KeyOrder o) { return e.order < o; });
    if (it != entries_.end() && it->handle == handle) return true;  // the first item stays
    auto item = std::make_unique<TAPBClientItem>(socket);
    // Serials start at 1 because Broadcast gives 0 to a batch whose sender is not registered.
    // Unlike a handle, a serial is not used again for a later connection.
    item->Serial = nextSerial_++;
    item->Pending.Attach(&log_, item->Serial);
    entries_.insert(it, Entry{order, handle, std::move(item)});  // on failure the item is freed
    return true;
  } catch (...) {
    return false;
  }
}

void TAPBClientsList::RemoveClient(int handle) {
  platform::LockGuard guard(lock_);
  const KeyOrder order = KeyTextOrder(handle);
  auto it = std::lower_bound(entries_.begin(), entries_.end(), order,
                             [](const Entry& e, KeyOrder o) { return e.order < o; });
  if (it == entries_.end() || it->handle != handle) return;
  if (history_.Enabled()) {
    // Whatever it had not acknowledged, or not yet been given of its catch-up, its
    // address is owed when it comes again.
    NoteIdle(*it->item);
    history_.Closed(it->item->CatchUp.address, it->item->CatchUp.position, platform::GetTickCount());
  }
  if (it->item->Queue) ownRecords_ -= static_cast<size_t>(it->item->Queue->Count());
  // The handle may soon name another connection: a report for this one must not
  // close that one.
  std::erase_if(overBudget_, [handle](const QueueReport& r) { return r.handle == handle; });
  std::erase(heldBack_, it->item->Socket);
  entries_.erase(it);  // its queue leaves the log
}

size_t TAPBClientsList::Sweep() {
  platform::LockGuard guard(lock_);
  size_t released = 0;
  const uint32_t now = platform::GetTickCount();
  for (Entry& e : entries_) {
    TAPBClientItem& item = *e.item;
    if (!item.Queue) continue;
    const uint64_t before =
        static_cast<uint64_t>(item.Queue->OutstandingCount()) + item.Pending.SentRecords();
    // Segments sent whole whose window has passed become the queue's own records
    // first, to be made due with the rest.
    if (item.Pending.SentExpired(now))
      Counted(item, [&item] { return item.Pending.Materialise(*item.Queue); });
    item.Queue->ExpireOutstanding(true);
    const uint64_t after = static_cast<uint64_t>(item.Queue->OutstandingCount()) + item.Pending.SentRecords();
    if (after < before) {
      item.RecordsResent += before - after;
      released += static_cast<size_t>(before - after);
    }
  }
  return released;
}

ReadOutcome TAPBClientsList::Receive(int handle, std::string_view bytes) {
  platform::LockGuard guard(lock_);
  ReadOutcome outcome;
  TAPBClientItem* item = Find(handle);
  if (item == nullptr) return outcome;
  item->LastActivityTick = platform::GetTickCount();
  std::vector<LineList> messages;
  item->Reader.Append(bytes, messages);
  for (const LineList& lines : messages) {
    if (lines.empty()) continue;
    if (lines.front() == "ANSWER") {
      outcome.recordsReleased += Acknowledge(*item, lines);  // never answered
      continue;
    }
    const int status = apb::Feed(*item, lines);
    if (status == kStatusIncomplete) continue;
    // The item holds one owed acknowledgement at a time: each is taken before the
    // next message can replace it.
    LineList answer;
    const bool answered = BuildAnswer(*item, answer);
    if (answered && status >= 0 && static_cast<size_t>(status) < outcome.answersByStatus.size()) {
      ++outcome.answersByStatus[static_cast<size_t>(status)];
    }
    // The first completed message sets replyOwed even when no answer could be built for it;
    // firstAnswer then stays empty, and answers to later messages are gathered in moreAnswers.
    if (!outcome.replyOwed) {
      outcome.replyOwed = true;
      if (answered) outcome.firstAnswer = JoinLines(answer);
    } else if (answered) {
      outcome.moreAnswers += JoinLines(answer);
    }
    if (status != kStatusAccepted) continue;
    try {
      // Each accepted message gets a batch of its own, handed back to the caller rather than
      // merged here, since the registry lock is never held together with the passage register's.
      auto batch = std::make_unique<TAPBInfoList>();
      if (TakeReceivedRecords(*item, *batch)) {
        item->RecordsReceived += static_cast<uint64_t>(batch->Count());
        outcome.batches.push_back(std::move(batch));
      }
    } catch (const std::bad_alloc&) {
      // Nothing of this message is merged; it has been acknowledged like any other.
    }
  }
  return outcome;
}

size_t TAPBClientsList::ReceivedBytesHeld(int handle) {
  platform::LockGuard guard(lock_);
  const TAPBClientItem* item = Find(handle);
  return item != nullptr ? item->Reader.BufferedBytes() : 0;
}

void TAPBClientsList::HandleAnswer(int handle, const LineList& lines) {
  platform::LockGuard guard(lock_);
  if (TAPBClientItem* item = Find(handle)) Acknowledge(*item, lines);
}

size_t TAPBClientsList::Acknowledge(TAPBClientItem& item, const LineList& lines) {
  try {
    // A positive answer folds everything pending before it removes records; doing it
    // here keeps the counts below to what the answer itself changed. (Folding early
    // never changes what is sent.)
    // Segments sent whole stay so while nothing else is pending (their answer drops
    // them at once).
    if (item.Queue &&
        (item.Queue->OutstandingCount() > 0 || (item.Pending.HasSent() && item.Pending.Records() > 0))) {
      Counted(item, [&item] { return item.Pending.FoldAll(*item.Queue); });
    }
    // Records the item holds, and of those outstanding: its queue's and those of the
    // segments it was sent whole.
    const auto held = [&item] {
      return item.Queue ? static_cast<int64_t>(item.Queue->Count()) +
                              static_cast<int64_t>(item.Pending.SentRecords())
                        : 0;
    };
    const auto outstanding = [&item] {
      return item.Queue ? static_cast<int64_t>(item.Queue->OutstandingCount()) +
                              static_cast<int64_t>(item.Pending.SentRecords())
                        : 0;
    };
    const int64_t before = held();
    const int64_t outstandingBefore = outstanding();
    Counted(item, [&] { apb::HandleAnswer(item, lines); });
    const int64_t after = held();
    const int64_t outstandingAfter = outstanding();
    if (after < before) {
      // The client takes what it is sent: its wait starts again.
      item.WaitingSince = platform::GetTickCount();
    }
    // Outstanding records that left the outstanding state but not the queue: released
    // by a negative answer, to be sent again.
    const int64_t released = (outstandingBefore - outstandingAfter) - (before - after);
    if (released <= 0) return 0;
    item.RecordsResent += static_cast<uint64_t>(released);
    return static_cast<size_t>(released);
  } catch (...) {
    return 0;
  }
}

int TAPBClientsList::Feed(int handle, const LineList& lines) {
  platform::LockGuard guard(lock_);
  TAPBClientItem* item = Find(handle);
  return item != nullptr ? apb::Feed(*item, lines) : kStatusFailure;
}

bool TAPBClientsList::TakeAnswer(int handle, LineList& out) {
  platform::LockGuard guard(lock_);
  TAPBClientItem* item = Find(handle);
  return item != nullptr && BuildAnswer(*item, out);
}

bool TAPBClientsList::TakeBatch(int handle, LineList& out) {
  platform::LockGuard guard(lock_);
  TAPBClientItem* item = Find(handle);
  return item != nullptr && Counted(*item, [&] { return BuildBatch(*item, out); });
}

bool TAPBClientsList::WriteDue(platform::ClientConnection& conn, std::string_view answer) {
  platform::LockGuard guard(lock_);
  TAPBClientItem* item = Find(conn.SocketHandle());
  if (item == nullptr) return false;
  const uint32_t now = platform::GetTickCount();
  bool sent = false;
  const auto send = [&](std::string_view text) {
    if (conn.SendText(text) >= 0) sent = true;
  };
  LineList lines;
  if (BuildTimeMessage(item->TimeDue, item->TimeSet, lines)) {
    send(JoinLines(lines));
    item->TimeDue = false;
    item->TimeSet = false;
  }
  if (!answer.empty()) {
    send(answer);
  } else {
    lines.clear();
    if (BuildAnswer(*item, lines)) send(JoinLines(lines));
  }
  const bool more = !conn.OutputCongested() && SendBatches(*item, conn, now, sent);
  // Nothing else to say and silent for the heartbeat's period: the time.
  if (!sent && timeEveryMs_ != 0 && !conn.OutputCongested() &&
      common::TickDiff(now, item->LastSentTick) >= timeEveryMs_) {
    lines.clear();
    if (BuildTimeMessage(true, item->TimeSet, lines)) send(JoinLines(lines));
    item->TimeSet = false;
  }
  if (sent) item->LastSentTick = now;
  return more;
}

// The batches of one write opportunity: the next one; while catching up a few, each
// topped up from the catch-up while the queue has room (the live records in the
// queue go with them). True when more is ready at once.
bool TAPBClientsList::SendBatches(TAPBClientItem& item, platform::ClientConnection& conn, uint32_t now,
                                  bool& sent) {
  bool full = false;
  if (item.CatchUp.kind == CatchUpKind::None && history_.Enabled()) NoteIdle(item);  // may start one
  if (item.CatchUp.kind == CatchUpKind::None) return SendBatch(item, conn, now, sent, full) && full;
  bool fed = false;
  for (int n = 0; n < kCatchUpBatchesPerWrite && !conn.OutputCongested(); ++n) {
    fed = FeedCatchUp(item) > 0 || fed;
    if (!SendBatch(item, conn, now, sent, full)) break;
  }
  // More to come at once when this one took anything (else the answers or the next
  // pass bring the next stretch).
  return full || (fed && item.CatchUp.kind != CatchUpKind::None);
}

bool TAPBClientsList::SendBatch(TAPBClientItem& item, platform::ClientConnection& conn, uint32_t now,
                                bool& sent, bool& full) {
  // A client in step with the others: the segment's body, shared, under its own id.
  std::string text;
  if (whole_ && BuildWholeBatch(item, text, full)) {
    ++wholeBatches_;
    item.LastBatchId = item.Queue->NextId();
    item.LastBatchTick = now;
    if (conn.SendText(text) >= 0) sent = true;
    return true;
  }
  if (!Counted(item, [&] { return BuildBatchText(item, text, full); }) || text.empty()) return false;
  item.LastBatchId = item.Queue->NextId();
  item.LastBatchTick = now;
  if (conn.SendText(text) >= 0) sent = true;
  return true;
}

void TAPBClientsList::SetTimeEvery(uint32_t ms) {
  platform::LockGuard guard(lock_);
  timeEveryMs_ = ms;
}

void TAPBClientsList::NoteIdle(TAPBClientItem& item) {
  if (item.CatchUp.kind != CatchUpKind::None || !item.Queue || item.OverBudget) return;
  // Nothing of its own and nothing taken from the log but not yet folded: it has had
  // acknowledged everything before the first segment it has yet to take.
  if (item.Queue->Count() != 0 || item.Pending.HeldSegments() != 0 || item.Pending.HasSent()) return;
  const uint64_t cursor = item.Pending.Cursor();
  if (cursor >= log_.End()) {
    item.CatchUp.position = history_.Counter();
  } else if (cursor >= log_.Begin()) {
    item.CatchUp.position = log_.At(cursor)->position;
  }
  // A record its queue passed over (a later stamp with the mark it held) it never
  // had. Under Missed it catches up from there now, its position staying before
  // those records until it has; the register walk of the other mode has no index to
  // do that from, and the next connection from the address gets the whole register.
  item.CatchUp.position = std::min(item.CatchUp.position, item.Pending.PassedOverFrom());
  if (history_.Settings().mode != CatchUpMode::Missed || item.Pending.PassedOverFrom() == UINT64_MAX) return;
  CatchUpCursor& c = item.CatchUp;
  c.kind = CatchUpKind::Missed;
  c.since = item.Pending.TakePassedOver();
  c.started = false;
  c.after = 0;
  c.owed = std::min<uint64_t>(history_.Counter() - c.since, history_.IndexedKeys());
  c.position = c.since;
}

size_t TAPBClientsList::FeedCatchUp(TAPBClientItem& item) {
  CatchUpCursor& c = item.CatchUp;
  if (c.kind == CatchUpKind::None || !item.Queue || item.OverBudget || register_ == nullptr ||
      catchUpRecordsLeft_ == 0 || catchUpVisitsLeft_ == 0 || item.Queue->Count() >= kCatchUpQueueRecords) {
    return 0;
  }
  if (catchUpsHeld_) {
    // Asked again once the turn is over (TakeHeldBackCatchUps).
    if (std::find(heldBack_.begin(), heldBack_.end(), item.Socket) == heldBack_.end()) {
      try {
        heldBack_.push_back(item.Socket);
      } catch (const std::bad_alloc&) {
        // The next pass asks it anyway.
      }
    }
    return 0;
  }
  if (c.kind == CatchUpKind::Missed && c.since < history_.Floor()) {
    // The window moved past its position meanwhile: the keys it has yet to see may
    // be gone from the index. The register from where it stands holds them all.
    c.kind = CatchUpKind::Register;
    c.owed = static_cast<uint64_t>(register_->Count());
  }
  size_t room = 0;  // sized on the queue as folded: what is pending counts against the bound too
  size_t fed = 0;
  bool done = false;
  bool failed = false;
  // The lambda runs under lock_, which the thread-safety analysis does not follow into
  // it: it works on copies, written back after it.
  const TAPBInfoList* reg = register_;
  CatchUpHistory* history = &history_;
  size_t visitsLeft = catchUpVisitsLeft_;
  const size_t recordsLeft = catchUpRecordsLeft_;
  Counted(item, [&] {
    // Take what is pending first: a value read from the register now is newer than
    // any segment appended before, and the merge keeps the newer stamp either way.
    if (!item.Pending.FoldAll(*item.Queue)) return;
    if (item.Queue->Count() >= kCatchUpQueueRecords) return;
    room = std::min({static_cast<size_t>(kCatchUpQueueRecords - item.Queue->Count()),
                     static_cast<size_t>(kMaxBatchRecords), recordsLeft});
    const bool wasEmpty = item.Queue->Count() == 0;
    const auto take = [&](const TAPBInfoItem& r) {
      try {
        item.Queue->MergeCatchUpRecord(r);
      } catch (const std::bad_alloc&) {
        failed = true;  // the cursor stays before it: taken at the next opportunity
        return false;
      }
      c.after = KeyTextOrder(r.Key);
      c.started = true;
      return ++fed < room;
    };
    if (c.kind == CatchUpKind::Register) {
      done = reg->ForEachAfter(!c.started, c.after, take);
    } else {
      const size_t visits = std::min(kCatchUpVisitsPerFeed, visitsLeft);
      size_t visited = 0;
      done = history->ForEachMissed(c, visits, [&](int64_t key, KeyOrder order) {
        ++visited;
        const TAPBInfoItem* r = reg->FindKey(key);
        if (r != nullptr) return take(*r);
        c.after = order;  // taken back from the register since: nothing to send
        c.started = true;
        return true;
      });
      visitsLeft -= std::min(visitsLeft, visited + 1);
    }
    if (fed > 0 && wasEmpty) item.WaitingSince = platform::GetTickCount();
  });
  catchUpVisitsLeft_ = visitsLeft;
  catchUpRecordsLeft_ -= std::min(catchUpRecordsLeft_, fed);
  c.owed = c.owed > fed ? c.owed - fed : 0;
  if (done && !failed && fed < room) {
    c.kind = CatchUpKind::None;
    c.owed = 0;
  }
  return fed;
}

void TAPBClientsList::SetCatchUp(const CatchUpSettings& settings, const TAPBInfoList* reg) {
  platform::LockGuard guard(lock_);
  history_.Configure(settings);
  register_ = reg;
}

CatchUpDecision TAPBClientsList::StartCatchUp(int handle, const std::string& address) {
  platform::LockGuard guard(lock_);
  TAPBClientItem* item = Find(handle);
  if (item == nullptr || !history_.Enabled()) return {};
  std::optional<uint64_t> liveMin;
  for (const Entry& e : entries_) {
    if (e.item.get() == item || e.item->CatchUp.address != address) continue;
    NoteIdle(*e.item);
    liveMin = std::min(liveMin.value_or(CatchUpCursor::kUnknown), e.item->CatchUp.position);
  }
  const uint64_t registerCount = register_ != nullptr ? static_cast<uint64_t>(register_->Count()) : 0;
  CatchUpDecision d = history_.Decide(address, liveMin, registerCount, platform::GetTickCount());
  CatchUpCursor& c = item->CatchUp;
  c.address = address;
  c.kind = d.kind;
  c.since = d.since;
  c.owed = d.owed;
  c.started = false;
  c.after = 0;
  c.position = d.kind == CatchUpKind::Missed ? d.since : CatchUpCursor::kUnknown;
  return d;
}

void TAPBClientsList::HoldCatchUps(bool held) {
  platform::LockGuard guard(lock_);
  catchUpsHeld_ = held;
}

std::vector<platform::ClientConnection*> TAPBClientsList::TakeHeldBackCatchUps() {
  platform::LockGuard guard(lock_);
  std::vector<platform::ClientConnection*> taken;
  taken.swap(heldBack_);
  return taken;
}

void TAPBClientsList::NewCatchUpPass() {
  platform::LockGuard guard(lock_);
  catchUpRecordsLeft_ = kCatchUpRecordsPerPass;
  catchUpVisitsLeft_ = kCatchUpVisitsPerPass;
}

bool TAPBClientsList::CatchingUp(int handle) {
  platform::LockGuard guard(lock_);
  const TAPBClientItem* item = Find(handle);
  return item != nullptr && item->CatchUp.kind != CatchUpKind::None;
}

size_t TAPBClientsList::CatchUpPositions() {
  platform::LockGuard guard(lock_);
  return history_.Positions();
}

bool TAPBClientsList::CopyReceived(int handle, LineList& out) {
  platform::LockGuard guard(lock_);
  try {
    TAPBClientItem* item = Find(handle);
    if (item == nullptr) return false;
    out.insert(out.end(), item->Buffer.begin(), item->Buffer.end());
    return true;
  } catch (...) {
    return false;
  }
}

void TAPBClientsList::Broadcast(int handle, const TAPBInfoList& batch) {
  platform::LockGuard guard(lock_);
  if (batch.Count() == 0) return;
  const uint32_t now = platform::GetTickCount();
  TAPBClientItem* sender = Find(handle);
  if (sender != nullptr) sender->RecordsPassedOn += static_cast<uint64_t>(batch.Count());
  const uint64_t position = history_.Counter();
  if (history_.Enabled()) history_.Note(batch);
  if (eager_) {
    BroadcastEagerly(sender, batch, now);
    return;
  }
  try {
    const uint64_t seq =
        log_.Append(MakeSegment(batch, sender != nullptr ? sender->Serial : 0, &segmentRecords_, position));
    for (Entry& e : entries_) {
      TAPBClientItem& item = *e.item;
      if (&item == sender) {
        item.Pending.SkipOwn(seq);
        continue;
      }
      if (!item.Queue || item.OverBudget) {
        item.Pending.Clear();  // takes nothing, and holds nothing back in the log
        continue;
      }
      // The batch is the first thing it holds: its wait starts now.
      if (item.Queue->Count() == 0 && item.Pending.HeldSegments() == 0 && !item.Pending.HasSent() &&
          item.Pending.Cursor() >= seq) {
        item.WaitingSince = now;
      }
    }
  } catch (const std::bad_alloc&) {
    // Not passed on (out of memory), as when a merge into a queue fails.
  }
  while (QueuedRecords() > budget_ && DropLargestQueue(now)) {
  }
}

void TAPBClientsList::BroadcastEagerly(TAPBClientItem* sender, const TAPBInfoList& batch, uint32_t now) {
  for (Entry& e : entries_) {
    TAPBClientItem& item = *e.item;
    if (&item == sender || !item.Queue || item.OverBudget) continue;
    // The growth is measured rather than taken from batch.Count(), since a merge that fails or
    // adds nothing must not raise ownRecords_ or restart the wait.
    const int before = item.Queue->Count();
    item.Queue->MergeIncoming(batch, false);  // swallows its own failures
    const int after = item.Queue->Count();
    if (after <= before) continue;
    if (before == 0) item.WaitingSince = now;
    ownRecords_ += static_cast<size_t>(after - before);
    // Checked after every queue, so the records held never pass the budget by more
    // than one batch.
    while (QueuedRecords() > budget_ && DropLargestQueue(now)) {
    }
  }
}

void TAPBClientsList::SetEagerQueues(bool eager) {
  platform::LockGuard guard(lock_);
  eager_ = eager;
  for (Entry& e : entries_) {
    // Pending segments are folded in before the new mode is used; otherwise an eager merge would
    // put a newer batch into a queue ahead of older ones. A 100-record segment awaited by three
    // queues counted as 100 before, and can count as up to 300 once each has its own copy; the
    // next Broadcast checks the budget.
    if (e.item->Queue) Counted(*e.item, [&e] { return e.item->Pending.FoldAll(*e.item->Queue); });
  }
}

void TAPBClientsList::SetWholeBatches(bool whole) {
  platform::LockGuard guard(lock_);
  whole_ = whole;
  if (whole) return;
  for (Entry& e : entries_) {
    if (e.item->Queue) Counted(*e.item, [&e] { return e.item->Pending.Materialise(*e.item->Queue); });
  }
}

void TAPBClientsList::SetQueueBudget(size_t records) {
  platform::LockGuard guard(lock_);
  budget_ = records;
}

size_t TAPBClientsList::QueuedRecords() {
  platform::LockGuard guard(lock_);
  return ownRecords_ + segmentRecords_;
}

// Picks the victim in one pass over the clients. With sizes 300, 500 and 500 and waits of 9000,
// 2000 and 7000 ms, the third goes: size decides first, then the longer wait and, if the waits are
// equal too, the earlier entry.
bool TAPBClientsList::DropLargestQueue(uint32_t now) {
  TAPBClientItem* victim = nullptr;
  int victimHandle = 0;
  size_t victimSize = 0;
  for (Entry& e : entries_) {
    TAPBClientItem& item = *e.item;
    const size_t size = QueueSize(item);
    if (!item.Queue || item.OverBudget || size == 0) continue;
    if (victim != nullptr) {
      if (size < victimSize) continue;
      // Of two equal queues, the one that has waited longer for an acknowledgement:
      // a client that takes what it is sent is the last to go.
      if (size == victimSize &&
          common::TickDiff(now, item.WaitingSince) <= common::TickDiff(now, victim->WaitingSince)) {
        continue;
      }
    }
    victim = &item;
    victimHandle = e.handle;
    victimSize = size;
  }
  if (victim == nullptr) return false;
  // The report is stored first, since push_back can throw: neither the queue nor the counts have
  // been touched by then.
  overBudget_.push_back(QueueReport{victimHandle, victimSize, common::TickDiff(now, victim->WaitingSince)});
  // victimSize also includes records still to be taken from the log, so it is not the number to
  // subtract; those are counted in segmentRecords_ and leave it when their segments are released.
  ownRecords_ -= static_cast<size_t>(victim->Queue->Count());
  victim->Queue->Clear();
  victim->Pending.Clear();  // what only this queue held back in the log goes
  victim->OverBudget = true;
  return true;
}

std::vector<TAPBClientsList::QueueReport> TAPBClientsList::TakeOverBudget() {
  platform::LockGuard guard(lock_);
  std::vector<QueueReport> taken;
  taken.swap(overBudget_);
  return taken;
}

std::vector<TAPBClientsList::QueueReport> TAPBClientsList::StalledClients(uint32_t now, uint32_t timeoutMs) {
  platform::LockGuard guard(lock_);
  std::vector<QueueReport> stalled;
  for (const Entry& e : entries_) {
    const TAPBClientItem& item = *e.item;
    if (!item.Queue || item.OverBudget ||
        (item.Queue->Count() == 0 && item.Pending.Empty() && !item.Pending.HasSent()))
      continue;
    const uint32_t waited = common::TickDiff(now, item.WaitingSince);
    if (waited >= timeoutMs) stalled.push_back(QueueReport{e.handle, QueueSize(item), waited});
  }
  return stalled;
}

std::vector<TAPBClientsList::ClientFigures> TAPBClientsList::Figures(uint64_t visits) {
  platform::LockGuard guard(lock_);
  std::vector<ClientFigures> figures;
  figures.reserve(entries_.size());
  for (const Entry& e : entries_) {
    const TAPBClientItem& item = *e.item;
    const std::optional<size_t> keys = UnsentKeys(item, visits);
    const size_t waiting = keys ? *keys : QueueSize(item);
    const size_t outstanding =
        item.Queue ? static_cast<size_t>(item.Queue->OutstandingCount() + item.Pending.SentRecords()) : 0;
    figures.push_back(ClientFigures{e.handle, item.ConnectedAt, item.ConnectedTick, waiting, keys.has_value(),
                                    outstanding, outstanding > 0 ? item.LastBatchId : uint16_t{0},
                                    item.LastBatchTick, item.WaitingSince, item.RecordsResent,
                                    item.RecordsReceived, item.RecordsPassedOn, item.LastActivityTick,
                                    item.CatchUp.kind != CatchUpKind::None, item.CatchUp.owed});
  }
  return figures;
}

bool TAPBClientsList::GetTimeFlags(int handle, bool& due, bool& set) {
  platform::LockGuard guard(lock_);
  const TAPBClientItem* item = Find(handle);
  if (item == nullptr) return false;
  due = item->TimeDue;
  set = item->TimeSet;
  return true;
}

void TAPBClientsList::ClearTimeFlags(int handle) {
  platform::LockGuard guard(lock_);
  if (TAPBClientItem* item = Find(handle)) {
    item->TimeDue = false;
    item->TimeSet = false;
  }
}

void TAPBClientsList::MarkAllTimeDue() {
  platform::LockGuard guard(lock_);
  // TimeSet is left as it is, so a client that has already had its TIMESET gets a plain TIME.
  for (Entry& e : entries_) e.item->TimeDue = true;
}

platform::ClientConnection* TAPBClientsList::SocketAt(int index) APB_NO_THREAD_SAFETY_ANALYSIS {
  if (index < 0 || static_cast<size_t>(index) >= entries_.size()) return nullptr;
  return entries_[static_cast<size_t>(index)].item->Socket;
}

uint64_t TAPBClientsList::WholeBatches() {
  platform::LockGuard guard(lock_);
  return wholeBatches_;
}

int TAPBClientsList::Count() {
  platform::LockGuard guard(lock_);
  return static_cast<int>(entries_.size());
}

}  // namespace apb
