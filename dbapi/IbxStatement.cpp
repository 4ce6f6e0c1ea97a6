// DSQL statements over isc_dsql_*: parameter parsing, input and output buffers,
// execution and fetching, and the conversions of column values.
#include "dbapi/IbxStatement.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include "common/Text.h"
#include "dbapi/ClientApi.h"
#include "dbapi/DatabaseLock.h"
#include "dbapi/IbxBlob.h"
#include "dbapi/IbxError.h"
#include "dbapi/IscStatus.h"

namespace database {
namespace {

// The cast to unsigned char matters because std::isalnum is undefined for negative values, and a
// byte of 0x80 or above is negative where char is signed.
bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$'; }

// A status vector reports an error when it starts with isc_arg_gds followed by a nonzero code; a
// zero code there means success, possibly with warnings behind it.
bool Failed(const ISC_STATUS* status) { return status[0] == isc_arg_gds && status[1] != 0; }

// The descriptor comes from calloc, so it has to go back through free rather than delete.
struct SqldaDeleter {
  void operator()(XSQLDA* p) const { std::free(p); }
};
using SqldaPtr = std::unique_ptr<XSQLDA, SqldaDeleter>;

// Allocates a zeroed descriptor with room for n variables, at least one. sqln tells the library
// how many entries it may fill; after a describe, sqld tells how many the statement really has.
SqldaPtr NewSqlda(int n) {
  if (n < 1) n = 1;
  auto* p = static_cast<XSQLDA*>(std::calloc(1, XSQLDA_LENGTH(n)));
  if (p == nullptr) throw std::bad_alloc();
  p->version = SQLDA_VERSION1;
  p->sqln = static_cast<ISC_SHORT>(n);
  return SqldaPtr(p);
}

// Prepare refuses a statement with more output columns or parameters than this, before it
// allocates the larger descriptor and the buffers for them.
constexpr int kMaxColumns = 1024;  // far above any statement of this system

}  // namespace

// Rewrites named parameters to the "?" markers the server understands and records one name per
// marker, in order. "a = :id or b = :id" gives "a = ? or b = ?" with names ID, ID, so a repeated
// name fills several positions. Literals, quoted identifiers and comments are copied unchanged, so
// a colon or question mark inside them is not taken for a parameter.
std::string ParseSqlParams(std::string_view sql, std::vector<std::string>& names) {
  names.clear();
  std::string out;
  out.reserve(sql.size());
  size_t i = 0;
  const size_t n = sql.size();
  while (i < n) {
    const char c = sql[i];
    // The look back at the previous character keeps an identifier that merely ends in q from being
    // read as the start of such a literal.
    if ((c == 'q' || c == 'Q') && i + 2 < n && sql[i + 1] == '\'' && (i == 0 || !IsNameChar(sql[i - 1]))) {
      // An alternative literal q'<d>...<d>' (brackets close with their partner).
      const char open = sql[i + 2];
      const char close = open == '(' ? ')' : open == '[' ? ']' : open == '{' ? '}' : open == '<' ? '>' : open;
      size_t j = i + 3;
      while (j + 1 < n && !(sql[j] == close && sql[j + 1] == '\'')) ++j;
      // At a match j stands on the closing delimiter, so two more characters take in the delimiter
      // and the quote. Without a match the rest of the text is copied as it is.
      j = j + 1 < n ? j + 2 : n;
      out.append(sql.substr(i, j - i));
      i = j;
    } else if (c == '\'' || c == '"') {
      // A literal or quoted identifier; a doubled quote inside stays inside.
      size_t j = i + 1;
      // For 'it''s' the scan meets the quote at index 3, sees another at 4 and jumps to 5; the
      // quote at 6 has no partner, so the literal ends with j = 7.
      while (j < n) {
        if (sql[j] == c) {
          if (j + 1 < n && sql[j + 1] == c) {
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        ++j;
      }
      out.append(sql.substr(i, j - i));
      i = j;
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      // The line break is not part of the copied piece; the next pass copies it as an ordinary
      // character, so the comment still ends there in the server's text.
      const size_t end = sql.find('\n', i);
      const size_t j = end == std::string_view::npos ? n : end;
      out.append(sql.substr(i, j - i));
      i = j;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      const size_t end = sql.find("*/", i + 2);
      const size_t j = end == std::string_view::npos ? n : end + 2;
      out.append(sql.substr(i, j - i));
      i = j;
    } else if (c == '?') {
      // An anonymous marker gets an empty name to keep names and markers in step; it can be set by
      // index but not by name.
      names.emplace_back();
      out += '?';
      ++i;
    } else if (c == ':' && i + 1 < n && sql[i + 1] == '"') {
      size_t j = i + 2;
      std::string name;
      while (j < n && sql[j] != '"') name += sql[j++];
      if (j >= n) {
        out.append(sql.substr(i));  // unterminated: leave it for the server to reject
        i = n;
        continue;
      }
      // A quoted name keeps its case in the list, yet ParamByName compares in upper case, so it is
      // still found whatever the case.
      names.push_back(std::move(name));
      out += '?';
      i = j + 1;
    } else if (c == ':' && i + 1 < n && IsNameChar(sql[i + 1])) {
      size_t j = i + 1;
      while (j < n && IsNameChar(sql[j])) ++j;
      names.push_back(common::UpperAscii(sql.substr(i + 1, j - i - 1)));
      out += '?';
      i = j;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// The server handle with all the buffers the library reads and writes. The descriptors hold raw
// pointers into the vectors: out into outData and outInd, in into values, nullBuffers and inInd.
// These vectors therefore must not be resized while their descriptor is in use. The input pointers
// are set anew at each execution, the output pointers once in Prepare.
struct IbxStatement::Impl {
  isc_stmt_handle handle = 0;
  bool prepared = false;
  int type = 0;  // isc_info_sql_stmt_*
  bool cursorOpen = false;
  bool eof = true;
  std::string serverSql;
  std::vector<std::string> paramNames;

  // Input: the described parameters and the values set by the caller.
  SqldaPtr in;
  // One parameter's value as the caller set it; kind selects which member counts. A fresh value is
  // Null, so a parameter nobody sets is sent as NULL.
  struct Value {
    enum Kind { Null, Text, Integer, Blob } kind = Null;
    std::string text;
    ISC_LONG integer = 0;
    ISC_QUAD blob = {};
  };
  std::vector<Value> values;
  std::vector<XSQLVAR> described;  // the server's description, restored before binding
  std::vector<std::vector<char>> nullBuffers;
  std::vector<short> inInd;

  // Output: one buffer and one indicator per column.
  SqldaPtr out;
  std::vector<std::vector<char>> outData;
  std::vector<short> outInd;
  std::vector<std::string> fieldNames;

  // Forgets everything learned from the server but keeps the handle, which the next Prepare uses
  // again. It only clears the cursorOpen flag, so callers run Close first; otherwise the cursor
  // would stay open on the server with nothing left to close it.
  void Unprepare() {
    prepared = false;
    cursorOpen = false;
    eof = true;
    paramNames.clear();
    values.clear();
    described.clear();
    nullBuffers.clear();
    inInd.clear();
    in.reset();
    out.reset();
    outData.clear();
    outInd.clear();
    fieldNames.clear();
  }
};

// Registers with the connection so that a disconnect can free the server handle first. The
// transaction is held by reference and has to outlive every use of it here.
IbxStatement::IbxStatement(IbxDatabase& database, IbxTransaction& transaction)
    : database_(&database), transaction_(transaction), impl_(std::make_unique<Impl>()) {
  database_->Register(this);
}

// Frees the handle before leaving the connection's list, all under the DatabaseLock. When the
// connection was destroyed first, database_ is null and there is no list to leave.
IbxStatement::~IbxStatement() {
  platform::LockGuard guard(DatabaseLock());
  ReleaseForClose(true);
  if (database_ != nullptr) database_->Unregister(this);
}

IbxDatabase& IbxStatement::Database() const { return Db(); }

// Gate for every use of the connection: once it has been destroyed the pointer is null, and the
// caller gets an IbxError instead of a null access.
IbxDatabase& IbxStatement::Db() const {
  if (database_ == nullptr) throw IbxError("the statement's database connection is gone");
  return *database_;
}

// Only stores the text; the server sees it at the next Prepare, explicit or on demand. Parameter
// values set for the old text are lost.
void IbxStatement::SetSql(std::string text) {
  Close();
  impl_->Unprepare();
  sql_ = std::move(text);
}

// Joins the lines with line breaks, which keeps words of neighbouring lines apart and ends a "--"
// comment at its own line. Empty lines before the first text vanish; later ones stay.
void IbxStatement::SetSql(std::initializer_list<std::string_view> lines) {
  std::string text;
  for (std::string_view line : lines) {
    if (!text.empty()) text += '\n';
    text.append(line);
  }
  SetSql(std::move(text));
}

bool IbxStatement::Prepared() const { return impl_->prepared; }

NativeHandle IbxStatement::Handle() const { return impl_->handle; }

// Sends the text to the server and builds the buffers for its columns and parameters. Needs a
// connected database and an active transaction. prepared becomes true only as the last step, so
// after an exception the next use prepares again from the start, with a handle already allocated.
void IbxStatement::Prepare() {
  Impl& m = *impl_;
  Close();
  m.Unprepare();
  IbxDatabase& database = Db();
  if (!database.Connected()) throw IbxError("cannot prepare: database not connected");
  if (!transaction_.InTransaction()) throw IbxError("cannot prepare: transaction not active");
  // The text goes to the library as a C string with length 0, meaning up to the terminator, so a
  // NUL inside would silently cut the statement short.
  if (sql_.find('\0') != std::string::npos) throw IbxError("statement text holds a NUL byte");
  m.serverSql = ParseSqlParams(sql_, m.paramNames);
  if (m.serverSql.size() > 65535) throw IbxError("statement text is too long");

  ISC_STATUS_ARRAY status = {};
  isc_db_handle db = database.Handle();
  isc_tr_handle tr = transaction_.Handle();
  if (m.handle == 0) {
    if (Api().isc_dsql_allocate_statement(status, &db, &m.handle) != 0)
      ThrowIscError(status, "cannot allocate statement");
  }
  const unsigned short dialect = static_cast<unsigned short>(database.SqlDialect());
  // Eight columns are a first guess that spares a second call for small statements; a wider one is
  // described again below.
  SqldaPtr out = NewSqlda(8);
  if (Api().isc_dsql_prepare(status, &tr, &m.handle, 0, m.serverSql.c_str(), dialect, out.get()) != 0) {
    ThrowIscError(status, "cannot prepare statement");
  }
  // Statement type.
  static const char typeItem[] = {isc_info_sql_stmt_type};
  char info[16] = {};
  if (Api().isc_dsql_sql_info(status, &m.handle, sizeof typeItem, typeItem, sizeof info, info) != 0) {
    ThrowIscError(status, "cannot describe statement");
  }
  // The reply is the item code, a two-byte length and then the value, both numbers in the
  // library's portable byte order, hence isc_vax_integer. The type found here decides how
  // ExecQuery runs the statement.
  if (info[0] == isc_info_sql_stmt_type) {
    const short len = static_cast<short>(Api().isc_vax_integer(info + 1, 2));
    if (len > 0 && len <= 4) m.type = static_cast<int>(Api().isc_vax_integer(info + 3, len));
  }
  // Output columns.
  if (out->sqld > kMaxColumns) throw IbxError("statement has too many columns");
  // The library fills no more than sqln entries but reports the full count in sqld. With 20
  // columns the first descriptor lacks 12, so one of the right size is described afresh.
  if (out->sqld > out->sqln) {
    out = NewSqlda(out->sqld);
    if (Api().isc_dsql_describe(status, &m.handle, dialect, out.get()) != 0)
      ThrowIscError(status, "cannot describe columns");
  }
  const int columns = out->sqld;
  // Both vectors get their final size before the loop takes addresses inside them; growing them
  // later would leave the descriptor with dangling pointers.
  m.outData.resize(static_cast<size_t>(columns));
  m.outInd.assign(static_cast<size_t>(columns), 0);
  for (int i = 0; i < columns; ++i) {
    XSQLVAR& v = out->sqlvar[i];
    const int type = v.sqltype & ~1;
    size_t size = static_cast<size_t>(v.sqllen < 0 ? 0 : v.sqllen);
    // A varying column carries a two-byte length in front of its text that sqllen does not count:
    // sqllen 10 needs 12 bytes.
    if (type == SQL_VARYING) size += 2;
    m.outData[static_cast<size_t>(i)].assign(size == 0 ? 1 : size, 0);
    v.sqldata = m.outData[static_cast<size_t>(i)].data();
    v.sqlind = &m.outInd[static_cast<size_t>(i)];
    // The alias is not NUL-terminated, so its length field bounds it, clamped to the array. Upper
    // case here is what lets FieldByName compare without regard to case.
    const int nameLen =
        std::min<int>(std::max<int>(v.aliasname_length, 0), static_cast<int>(sizeof v.aliasname));
    m.fieldNames.push_back(common::UpperAscii(std::string_view(v.aliasname, static_cast<size_t>(nameLen))));
  }
  // Input parameters.
  SqldaPtr in = NewSqlda(static_cast<int>(m.paramNames.size()));
  if (Api().isc_dsql_describe_bind(status, &m.handle, dialect, in.get()) != 0)
    ThrowIscError(status, "cannot describe parameters");
  if (in->sqld > kMaxColumns) throw IbxError("statement has too many parameters");
  if (in->sqld > in->sqln) {
    in = NewSqlda(in->sqld);
    if (Api().isc_dsql_describe_bind(status, &m.handle, dialect, in.get()) != 0)
      ThrowIscError(status, "cannot describe parameters");
  }
  const size_t params = static_cast<size_t>(in->sqld);
  // The server's count wins over the scanner's, so names and values have equal length and any
  // index found in one is valid in the other.
  m.paramNames.resize(params);  // a "?" the scanner missed still counts, unnamed
  m.values.assign(params, {});
  // ExecQuery overwrites type, length and scale for each value, so the description needs a copy
  // from which every execution starts.
  m.described.assign(in->sqlvar, in->sqlvar + params);
  m.nullBuffers.resize(params);
  m.inInd.assign(params, 0);
  for (size_t i = 0; i < params; ++i) {
    const XSQLVAR& v = m.described[i];
    size_t size = static_cast<size_t>(v.sqllen < 0 ? 0 : v.sqllen);
    if ((v.sqltype & ~1) == SQL_VARYING) size += 2;
    // A NULL or an empty text still needs a valid data pointer; this buffer supplies one, at least
    // a byte long.
    m.nullBuffers[i].assign(size == 0 ? 1 : size, 0);
  }
  // Moving the owners does not move the descriptors themselves, so the pointers stored in their
  // entries stay valid.
  m.in = std::move(in);
  m.out = std::move(out);
  m.prepared = true;
}

int IbxStatement::ParamCount() {
  if (!impl_->prepared) Prepare();
  return static_cast<int>(impl_->values.size());
}

// Indexes start at 0 and follow the order of the markers in the text. An unprepared statement is
// prepared first, since the parameter count comes from the server.
IbxParam IbxStatement::Param(int index) {
  if (!impl_->prepared) Prepare();
  if (index < 0 || index >= static_cast<int>(impl_->values.size())) {
    throw IbxError("parameter index " + std::to_string(index) + " out of range");
  }
  return IbxParam(*this, {index});
}

// Collects every position with this name, so one assignment through the returned object fills them
// all. Unnamed markers never match, even for an empty name.
IbxParam IbxStatement::ParamByName(std::string_view name) {
  if (!impl_->prepared) Prepare();
  const std::string wanted = common::UpperAscii(name);
  std::vector<int> indexes;
  for (size_t i = 0; i < impl_->paramNames.size(); ++i) {
    if (!impl_->paramNames[i].empty() && common::UpperAscii(impl_->paramNames[i]) == wanted) {
      indexes.push_back(static_cast<int>(i));
    }
  }
  if (indexes.empty()) throw IbxError("no parameter named \"" + std::string(name) + "\"");
  return IbxParam(*this, std::move(indexes));
}

// The limit also keeps the size within the 16-bit signed sqllen that ExecQuery stores it in.
void IbxParam::SetString(std::string_view value) {
  if (value.size() > 32765) throw IbxError("parameter text is longer than 32765 bytes");
  for (int i : indexes_) {
    auto& v = statement_.impl_->values[static_cast<size_t>(i)];
    v.kind = IbxStatement::Impl::Value::Text;
    v.text.assign(value);
  }
}

// Picks the form by range: 2147483647 still travels as a 32-bit integer, 2147483648 becomes the
// text "2147483648" and the server converts it to the parameter's type.
void IbxParam::SetInteger(int64_t value) {
  for (int i : indexes_) {
    auto& v = statement_.impl_->values[static_cast<size_t>(i)];
    if (value >= std::numeric_limits<ISC_LONG>::min() && value <= std::numeric_limits<ISC_LONG>::max()) {
      v.kind = IbxStatement::Impl::Value::Integer;
      v.integer = static_cast<ISC_LONG>(value);
    } else {
      // Wider than 32 bits: passed as decimal text (SQL dialect 1 has no 64-bit integers).
      v.kind = IbxStatement::Impl::Value::Text;
      v.text = std::to_string(value);
    }
  }
}

// Only the kind changes; the text, integer or blob id kept from before is ignored at binding.
void IbxParam::SetNull() {
  for (int i : indexes_)
    statement_.impl_->values[static_cast<size_t>(i)].kind = IbxStatement::Impl::Value::Null;
}

void IbxParam::SetBlobId(BlobId id) {
  for (int i : indexes_) {
    auto& v = statement_.impl_->values[static_cast<size_t>(i)];
    v.kind = IbxStatement::Impl::Value::Blob;
    std::memcpy(&v.blob, &id, sizeof v.blob);
  }
}

// Binds the current values and runs the statement, preparing it if necessary. Values stay set
// afterwards, so a repeated execution needs only the changed ones. When the call returns, a select
// or a procedure with output stands on its first row, if there is one, and Eof tells whether a row
// can be read.
void IbxStatement::ExecQuery() {
  if (!impl_->prepared) Prepare();
  Impl& m = *impl_;
  // The handle can carry a cursor from the previous execution, which must be closed before the
  // statement can run again.
  Close();
  if (!transaction_.InTransaction()) throw IbxError("cannot execute: transaction not active");
  // Bind the values: each variable starts from the server's description and is
  // re-typed for the value it carries.
  for (size_t i = 0; i < m.values.size(); ++i) {
    XSQLVAR& v = m.in->sqlvar[i];
    v = m.described[i];
    Impl::Value& value = m.values[i];
    v.sqlind = &m.inInd[i];
    switch (value.kind) {
      case Impl::Value::Null:
        // The low bit of sqltype marks a variable as nullable; without it the indicator of -1
        // would not count.
        v.sqltype = static_cast<ISC_SHORT>(v.sqltype | 1);
        v.sqldata = m.nullBuffers[i].data();
        m.inInd[i] = -1;
        break;
      case Impl::Value::Text: {
        const int type = m.described[i].sqltype & ~1;
        // A text parameter keeps its character set; any other is converted by the server.
        if (type != SQL_TEXT && type != SQL_VARYING) v.sqlsubtype = 0;
        v.sqltype = SQL_TEXT | 1;
        v.sqlscale = 0;
        v.sqllen = static_cast<ISC_SHORT>(value.text.size());
        // The descriptor points straight into the stored value, without a copy, so the values must
        // stay untouched until the execute call returns.
        v.sqldata = value.text.empty() ? m.nullBuffers[i].data() : value.text.data();
        m.inInd[i] = 0;
        break;
      }
      case Impl::Value::Integer:
        v.sqltype = SQL_LONG | 1;
        // The described scale has to go: with a scale of -2 kept from a NUMERIC column, the
        // integer 5 would be taken as 0.05.
        v.sqlscale = 0;
        v.sqlsubtype = 0;
        v.sqllen = sizeof(ISC_LONG);
        v.sqldata = reinterpret_cast<char*>(&value.integer);
        m.inInd[i] = 0;
        break;
      case Impl::Value::Blob:
        v.sqltype = SQL_BLOB | 1;
        v.sqlscale = 0;
        v.sqllen = sizeof(ISC_QUAD);
        v.sqldata = reinterpret_cast<char*>(&value.blob);
        m.inInd[i] = 0;
        break;
    }
  }
  for (short& ind : m.outInd) ind = 0;
  ISC_STATUS_ARRAY status = {};
  isc_tr_handle tr = transaction_.Handle();
  const unsigned short dialect = static_cast<unsigned short>(Db().SqlDialect());
  XSQLDA* in = m.values.empty() ? nullptr : m.in.get();
  // A select only opens its cursor here; the first row comes from Next, which also sets eof. The
  // flag is set before that call, so a failing fetch still leaves a cursor that Close will close.
  if (m.type == isc_info_sql_stmt_select || m.type == isc_info_sql_stmt_select_for_upd) {
    if (Api().isc_dsql_execute(status, &tr, &m.handle, dialect, in) != 0)
      ThrowIscError(status, "cannot execute statement");
    m.cursorOpen = true;
    Next();
  } else if (m.type == isc_info_sql_stmt_exec_procedure && m.out->sqld > 0) {
    // A procedure's single output row is written directly into the column buffers. No cursor
    // exists, so the first Next after it reports the end.
    if (Api().isc_dsql_execute2(status, &tr, &m.handle, dialect, in, m.out.get()) != 0) {
      ThrowIscError(status, "cannot execute statement");
    }
    m.eof = false;
  } else {
    if (Api().isc_dsql_execute2(status, &tr, &m.handle, dialect, in, nullptr) != 0)
      ThrowIscError(status, "cannot execute statement");
    m.eof = true;
  }
}

bool IbxStatement::Open() const { return impl_->cursorOpen; }

bool IbxStatement::Eof() const { return impl_->eof; }

// Fetches the next row over the previous one in the same buffers, so a field object obtained
// earlier then reads the new row. Without an open cursor it only sets eof. After the last row the
// cursor remains open until Close.
bool IbxStatement::Next() {
  Impl& m = *impl_;
  if (!m.cursorOpen) {
    m.eof = true;
    return false;
  }
  ISC_STATUS_ARRAY status = {};
  for (short& ind : m.outInd) ind = 0;
  const ISC_STATUS r =
      Api().isc_dsql_fetch(status, &m.handle, static_cast<unsigned short>(Db().SqlDialect()), m.out.get());
  // isc_dsql_fetch returns 100 when the rows are exhausted; that is the normal end, not an error.
  if (r == 100) {
    m.eof = true;
    return false;
  }
  if (r != 0 || Failed(status)) {
    m.eof = true;
    ThrowIscError(status, "cannot fetch row");
  }
  m.eof = false;
  return true;
}

// Ends the cursor but keeps the statement prepared and its values set, so it can be executed
// again. Errors of the library are ignored, as the function runs during destruction and
// disconnecting too.
void IbxStatement::Close() noexcept {
  Impl& m = *impl_;
  m.eof = true;
  if (!m.cursorOpen) return;
  m.cursorOpen = false;
  ISC_STATUS_ARRAY status = {};
  Api().isc_dsql_free_statement(status, &m.handle, DSQL_close);
}

// Runs from the destructor or before the connection detaches. The cursor is closed while the
// handle is still valid, then the handle is dropped. The object stays usable: the next use
// prepares with a new handle once a connection and transaction are active.
void IbxStatement::ReleaseForClose(bool /*force*/) noexcept {
  Impl& m = *impl_;
  Close();
  m.Unprepare();
  if (m.handle != 0) {
    ISC_STATUS_ARRAY status = {};
    Api().isc_dsql_free_statement(status, &m.handle, DSQL_drop);
    m.handle = 0;  // also when the drop failed: the attachment takes it along
  }
}

// Zero until the statement is prepared, and also for one without output columns; unlike ParamCount
// it does not prepare on demand.
int IbxStatement::FieldCount() const { return static_cast<int>(impl_->fieldNames.size()); }

// The row check happens here, when the field object is made; the object itself reads whatever the
// buffers hold at the time of each call.
IbxField IbxStatement::Field(int index) const {
  if (index < 0 || index >= FieldCount())
    throw IbxError("column index " + std::to_string(index) + " out of range");
  if (impl_->eof) throw IbxError("no current row");
  return IbxField(*this, index);
}

// When several columns share a name the first one is returned; the others are reachable by index
// only.
IbxField IbxStatement::FieldByName(std::string_view name) const {
  const std::string wanted = common::UpperAscii(name);
  for (size_t i = 0; i < impl_->fieldNames.size(); ++i) {
    if (impl_->fieldNames[i] == wanted) return Field(static_cast<int>(i));
  }
  throw IbxError("no column named \"" + std::string(name) + "\"");
}

// ---- IbxField ----

namespace {

const XSQLVAR& VarOf(const IbxStatement::Impl& m, int index) { return m.out->sqlvar[index]; }

// Reads the stored number without its scale. Values are copied out with memcpy because the column
// buffers are plain bytes with no promise of alignment for wider types. Any type other than SHORT
// and LONG is read as 64 bits, so callers pass integer columns only.
int64_t RawInteger(const XSQLVAR& v) {
  int64_t value = 0;
  switch (v.sqltype & ~1) {
    case SQL_SHORT: {
      ISC_SHORT x;
      std::memcpy(&x, v.sqldata, sizeof x);
      value = x;
      break;
    }
    case SQL_LONG: {
      ISC_LONG x;
      std::memcpy(&x, v.sqldata, sizeof x);
      value = x;
      break;
    }
    default: {
      ISC_INT64 x;
      std::memcpy(&x, v.sqldata, sizeof x);
      value = x;
      break;
    }
  }
  return value;
}

// Writes value times ten to the power of scale without floating point, so no digit is lost. 12345
// with scale -2 has 5 digits for 2 places and gives "123.45"; 5 with scale -2 is padded to "0.05";
// 5 with scale 2 gives "500".
std::string ScaledText(int64_t value, int scale) {
  if (scale >= 0) {
    std::string s = std::to_string(value);
    if (value != 0) s.append(static_cast<size_t>(scale), '0');
    return s;
  }
  const bool negative = value < 0;
  // Digits of the magnitude, without overflow for INT64_MIN.
  const uint64_t magnitude =
      negative ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  const std::string digits = std::to_string(magnitude);
  const size_t places = static_cast<size_t>(-scale);
  // Appended piece by piece into one string (no insertions into itself, no
  // "-" + string temporaries).
  std::string text;
  text.reserve(digits.size() + places + 3);
  if (negative) text.push_back('-');
  if (digits.size() <= places) {
    text.append("0.");
    text.append(places - digits.size(), '0');
    text.append(digits);
  } else {
    const size_t whole = digits.size() - places;
    text.append(digits, 0, whole);
    text.push_back('.');
    text.append(digits, whole, places);
  }
  return text;
}

std::string TextOfFloat(double d) {
  char buffer[64];
  // This form writes the shortest text that reads back to the same double, independent of locale.
  // It adds no terminator, so the string is built from the end pointer.
  auto r = std::to_chars(buffer, buffer + sizeof buffer, d);
  return std::string(buffer, r.ptr);
}

std::string TextOfTm(const std::tm& t, bool date, bool time) {
  char buffer[64];
  if (date && time) {
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  } else if (date) {
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  } else {
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
  }
  return buffer;
}

// Accepts an integer that fills the whole trimmed text: "12.5" and "12x" fail because characters
// remain. out may already be overwritten then, so it counts only when the result is true.
bool ParseDecimal(std::string_view s, int64_t& out) {
  s = common::Trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

bool IbxField::IsNull() const {
  const XSQLVAR& v = VarOf(*statement_.impl_, index_);
  // The indicator means something only for a nullable column, which the low bit of sqltype shows;
  // a negative indicator then stands for NULL.
  return (v.sqltype & 1) != 0 && *v.sqlind < 0;
}

const std::string& IbxField::Name() const {
  return statement_.impl_->fieldNames[static_cast<size_t>(index_)];
}

// Converts by column type, with NULL read as an empty string; IsNull tells the two apart. Dates
// are written year first, and numbers with a point whatever the locale.
std::string IbxField::AsString() const {
  if (IsNull()) return {};
  const XSQLVAR& v = VarOf(*statement_.impl_, index_);
  const size_t capacity = static_cast<size_t>(v.sqllen < 0 ? 0 : v.sqllen);
  switch (v.sqltype & ~1) {
    case SQL_TEXT:
      // A fixed-length column comes back at its full width, including the blanks that pad it.
      return std::string(v.sqldata, capacity);
    case SQL_VARYING: {
      ISC_USHORT len;
      std::memcpy(&len, v.sqldata, sizeof len);
      // The stored length is capped at the declared one, so the read stays inside the buffer.
      return std::string(v.sqldata + 2, std::min<size_t>(len, capacity));
    }
    case SQL_SHORT:
    case SQL_LONG:
    case SQL_INT64:
      return ScaledText(RawInteger(v), v.sqlscale);
    case SQL_FLOAT: {
      float f;
      std::memcpy(&f, v.sqldata, sizeof f);
      return TextOfFloat(f);
    }
    case SQL_DOUBLE:
    case SQL_D_FLOAT: {
      double d;
      std::memcpy(&d, v.sqldata, sizeof d);
      return TextOfFloat(d);
    }
    case SQL_TIMESTAMP: {
      ISC_TIMESTAMP ts;
      std::memcpy(&ts, v.sqldata, sizeof ts);
      std::tm t = {};
      Api().isc_decode_timestamp(&ts, &t);
      return TextOfTm(t, true, true);
    }
    case SQL_TYPE_DATE: {
      ISC_DATE d;
      std::memcpy(&d, v.sqldata, sizeof d);
      std::tm t = {};
      Api().isc_decode_sql_date(&d, &t);
      return TextOfTm(t, true, false);
    }
    case SQL_TYPE_TIME: {
      ISC_TIME tm;
      std::memcpy(&tm, v.sqldata, sizeof tm);
      std::tm t = {};
      Api().isc_decode_sql_time(&tm, &t);
      return TextOfTm(t, false, true);
    }
    case SQL_BOOLEAN:
      return v.sqldata[0] != 0 ? "TRUE" : "FALSE";
    case SQL_BLOB: {
      // The row holds only the blob's id; the content is read now, through the statement's
      // connection and transaction, so both must still be usable.
      IbxBlob blob(statement_.Database(), statement_.Transaction());
      blob.Open(AsBlobId());
      std::string text = blob.ReadAll(kMaxBlobText);
      blob.Close();
      return text;
    }
    default:
      throw IbxError("column \"" + Name() + "\" cannot be read as text");
  }
}

// NULL reads as 0. Scaled and floating values are rounded, and text must hold a whole integer.
// Each case that cannot deliver a value breaks out to the common exception at the end.
int64_t IbxField::AsInt64() const {
  if (IsNull()) return 0;
  const XSQLVAR& v = VarOf(*statement_.impl_, index_);
  switch (v.sqltype & ~1) {
    case SQL_SHORT:
    case SQL_LONG:
    case SQL_INT64: {
      const int64_t raw = RawInteger(v);
      if (v.sqlscale == 0) return raw;
      // A scaled number: rounded to the nearest integer, half away from zero.
      const long double scaled = static_cast<long double>(raw) * std::pow(10.0L, v.sqlscale);
      const long double rounded = std::round(scaled);
      if (!(rounded >= -9.2233720368547758e18L && rounded < 9.2233720368547758e18L)) break;
      return static_cast<int64_t>(rounded);
    }
    case SQL_FLOAT:
    case SQL_DOUBLE:
    case SQL_D_FLOAT: {
      double d;
      if ((v.sqltype & ~1) == SQL_FLOAT) {
        float f;
        std::memcpy(&f, v.sqldata, sizeof f);
        d = f;
      } else {
        std::memcpy(&d, v.sqldata, sizeof d);
      }
      const double rounded = std::round(d);
      // The range test comes before the cast, which is undefined for values that do not fit. The
      // upper bound is exclusive because 2^63 itself is one too large, and the negated form also
      // turns NaN away.
      if (!(rounded >= -9.2233720368547758e18 && rounded < 9.2233720368547758e18)) break;
      return static_cast<int64_t>(rounded);
    }
    case SQL_TEXT:
    case SQL_VARYING: {
      int64_t value = 0;
      if (ParseDecimal(AsString(), value)) return value;
      break;
    }
    default:
      break;
  }
  throw IbxError("column \"" + Name() + "\" does not hold an integer");
}

int32_t IbxField::AsInteger() const {
  const int64_t value = AsInt64();
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    throw IbxError("column \"" + Name() + "\" is outside the 32-bit range");
  }
  return static_cast<int32_t>(value);
}

// The type is checked before NULL, so a column of another type throws even when it is empty. A
// NULL blob gives 0.
BlobId IbxField::AsBlobId() const {
  const XSQLVAR& v = VarOf(*statement_.impl_, index_);
  if ((v.sqltype & ~1) != SQL_BLOB) throw IbxError("column \"" + Name() + "\" is not a blob");
  if (IsNull()) return 0;
  BlobId id = 0;
  std::memcpy(&id, v.sqldata, sizeof id);
  return id;
}

}  // namespace database
