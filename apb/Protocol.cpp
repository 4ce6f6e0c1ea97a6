// The client protocol's messages: integer conversion of received fields, record
// lines, the time message, the checksum line.
#include "apb/Protocol.h"

#include <charconv>
#include <cstdio>
#include <limits>
#include <type_traits>

#include "apb/Crc.h"
#include "apb/InfoList.h"
#include "platform/Clock.h"

namespace apb {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value accumulates in the unsigned type U, where wrap-around is defined, and is converted to
// T only at the end. The output is written only on success, so after a false return it still holds
// what the caller had put there.
template <class T>
bool ParseInteger(std::string_view s, T& value) {
  using U = std::make_unsigned_t<T>;
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  bool hex = false;
  // The sign is taken before the prefix, so "-$10" gives -16, while "$-10" fails on the '-'.
  if (i < s.size() && s[i] == '$') {
    hex = true;
    ++i;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  // Catches empty text, blanks alone, a lone sign and a bare "$" or "0x", which would otherwise
  // pass as 0.
  if (i == s.size()) return false;  // no digit
  U v = 0;
  if (hex) {
    // The whole unsigned width, taken as two's complement.
    for (; i < s.size(); ++i) {
      const int d = HexDigit(s[i]);
      // A value above max >> 4 would lose its top bits in the multiplication by 16. Leading zeros
      // do not count: for 32 bits, a ninth digit fails only when the first is not zero.
      if (d < 0 || v > (std::numeric_limits<U>::max() >> 4)) return false;
      v = static_cast<U>(v * 16u + static_cast<U>(d));
    }
  } else {
    // A negative number may reach one further than a positive one: 2147483648 against 2147483647
    // for 32 bits.
    const U limit = negative ? static_cast<U>(static_cast<U>(std::numeric_limits<T>::max()) + 1u)
                             : static_cast<U>(std::numeric_limits<T>::max());
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      const U d = static_cast<U>(s[i] - '0');
      // Tests v * 10 + d <= limit without computing it, as it could overflow. With limit
      // 2147483647 and v 214748364, digit 7 passes (2147483640 / 10 = 214748364) and digit 8 fails
      // (2147483639 / 10 = 214748363).
      if (v > (limit - d) / 10u) return false;
      v = static_cast<U>(v * 10u + d);
    }
  }
  // Negating in U also handles the minimum, whose magnitude does not fit in T.
  value = static_cast<T>(negative ? static_cast<U>(U{0} - v) : v);
  return true;
}

std::string Decimal(int64_t v) { return std::to_string(v); }

}  // namespace

bool StrToInt64(std::string_view text, int64_t& value) { return ParseInteger(text, value); }
bool StrToInt32(std::string_view text, int32_t& value) { return ParseInteger(text, value); }

// The three results are views into the line's text, so they must not outlive it.
bool SplitRecordLine(std::string_view line, std::string_view& key, std::string_view& stamp,
                     std::string_view& mark) {
  const size_t first = line.find(',');
  if (first == std::string_view::npos) return false;
  const size_t second = line.find(',', first + 1);
  if (second == std::string_view::npos) return false;
  key = line.substr(0, first);
  stamp = line.substr(first + 1, second - first - 1);
  // A third comma stays in the mark text, where the integer conversion rejects it.
  mark = line.substr(second + 1);
  return true;
}

bool CheckRecordLine(std::string_view line) {
  std::string_view keyText, stampText, markText;
  if (!SplitRecordLine(line, keyText, stampText, markText)) return false;
  int64_t key = 0;
  int32_t stamp = 0;
  int32_t mark = 0;
  return StrToInt64(keyText, key) && key >= 0 && StrToInt32(stampText, stamp) && stamp >= 0 &&
         StrToInt32(markText, mark) && mark >= 0 && mark <= 254;
}

// Records added before a failing line stay in the batch, so the caller has to discard it on false.
bool ParseRecords(const LineList& lines, TAPBInfoList& batch) {
  for (const std::string& line : lines) {
    std::string_view keyText, stampText, markText;
    if (!SplitRecordLine(line, keyText, stampText, markText)) return false;
    TAPBInfoItem r;
    int32_t mark = 0;
    if (!StrToInt64(keyText, r.Key) || !StrToInt32(stampText, r.Stamp) || !StrToInt32(markText, mark))
      return false;
    // For the marks CheckRecordLine admits, 0 to 254, the mask changes nothing.
    r.Mark = static_cast<uint8_t>(mark & 0xFF);
    // False for a key already in the batch too; only a missing record is a failure.
    if (!batch.AddOrUpdate(r, false) && batch.FindKey(r.Key) == nullptr) return false;
  }
  return true;
}

std::string RecordLine(const TAPBInfoItem& item) {
  std::string line = KeyToText(item.Key);
  line += ',';
  line += Decimal(item.Stamp);
  line += ',';
  line += Decimal(item.Mark);
  return line;
}

void AppendRecordLine(const TAPBInfoItem& item, std::string& text) {
  char buf[48];  // 20 + 1 + 11 + 1 + 3 + 2
  // Each width holds its type's longest text, "-9223372036854775808" and "-2147483648" included,
  // so the conversions cannot run out of room and their error codes go unread.
  char* p = std::to_chars(buf, buf + 20, item.Key).ptr;
  *p++ = ',';
  p = std::to_chars(p, p + 11, item.Stamp).ptr;
  *p++ = ',';
  p = std::to_chars(p, p + 3, static_cast<unsigned>(item.Mark)).ptr;
  *p++ = '\r';
  *p++ = '\n';
  text.append(buf, p);
}

void CloseMessage(LineList& out) {
  // The checksum is computed before its own line is added. It covers all of the list, which must
  // therefore hold this one message only.
  out.push_back(CrcText(JoinLines(out)));
  out.emplace_back("END");
}

bool IsFullBatch(const LineList& batchMessage) {
  // "BEGIN", the id, the records, the checksum line and "END".
  return batchMessage.size() >= static_cast<size_t>(kMaxBatchRecords) + 4;
}

bool BuildTimeMessage(bool due, bool set, LineList& out) {
  if (!due) return false;
  try {
    out.emplace_back(set ? "TIMESET" : "TIME");
    const platform::LocalDateTime t = platform::LocalNow();
    char text[96];
    std::snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d:%02d", t.day, t.month, t.year, t.hour,
                  t.minute, t.second);
    out.emplace_back(text);
    CloseMessage(out);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace apb
