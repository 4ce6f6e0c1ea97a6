// Profile (ini) files as the settings of the installation use them: "[section]"
// lines, then "key=value" lines; section and key names match without regard to
// letter case (ASCII), values are trimmed of surrounding blanks, and a missing file,
// section or key gives the caller's default. The parser is a pure function over the
// file's text; loading reads a bounded file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Thread rule: a ProfileFile is immutable after construction; any thread may read it.
class ProfileFile {
 public:
  static constexpr size_t kMaxFileSize = 1u << 20;  // a larger file counts as missing

  ProfileFile() = default;
  // Parses the text: lines end in LF, CR LF or CR; a UTF-8 byte order mark at the
  // start is skipped; a line whose first non-blank character is ';' is a comment;
  // "[name]" opens a section (text after ']' ignored; a line without ']' is not a
  // section); "key=value" splits at the first '='; lines before the first section
  // and lines without '=' are ignored. When a section name appears twice only the
  // first section of that name is read; when a key appears twice in it, the first wins.
  static ProfileFile Parse(std::string_view text);
  // Loads and parses a file. A file that is missing, unreadable, not a regular file
  // or larger than kMaxFileSize gives an empty profile (every read gives its default).
  static ProfileFile Load(const std::string& path);

  // The trimmed value of section/key, or `def`.
  std::string ReadString(std::string_view section, std::string_view key, std::string_view def) const;
  // The value as ParseProfileInteger reads it, or `def` when missing or malformed.
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t def) const;

 private:
  struct Entry {
    std::string section;
    std::string key;
    std::string value;
  };
  const Entry* Find(std::string_view section, std::string_view key) const;
  std::vector<Entry> entries_;
};

// A signed 32-bit integer from text: optional leading blanks, then either an optional
// '+' or '-' and decimal digits whose value fits the signed 32-bit range, or "$",
// "x", "X", "0x" or "0X" followed by one to eight hexadecimal digits (either case)
// taken as a 32-bit pattern ("$FFFFFFFF" is -1). Anything else, the empty text and
// trailing characters included, fails. Pure; thread rule: any.
bool ParseProfileInteger(std::string_view text, int32_t& value);

// The directory of the system-wide settings files: $APB_SYSTEM_DIR when set and not
// empty, else "/etc" (Linux) or the Windows directory (Windows).
std::string SystemConfigDir();

}  // namespace platform
