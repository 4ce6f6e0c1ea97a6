// TVtrIniFile: reads the installation's shared settings from the database table
// INIDATA (a text value per section and key) over the master module's connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "dbapi/IbxDatabase.h"
#include "dbapi/IbxStatement.h"

namespace database {

class TdmMaster;

// ReadInteger's conversion of a stored text: a text longer than two characters that
// starts with "0x" or "0X" becomes "$" and the rest, then platform::ParseProfileInteger
// reads it; `def` when that fails. Pure; thread rule: any.
int32_t StoredTextToInteger(std::string_view stored, int32_t def);

// Ownership: owns its read-only transaction ibtIniR and statement ibsIniR, bound to
// the IBD of the master module given at creation; without a module both are absent
// and every read gives its default. When the module is freed first, the two are
// orphaned and every read gives its default. Thread rule: the worker thread; every
// read holds the DatabaseLock from StartSQL to FinishSQL.
class TVtrIniFile {
 public:
  // What a read of one setting found.
  enum class ReadOutcome {
    Found,   // a row; its value may still be empty (a NULL reads as "")
    Absent,  // no row: the caller's default applies
    Failed,  // no reader statement, or the statement failed: nothing is known
  };

  // Over `master`'s connection (not owned; nullptr: every read gives its default).
  // Created while holding the DatabaseLock.
  explicit TVtrIniFile(TdmMaster* master);
  ~TVtrIniFile();
  TVtrIniFile(const TVtrIniFile&) = delete;
  TVtrIniFile& operator=(const TVtrIniFile&) = delete;

  // Frees the reader while holding the DatabaseLock (the way every reader is freed).
  static void FreeLocked(TVtrIniFile* reader);

  // Reads ID_STRING of the first row of section/key into `value`, trimmed (NULL gives
  // ""); `value` is left alone unless the outcome is Found. On Failed, `error` (when
  // given) receives the database's text. Never throws a database error.
  ReadOutcome Read(const std::string& section, const std::string& key, std::string& value,
                   std::string* error = nullptr);

  // ID_STRING of the first row of section/key, trimmed (NULL gives ""), or `def`
  // when there is no row or any database error occurs (Read tells the two apart).
  std::string ReadString(const std::string& section, const std::string& key, const std::string& def);
  // ReadString's text as a signed 32-bit integer (decimal; or hexadecimal after "$",
  // "x", "X", "0x", "0X"), or `def` when absent or malformed.
  int32_t ReadInteger(const std::string& section, const std::string& key, int32_t def);

 private:
  std::unique_ptr<IbxTransaction> ibtIniR_;
  std::unique_ptr<IbxStatement> ibsIniR_;
};

}  // namespace database
