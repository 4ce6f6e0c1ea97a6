// Trimming, ASCII letter case and blanks: the one set of text helpers for every layer
// above the platform. Nothing here depends on the C locale.
//
// Two ideas of what surrounds a value, and only these two:
// - blank: space, tab, line feed, vertical tab, form feed, carriage return (what
//   isspace means in the "C" locale). Used for text typed by people: profile lines,
//   record lines, integers in text.
// - space or control: every byte from 0x00 to 0x20. Used for names and values kept by
//   the installation's database and settings file, where a stray control byte (a NUL
//   of a fixed-width field, a tab) is never part of the value.
// Letter case here is ASCII only; bytes from 0x80 up are left as they are (the
// exchange's Windows-1251 folding is exchange/CodePageText.h).
#pragma once

#include <string>
#include <string_view>

namespace common {

constexpr bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr bool IsSpaceOrControl(char c) { return static_cast<unsigned char>(c) <= ' '; }

// `s` without the bytes for which `drop` holds at either end (a view into `s`).
template <class Predicate>
constexpr std::string_view TrimIf(std::string_view s, Predicate drop) {
  while (!s.empty() && drop(s.front())) s.remove_prefix(1);
  while (!s.empty() && drop(s.back())) s.remove_suffix(1);
  return s;
}

// `s` without blanks at either end.
constexpr std::string_view Trim(std::string_view s) { return TrimIf(s, IsBlank); }

// `s` without spaces and control bytes (0x00-0x20) at either end.
constexpr std::string_view TrimSpaceAndControls(std::string_view s) { return TrimIf(s, IsSpaceOrControl); }

// A value from outside as a log line may show it: at most `limit` bytes, every byte
// outside printable ASCII shown as '?'.
inline std::string ShownValue(std::string_view value, size_t limit = 40) {
  std::string shown;
  for (size_t i = 0; i < value.size() && shown.size() < limit; ++i) {
    const char c = value[i];
    shown += c >= ' ' && c <= '~' ? c : '?';
  }
  return shown;
}

constexpr char ToUpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char ToLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string UpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToUpperAscii(c);
  return out;
}

inline std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerAscii(c);
  return out;
}

// True when `a` and `b` are equal but for ASCII letter case.
constexpr bool EqualsIgnoreCaseAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace common
