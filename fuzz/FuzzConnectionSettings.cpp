// Fuzz target: the connection settings file VTR.ini as text. The profile parser is
// checked against a plain model of its rules (every key it should find, with its
// trimmed value, found without regard to letter case); the settings read from it go
// through the unscrambling, the protocol kind and the connection string, each
// checked against its rule.
//
// Input: the file's text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "common/Scramble.h"
#include "database/ConnectionSettings.h"
#include "platform/ProfileFile.h"

namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }

std::string Trimmed(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && Blank(s[b])) ++b;
  while (e > b && Blank(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

struct Entry {
  std::string section, key, value;
};

// Section and key lines as the profile rules describe them: the first section of a
// name and the first key of a name within it count.
std::vector<Entry> ModelProfile(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::vector<Entry> entries;
  std::vector<std::string> sections;
  std::string section;
  bool reading = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = pos;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    const std::string line = Trimmed(text.substr(pos, end - pos));
    pos = end;
    if (pos < text.size() && text[pos] == '\r') ++pos;
    if (pos < text.size() && text[pos] == '\n') ++pos;
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[' && line.find(']') != std::string::npos) {
      section = Trimmed(std::string_view(line).substr(1, line.find(']') - 1));
      reading = true;
      for (const std::string& s : sections) reading = reading && Lower(s) != Lower(section);
      if (reading) sections.push_back(section);
      continue;
    }
    const size_t eq = line.find('=');
    if (!reading || eq == std::string::npos) continue;
    const std::string key = Trimmed(std::string_view(line).substr(0, eq));
    bool known = false;
    for (const Entry& e : entries)
      known = known || (Lower(e.section) == Lower(section) && Lower(e.key) == Lower(key));
    if (!known) entries.push_back({section, key, Trimmed(std::string_view(line).substr(eq + 1))});
  }
  return entries;
}

void CheckScrambled(const std::string& stored) {
  const std::string plain = common::DecodeText(stored);
  FUZZ_CHECK(plain.size() == stored.size() / 3);
  const std::string again = common::EncodeText(plain);
  FUZZ_CHECK(again.size() == 3 * plain.size());
  FUZZ_CHECK(again.find_first_not_of("0123456789") == std::string::npos);
  FUZZ_CHECK(common::DecodeText(again) == plain);
}

std::string Replaced(std::string s, char from, char to) {
  for (char& c : s) {
    if (c == from) c = to;
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const platform::ProfileFile profile = platform::ProfileFile::Parse(text);
  for (const Entry& e : ModelProfile(text)) {
    FUZZ_CHECK(profile.ReadString(e.section, e.key, "\x01") == e.value);
    FUZZ_CHECK(profile.ReadString(Upper(e.section), Lower(e.key), "\x01") == e.value);
  }

  const database::ConnectionSettings s = database::ReadConnectionSettings(profile);
  for (const std::string* v : {&s.Path, &s.Location, &s.Login, &s.Password, &s.Protocol})
    FUZZ_CHECK(Trimmed(*v) == *v);
  CheckScrambled(s.Login);
  CheckScrambled(s.Password);
  CheckScrambled(std::string(text.substr(0, 300)));  // any text unscrambles without failing

  const int kind = common::ProtocolKind(s.Protocol);
  const std::string upper = Upper(s.Protocol);
  FUZZ_CHECK(kind == (upper == "NETBEUI" ? 1 : upper == "IPX" ? 2 : 0));
  const std::string cs = common::ConnectionString(s.Location, s.Path, kind);
  if (Upper(s.Location) == "LOCAL") {
    FUZZ_CHECK(cs == s.Path);
  } else if (kind == common::kProtocolNetbeui) {
    FUZZ_CHECK(cs == "\\\\" + s.Location + "\\" + Replaced(s.Path, '/', '\\'));
  } else if (kind == common::kProtocolIpx) {
    FUZZ_CHECK(cs == s.Location + "@" + Replaced(s.Path, '/', '\\'));
  } else {
    FUZZ_CHECK(cs == s.Location + ":" + Replaced(s.Path, '\\', '/'));
  }
  return 0;
}
