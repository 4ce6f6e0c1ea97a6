// Profile file parsing and the integer forms of its values.
#include "platform/ProfileFile.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <optional>

#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "platform/SystemCalls.h"

namespace platform {
namespace {

// Splits ini text into a flat list of section, key and value entries and answers lookups from it.
// Load bounds the file and passes its text to Parse, which stores only the entries that count, so
// Find can return its first match; the Read methods fall back to the caller's default when Find
// gives null. ParseProfileInteger holds the number syntax and works on any text, with or without a
// file.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

ProfileFile ProfileFile::Parse(std::string_view text) {
  ProfileFile profile;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  bool inSection = false;
  std::string section;
  std::vector<std::string> seen;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = Trim(text.substr(pos, end - pos));
    pos = end;
    // Steps over CR, LF or the pair CR LF. At least one character is consumed unless the text has
    // ended, so the loop moves on.
    if (pos < text.size() && text[pos] == '\r') ++pos;
    if (pos < text.size() && text[pos] == '\n') ++pos;

    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      // Without a ']' the line falls through to the key test, so "[a=b" inside a section is stored
      // under the key "[a".
      const size_t close = line.find(']');
      if (close != std::string_view::npos) {
        section = std::string(Trim(line.substr(1, close - 1)));
        // A repeated section is skipped whole: only the first of a name is read.
        inSection = true;
        // Names are compared without case, so "[MAIN]" after "[Main]" counts as a repeat and its
        // keys are ignored until a section with a new name opens.
        for (const std::string& name : seen) {
          if (EqualNoCase(name, section)) inSection = false;
        }
        if (inSection) seen.push_back(section);
        continue;
      }
    }
    const size_t eq = line.find('=');
    if (!inSection || eq == std::string_view::npos) continue;
    const std::string_view key = Trim(line.substr(0, eq));
    if (profile.Find(section, key) != nullptr) continue;  // the first occurrence wins
    profile.entries_.push_back({section, std::string(key), std::string(Trim(line.substr(eq + 1)))});
  }
  return profile;
}

ProfileFile ProfileFile::Load(const std::string& path) {
  struct stat st = {};
  if (SystemFileSystem().Stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > kMaxFileSize) {
    return ProfileFile();
  }
  std::ifstream in(NativePath(path), std::ios::binary);
  if (!in) return ProfileFile();
  std::string text;
  text.resize(kMaxFileSize + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  const auto got = static_cast<size_t>(in.gcount());
  if (got > kMaxFileSize) return ProfileFile();  // grew since stat
  text.resize(got);
  return Parse(text);
}

const ProfileFile::Entry* ProfileFile::Find(std::string_view section, std::string_view key) const {
  for (const Entry& e : entries_) {
    if (EqualNoCase(e.section, section) && EqualNoCase(e.key, key)) return &e;
  }
  return nullptr;
}

std::string ProfileFile::ReadString(std::string_view section, std::string_view key,
                                    std::string_view def) const {
  const Entry* e = Find(section, key);
  return e != nullptr ? e->value : std::string(def);
}

int32_t ProfileFile::ReadInteger(std::string_view section, std::string_view key, int32_t def) const {
  const Entry* e = Find(section, key);
  int32_t value = 0;
  return e != nullptr && ParseProfileInteger(e->value, value) ? value : def;
}

// Writes `value` only on success. A sign is accepted only before decimal digits: "-$10" goes to
// the decimal branch and fails at '$'.
bool ParseProfileInteger(std::string_view s, int32_t& value) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  if (s.empty()) return false;
  std::string_view hex;
  if (s.front() == '$' || s.front() == 'x' || s.front() == 'X') {
    hex = s.substr(1);
  } else if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    hex = s.substr(2);
  } else {
    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
      negative = s.front() == '-';
      s.remove_prefix(1);
    }
    if (s.empty()) return false;
    int64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
      // Lets 2147483648 through for the sake of "-2147483648"; without the minus sign the range
      // test below rejects it.
      if (v > int64_t{2147483648}) return false;  // stays far from overflow
    }
    if (negative) v = -v;
    if (v > INT32_MAX || v < INT32_MIN) return false;
    value = static_cast<int32_t>(v);
    return true;
  }
  // Eight digits fill the 32 bits exactly, so the shifts lose nothing; a bare "$" or "0x" has no
  // digits and fails.
  if (hex.empty() || hex.size() > 8) return false;
  uint32_t v = 0;
  for (char c : hex) {
    const int d = HexDigit(c);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  value = static_cast<int32_t>(v);
  return true;
}

std::string SystemConfigDir() {
  const std::optional<std::string> dir = EnvironmentValue("APB_SYSTEM_DIR");
  return dir && !dir->empty() ? *dir : system::DefaultConfigDir();
}

}  // namespace platform
