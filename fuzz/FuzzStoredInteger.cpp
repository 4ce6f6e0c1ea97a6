// Fuzz target: the conversion of a stored settings text to an integer (the port
// setting's reading) against a model of its rules: blanks first; then a sign and
// decimal digits within the signed 32-bit range, or "$", "x", "X", "0x" or "0X" and
// one to eight hexadecimal digits taken as a 32-bit pattern; nothing else.
//
// Input: the stored text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "database/SettingsTable.h"
#include "platform/ProfileFile.h"

namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool Model(std::string_view s, int32_t& out) {
  const size_t start = s.find_first_not_of(" \t");
  if (start == std::string_view::npos) return false;
  s.remove_prefix(start);
  size_t prefix = 0;
  if (s[0] == '$' || s[0] == 'x' || s[0] == 'X') prefix = 1;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) prefix = 2;
  if (prefix > 0) {
    const std::string_view digits = s.substr(prefix);
    if (digits.empty() || digits.size() > 8) return false;
    for (char c : digits) {
      if (!IsHex(c)) return false;
    }
    out = static_cast<int32_t>(static_cast<uint32_t>(std::stoul(std::string(digits), nullptr, 16)));
    return true;
  }
  const size_t digitsAt = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  const std::string_view digits = s.substr(digitsAt);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const std::string_view significant = digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
  if (significant.size() > 10) return false;
  long long v = significant.empty() ? 0 : std::stoll(std::string(significant));
  if (s[0] == '-') v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  int32_t expected = 0;
  const bool ok = Model(text, expected);
  int32_t parsed = 0;
  FUZZ_CHECK(platform::ParseProfileInteger(text, parsed) == ok);
  if (ok) FUZZ_CHECK(parsed == expected);
  // Two different defaults tell a failed conversion from a stored default value.
  const int32_t a = database::StoredTextToInteger(text, 1250);
  const int32_t b = database::StoredTextToInteger(text, -7);
  FUZZ_CHECK(ok ? (a == expected && b == expected) : (a == 1250 && b == -7));
  return 0;
}
