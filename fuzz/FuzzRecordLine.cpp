// Fuzz target: one received record line and the integer conversion of its fields.
// The conversions are checked against a plain model of their rules; a line that
// passes the check must turn into exactly one record whose own line reads back the
// same; a line that fails it must be refused by the whole message.
//
// Input: the line's bytes.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "apb/ClientsList.h"
#include "apb/InfoList.h"
#include "apb/Protocol.h"

namespace {

// The rules of a received field: blanks (' '), an optional sign, then decimal
// digits within the signed width, or "$"/"0x"/"0X" and hexadecimal digits within the
// unsigned width taken as two's complement; nothing else, at least one digit.
template <class T>
bool ModelInteger(std::string_view s, T& out) {
  constexpr int kBits = std::numeric_limits<T>::digits + 1;
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int base = 10;
  if (s.substr(i, 1) == "$") {
    base = 16;
    i += 1;
  } else if (s.substr(i, 2) == "0x" || s.substr(i, 2) == "0X") {
    base = 16;
    i += 2;
  }
  if (i == s.size()) return false;
  unsigned __int128 v = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return false;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (v > (static_cast<unsigned __int128>(1) << kBits)) return false;  // far past every limit
  }
  const unsigned __int128 unsignedMax = (static_cast<unsigned __int128>(1) << kBits) - 1;
  if (base == 16) {
    if (v > unsignedMax) return false;
    if (negative) v = (unsignedMax + 1 - v) & unsignedMax;
    out = static_cast<T>(static_cast<std::make_unsigned_t<T>>(v));
    return true;
  }
  const __int128 signedValue = negative ? -static_cast<__int128>(v) : static_cast<__int128>(v);
  if (signedValue < std::numeric_limits<T>::min() || signedValue > std::numeric_limits<T>::max())
    return false;
  out = static_cast<T>(signedValue);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);

  int64_t v64 = 0;
  int64_t m64 = 0;
  const bool ok64 = apb::StrToInt64(line, v64);
  FUZZ_CHECK(ok64 == ModelInteger(line, m64));
  if (ok64) FUZZ_CHECK(v64 == m64);
  int32_t v32 = 0;
  int32_t m32 = 0;
  const bool ok32 = apb::StrToInt32(line, v32);
  FUZZ_CHECK(ok32 == ModelInteger(line, m32));
  if (ok32) FUZZ_CHECK(v32 == m32);
  if (ok64) {  // the server's own decimal text reads back as the same value
    int64_t again = 0;
    FUZZ_CHECK(apb::StrToInt64(std::to_string(v64), again) && again == v64);
  }

  std::string_view key, stamp, mark;
  const bool split = apb::SplitRecordLine(line, key, stamp, mark);
  if (split) FUZZ_CHECK(std::string(key) + "," + std::string(stamp) + "," + std::string(mark) == line);

  const bool valid = apb::CheckRecordLine(line);
  int64_t k = 0;
  int32_t s = 0;
  int32_t m = 0;
  const bool expected = split && ModelInteger(key, k) && k >= 0 && ModelInteger(stamp, s) && s >= 0 &&
                        ModelInteger(mark, m) && m >= 0 && m <= 254;
  FUZZ_CHECK(valid == expected);

  apb::TAPBInfoList batch;
  const bool parsed = apb::ParseRecords({line}, batch);
  if (valid) {
    FUZZ_CHECK(parsed && batch.Count() == 1);
    const apb::TAPBInfoItem& r = batch.Item(0);
    FUZZ_CHECK(r.Key == k && r.Stamp == s && r.Mark == m && r.SendId == 0);
    const std::string own = apb::RecordLine(r);
    FUZZ_CHECK(apb::CheckRecordLine(own));
    apb::TAPBInfoList again;
    FUZZ_CHECK(apb::ParseRecords({own}, again) && again.Count() == 1);
    FUZZ_CHECK(again.Item(0).Key == r.Key && again.Item(0).Stamp == r.Stamp && again.Item(0).Mark == r.Mark);
  }

  // The whole message: accepted exactly when the line is valid.
  apb::TAPBClientItem item(nullptr);
  apb::LineList message = {"BEGIN", "1", line};
  apb::CloseMessage(message);
  FUZZ_CHECK((apb::Feed(item, message) == apb::kStatusAccepted) == valid);
  return 0;
}
