// The bracket around every database statement of the process, and the process-wide
// blob-cancel entry point of the client library.
#pragma once

#include "dbapi/IbxDatabase.h"
#include "dbapi/IbxStatement.h"

namespace database {

// Enters the DatabaseLock; then commits the statement's transaction when it is active
// and starts a new one (errors swallowed). Returns with the lock held: every StartSQL
// must be followed by exactly one FinishSQL on the same thread. Pairs nest.
void StartSQL(IbxStatement& statement);

// Commits the statement's transaction when it is active; true when that raised no
// error. Leaves the DatabaseLock in every case.
bool FinishSQL(IbxStatement& statement);

// StartSQL in the constructor; in the destructor closes the statement and runs
// FinishSQL unless Finish() already did. Thread rule: the creating thread only.
class SqlBracket {
 public:
  explicit SqlBracket(IbxStatement& statement) : statement_(statement) { StartSQL(statement_); }
  ~SqlBracket() {
    if (!finished_) Finish();
  }
  SqlBracket(const SqlBracket&) = delete;
  SqlBracket& operator=(const SqlBracket&) = delete;
  // Closes the statement and runs FinishSQL; its result.
  bool Finish() {
    finished_ = true;
    statement_.Close();
    return FinishSQL(statement_);
  }

 private:
  IbxStatement& statement_;
  bool finished_ = false;
};

// The client library's "isc_cancel_blob" as looked up by the master module when it
// is created (nullptr: library or export missing). The entry has the signature of
// isc_cancel_blob. Thread rule: any thread.
void SetBlobCancelEntry(void* entry);
bool HasBlobCancelEntry();
// Cancels a blob handle through that entry; the handle becomes 0 when the call
// succeeds. False when the entry is missing or the call failed. Never throws.
bool CancelBlob(NativeHandle& blob) noexcept;

}  // namespace database
