// A DSQL statement on one connection and transaction: text with ":NAME" parameters,
// prepare, parameters by position or name (string, integer, NULL, blob id), execute,
// rows one at a time, columns by index or name, close.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dbapi/IbxDatabase.h"

namespace database {

class IbxStatement;

// The text sent to the server for a statement text: every ":NAME" (letters, digits,
// "_", "$", or a double-quoted name) outside string literals, quoted identifiers and
// comments becomes "?"; `names` receives one entry per "?" in order, upper-cased
// (quoted names as written), "" for a "?" of the text itself. Pure; thread rule: any.
std::string ParseSqlParams(std::string_view sql, std::vector<std::string>& names);

// One input parameter, or every parameter of one name. Values are kept by the
// statement until the text changes; a parameter never set is NULL. Strings go to the
// server as text and the server converts them to the parameter's type.
class IbxParam {
 public:
  void SetString(std::string_view value);
  void SetInteger(int64_t value);
  void SetNull();
  void SetBlobId(BlobId id);

 private:
  friend class IbxStatement;
  IbxParam(IbxStatement& statement, std::vector<int> indexes)
      : statement_(statement), indexes_(std::move(indexes)) {}
  IbxStatement& statement_;
  std::vector<int> indexes_;
};

// One column of the current row. Valid until the next fetch, close or text change.
class IbxField {
 public:
  bool IsNull() const;
  // Text of the value: text columns as stored (CHAR keeps its padding), numbers in
  // decimal, dates as "YYYY-MM-DD HH:MM:SS", a text blob's contents (at most
  // kMaxBlobText bytes, else IbxError). NULL gives "".
  std::string AsString() const;
  // Integer columns (scale 0) and text holding a decimal integer; NULL gives 0.
  // Throws IbxError for anything else or a value outside the 64-bit range.
  int64_t AsInt64() const;
  // As AsInt64, and throws when the value does not fit 32 bits.
  int32_t AsInteger() const;
  // A blob column's id; NULL gives 0. Throws IbxError for other types.
  BlobId AsBlobId() const;
  const std::string& Name() const;

  static constexpr size_t kMaxBlobText = 1u << 20;

 private:
  friend class IbxStatement;
  IbxField(const IbxStatement& statement, int index) : statement_(statement), index_(index) {}
  const IbxStatement& statement_;
  int index_;
};

// Ownership: the statement owns its server statement handle and its buffers; it
// refers to (does not own) its connection and transaction, which must outlive it.
// Thread rule: as IbxDatabase (serialised by the DatabaseLock).
class IbxStatement final : private IbxAttachedObject {
 public:
  IbxStatement(IbxDatabase& database, IbxTransaction& transaction);
  ~IbxStatement();
  IbxStatement(const IbxStatement&) = delete;
  IbxStatement& operator=(const IbxStatement&) = delete;

  IbxDatabase& Database() const;  // throws IbxError when the connection is gone
  IbxTransaction& Transaction() const { return transaction_; }

  // Replaces the text (closes and unprepares). Lines are joined with "\n".
  void SetSql(std::string text);
  void SetSql(std::initializer_list<std::string_view> lines);
  const std::string& Sql() const { return sql_; }

  // Prepares in the statement's transaction (starting nothing: the transaction must
  // be active). Parameters are "?" or ":NAME" outside quotes and comments.
  // Throws IbxError. Setting a parameter or executing prepares when needed.
  void Prepare();
  bool Prepared() const;

  int ParamCount();
  IbxParam Param(int index);                    // throws IbxError when out of range
  IbxParam ParamByName(std::string_view name);  // case-insensitive; throws when absent

  // Executes. A statement with a result set opens its cursor and fetches the first
  // row; a procedure call with outputs yields its one row. Throws IbxError.
  void ExecQuery();
  bool Open() const;      // a cursor is open
  bool Eof() const;       // no current row
  bool Next();            // fetches the next row; false (and Eof) at the end. Throws IbxError.
  void Close() noexcept;  // closes the cursor when open; errors swallowed

  int FieldCount() const;
  IbxField Field(int index) const;  // throws IbxError when out of range or no row
  IbxField FieldByName(std::string_view name) const;

  // The server statement handle for direct isc_* calls; 0 when not prepared.
  NativeHandle Handle() const;

  struct Impl;

 private:
  friend class IbxParam;
  friend class IbxField;
  void ReleaseForClose(bool force) noexcept override;  // frees the server handle before detach
  void ForgetDatabase() noexcept override { database_ = nullptr; }
  IbxDatabase& Db() const;  // the connection, or IbxError

  IbxDatabase* database_;  // nullptr once the connection is destroyed
  IbxTransaction& transaction_;
  std::string sql_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace database
