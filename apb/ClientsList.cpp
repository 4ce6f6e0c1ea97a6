// The client registry: lookup by handle, and the registry operations that run the
// protocol procedures on a client's item under the registry lock.
#include "apb/ClientsList.h"

#include <algorithm>
#include <new>

#include "apb/Protocol.h"

namespace apb {

TAPBClientItem::TAPBClientItem(platform::ClientConnection* socket)
    : Socket(socket), Queue(new (std::nothrow) TAPBInfoList()) {}

TAPBClientItem* TAPBClientsList::Find(int handle) {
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
  if (it != entries_.end() && it->handle == handle) entries_.erase(it);
}

void TAPBClientsList::Sweep() {
  platform::LockGuard guard(lock_);
  for (Entry& e : entries_) {
    if (e.item->Queue) e.item->Queue->ExpireOutstanding(true);
  }
}

void TAPBClientsList::HandleAnswer(int handle, const LineList& lines) {
  platform::LockGuard guard(lock_);
  try {
    if (TAPBClientItem* item = Find(handle)) apb::HandleAnswer(*item, lines);
  } catch (...) {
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
  return item != nullptr && BuildBatch(*item, out);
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
  for (Entry& e : entries_) {
    if (e.handle == handle || !e.item->Queue) continue;
    e.item->Queue->MergeIncoming(batch, false);  // swallows its own failures
  }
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
  for (Entry& e : entries_) e.item->TimeDue = true;
}

platform::ClientConnection* TAPBClientsList::SocketAt(int index) APB_NO_THREAD_SAFETY_ANALYSIS {
  if (index < 0 || static_cast<size_t>(index) >= entries_.size()) return nullptr;
  return entries_[static_cast<size_t>(index)].item->Socket;
}

int TAPBClientsList::Count() {
  platform::LockGuard guard(lock_);
  return static_cast<int>(entries_.size());
}

}  // namespace apb
