// apb-admin state-dump and state-build.
#include "tools/StateCommands.h"

#include <charconv>
#include <climits>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string_view>
#include <unordered_map>

#include "apb/StateFile.h"
#include "common/Text.h"

namespace tools {
namespace {

constexpr size_t kMaxLine = 1024;       // far more than the longest valid record line
constexpr int kMaxErrorsShown = 10;

// A piece of input quoted for an error message; bytes that are not printable ASCII
// are shown as \xNN so that nothing typed can disturb the terminal.
std::string Quoted(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F && c != '"' && c != '\\') {
      out += c;
    } else {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out + "\"";
}

// The whole field as a decimal integer of type T, nothing before or after it.
template <typename T>
bool ParseField(std::string_view text, T& value) {
  text = common::Trim(text);
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  return ec == std::errc() && end == text.data() + text.size();
}

// Parses one record line; on failure `error` says what is wrong with it.
bool ParseRecord(std::string_view line, apb::TAPBInfoItem& item, std::string& error) {
  const size_t first = line.find(',');
  const size_t second = first == std::string_view::npos ? first : line.find(',', first + 1);
  if (second == std::string_view::npos || line.find(',', second + 1) != std::string_view::npos) {
    error = Quoted(line) + " is not KEY,STAMP,MARK";
    return false;
  }
  const std::string_view key = line.substr(0, first);
  const std::string_view stamp = line.substr(first + 1, second - first - 1);
  const std::string_view mark = line.substr(second + 1);
  int64_t k = 0;
  int32_t s = 0;
  int m = 0;
  if (!ParseField(key, k)) {
    error = "key " + Quoted(common::Trim(key)) + " is not a 64-bit integer";
  } else if (!ParseField(stamp, s)) {
    error = "stamp " + Quoted(common::Trim(stamp)) + " is not a 32-bit integer";
  } else if (!ParseField(mark, m) || m < 0 || m > 255) {
    error = "mark " + Quoted(common::Trim(mark)) + " is not an integer from 0 to 255";
  } else {
    item = apb::TAPBInfoItem();
    item.Key = k;
    item.Stamp = s;
    item.Mark = static_cast<uint8_t>(m);
    return true;
  }
  return false;
}

bool OneFileArgument(const char* command, const std::vector<std::string>& args, AdminIo& io) {
  if (args.size() == 1 && !args[0].empty()) return true;
  io.err << "apb-admin " << command << ": needs exactly one argument, the state file (see apb-admin --help)\n";
  return false;
}

}  // namespace

int StateDump(const std::vector<std::string>& args, AdminIo& io) {
  if (!OneFileArgument("state-dump", args, io)) return 2;
  const std::string& path = args[0];
  std::string bytes;
  std::string error;
  switch (apb::ReadStateFile(path, bytes, error)) {
    case apb::StateReadResult::Loaded:
      break;
    case apb::StateReadResult::Missing:
      io.err << "apb-admin state-dump: " << path << ": no such file\n";
      return 1;
    case apb::StateReadResult::BadLength:
      io.err << "apb-admin state-dump: not a state file: " << error << '\n';
      return 1;
    case apb::StateReadResult::TooLarge:
      io.err << "apb-admin state-dump: too large to read into memory: " << error << '\n';
      return 1;
    case apb::StateReadResult::Failed:
      io.err << "apb-admin state-dump: " << error << '\n';
      return 1;
  }
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  std::string line;
  for (size_t at = 0; at < bytes.size(); at += apb::kStateRecordBytes) {
    const apb::TAPBInfoItem item = apb::DecodeStateRecord(data + at);
    line = std::to_string(item.Key) + ',' + std::to_string(item.Stamp) + ',' + std::to_string(item.Mark) + '\n';
    io.out << line;
  }
  io.out.flush();
  if (!io.out.good()) {
    io.err << "apb-admin state-dump: cannot write the output\n";
    return 1;
  }
  return 0;
}

int StateBuild(const std::vector<std::string>& args, AdminIo& io) {
  if (!OneFileArgument("state-build", args, io)) return 2;
  const std::string& path = args[0];
  std::string bytes;
  std::unordered_map<int64_t, uint64_t> lineOfKey;
  uint64_t lineNumber = 0;
  int errors = 0;
  auto fail = [&](const std::string& text) {
    if (errors < kMaxErrorsShown) io.err << "apb-admin state-build: line " << lineNumber << ": " << text << '\n';
    ++errors;
  };

  std::string line;
  bool tooLong = false;
  char c = 0;
  bool more = true;
  while (more) {
    // One line, at most kMaxLine bytes kept; the rest of an over-long line is skipped.
    line.clear();
    tooLong = false;
    more = false;
    while (io.in.get(c)) {
      if (c == '\n') {
        more = true;
        break;
      }
      if (line.size() < kMaxLine) {
        line += c;
      } else {
        tooLong = true;
      }
    }
    if (!more && line.empty() && !tooLong) break;  // end of input
    ++lineNumber;
    if (tooLong) {
      fail("longer than " + std::to_string(kMaxLine) + " bytes");
      continue;
    }
    const std::string_view text = common::Trim(line);
    if (text.empty()) continue;
    apb::TAPBInfoItem item;
    std::string error;
    if (!ParseRecord(text, item, error)) {
      fail(error);
      continue;
    }
    const auto [it, added] = lineOfKey.emplace(item.Key, lineNumber);
    if (!added) {
      fail("key " + std::to_string(item.Key) + " already given on line " + std::to_string(it->second));
      continue;
    }
    if (lineOfKey.size() > static_cast<size_t>(INT_MAX)) {  // the server's register counts in an int
      fail("more than " + std::to_string(INT_MAX) + " records");
      break;
    }
    uint8_t record[apb::kStateRecordBytes];
    apb::EncodeStateRecord(item, record);
    bytes.append(reinterpret_cast<const char*>(record), sizeof record);
  }
  if (io.in.bad()) {
    io.err << "apb-admin state-build: cannot read standard input\n";
    return 1;
  }
  if (errors > 0) {
    if (errors > kMaxErrorsShown) {
      io.err << "apb-admin state-build: " << (errors - kMaxErrorsShown) << " more errors not shown\n";
    }
    io.err << "apb-admin state-build: " << path << " not written\n";
    return 1;
  }
  std::string error;
  std::string warning;
  if (!apb::WriteStateFile(path, bytes, error, &warning)) {
    io.err << "apb-admin state-build: " << error << '\n';
    return 1;
  }
  if (!warning.empty()) io.err << "apb-admin state-build: written; " << warning << '\n';
  io.out << (bytes.size() / apb::kStateRecordBytes) << " records written to " << path << '\n';
  return 0;
}

}  // namespace tools
