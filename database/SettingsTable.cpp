// The settings-table reader.
#include "database/SettingsTable.h"

#include "common/Text.h"
#include "database/IBDB.h"
#include "dbapi/DatabaseLock.h"
#include "platform/ProfileFile.h"

namespace database {

// With a null master both members stay empty, and Read then reports Failed without touching a
// database.
TVtrIniFile::TVtrIniFile(TdmMaster* master) {
  platform::LockGuard guard(DatabaseLock());
  if (master == nullptr) return;
  // The transaction comes first because the statement is built on it.
  ibtIniR_ = std::make_unique<IbxTransaction>(master->IBD, std::vector<std::string>{"read"});
  ibsIniR_ = std::make_unique<IbxStatement>(master->IBD, *ibtIniR_);
}

TVtrIniFile::~TVtrIniFile() {
  platform::LockGuard guard(DatabaseLock());
  // Reverse of construction: the statement goes while its transaction still exists.
  ibsIniR_.reset();
  ibtIniR_.reset();
}

// The destructor takes the DatabaseLock again inside this one, so the lock has to be re-entrant
// for the same thread.
void TVtrIniFile::FreeLocked(TVtrIniFile* reader) {
  platform::LockGuard guard(DatabaseLock());
  delete reader;
}

// Writes value only on Found and error only on Failed, so on Absent both keep what the caller had.
TVtrIniFile::ReadOutcome TVtrIniFile::Read(const std::string& section, const std::string& key,
                                           std::string& value, std::string* error) {
  if (!ibsIniR_) {
    if (error != nullptr) *error = "no database session";
    return ReadOutcome::Failed;
  }
  IbxStatement& s = *ibsIniR_;
  ReadOutcome outcome = ReadOutcome::Absent;
  SqlBracket bracket(s);  // closes the statement and leaves the lock on every way out
  try {
    s.SetSql(
        {"SELECT ID_STRING FROM INIDATA", "WHERE (ID_SECTION = :ASECTION) AND", "      (ID_KEY = :AIDENT)"});
    s.ParamByName("ASECTION").SetString(section);
    s.ParamByName("AIDENT").SetString(key);
    s.ExecQuery();
    if (!s.Eof()) {
      // A row holding only blanks still counts as Found, with an empty value.
      value = std::string(common::TrimSpaceAndControls(s.FieldByName("ID_STRING").AsString()));
      outcome = ReadOutcome::Found;
    }
  } catch (const std::exception& e) {
    // No connection, no table, a failing statement.
    if (error != nullptr) *error = e.what();
    outcome = ReadOutcome::Failed;
  }
  return outcome;
}

// The default replaces both a missing row and a failed read; a stored blank comes back as "", not
// as def.
std::string TVtrIniFile::ReadString(const std::string& section, const std::string& key,
                                    const std::string& def) {
  std::string value;
  return Read(section, key, value) == ReadOutcome::Found ? value : def;
}

int32_t StoredTextToInteger(std::string_view stored, int32_t def) {
  std::string s;
  // "0x1F" becomes "$1F" for the parser; a bare "0x" is too short and passes unchanged, as does
  // "-0x1F".
  if (stored.size() > 2 && stored[0] == '0' && (stored[1] == 'x' || stored[1] == 'X')) {
    s = "$";
    s.append(stored.substr(2));
  } else {
    s.assign(stored);
  }
  int32_t value = 0;
  return platform::ParseProfileInteger(s, value) ? value : def;
}

int32_t TVtrIniFile::ReadInteger(const std::string& section, const std::string& key, int32_t def) {
  return StoredTextToInteger(ReadString(section, key, ""), def);
}

}  // namespace database
