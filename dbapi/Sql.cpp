// StartSQL/FinishSQL and the process-wide blob-cancel entry point.
#include "dbapi/Sql.h"

#include <ibase.h>

#include <atomic>

#include "dbapi/DatabaseLock.h"
#include "dbapi/IbxError.h"

namespace database {
namespace {

// The entry point's own type, so the call uses its calling convention (__stdcall in
// a 32-bit Windows program).
using CancelBlobProc = decltype(&::isc_cancel_blob);
std::atomic<void*> g_cancelEntry{nullptr};

}  // namespace

// The lock is taken here and released by FinishSQL: the bracket spans two calls,
// which the thread-safety analysis cannot follow.
void StartSQL(IbxStatement& statement) APB_NO_THREAD_SAFETY_ANALYSIS {
  DatabaseLock().Lock();
  try {
    IbxTransaction& transaction = statement.Transaction();
    if (transaction.InTransaction()) transaction.Commit();
    transaction.Start();
  } catch (const std::exception&) {
    // Swallowed: the statement work then fails on its own and reports it; the lock
    // stays held for the matching FinishSQL.
  }
}

bool FinishSQL(IbxStatement& statement) APB_NO_THREAD_SAFETY_ANALYSIS {
  bool ok = true;
  try {
    IbxTransaction& transaction = statement.Transaction();
    if (transaction.InTransaction()) transaction.Commit();
  } catch (const std::exception&) {
    ok = false;
  }
  DatabaseLock().Unlock();
  return ok;
}

void SetBlobCancelEntry(void* entry) { g_cancelEntry.store(entry); }

bool HasBlobCancelEntry() { return g_cancelEntry.load() != nullptr; }

bool CancelBlob(NativeHandle& blob) noexcept {
  void* entry = g_cancelEntry.load();
  if (entry == nullptr) return false;
  auto proc = reinterpret_cast<CancelBlobProc>(entry);
  ISC_STATUS_ARRAY status = {};
  isc_blob_handle handle = blob;
  if (proc(status, &handle) != 0) return false;
  blob = handle;
  return true;
}

}  // namespace database
