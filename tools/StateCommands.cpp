// apb-admin state-dump and state-build.
#include "tools/StateCommands.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <istream>
#include <ostream>
#include <string_view>
#include <unordered_map>

#include "apb/InfoList.h"
#include "apb/Journal.h"
#include "apb/StateFile.h"
#include "common/Text.h"
#include "platform/FileSystem.h"
#include "platform/LockFile.h"

namespace tools {
namespace {

constexpr size_t kMaxLine = 1024;  // far more than the longest valid record line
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
  io.err << "apb-admin " << command
         << ": needs exactly one argument, the state file (see apb-admin --help)\n";
  return false;
}

// The lock file a running server holds in its state folder.
constexpr const char* kServerLockName = "apb-server.lock";

#ifndef _WIN32
// The new file takes the owner and mode of the file it replaces, or, when there is
// none, the folder's owner with mode 0600: run as root for a server of another user,
// state-build must not leave a file that server cannot read. (On Windows a new file
// takes its folder's access rules, as every file there does.)
bool KeepOwnerAndMode(const std::string& path, apb::StateFileWriter& writer, std::string& error) {
  platform::FileSystem& files = platform::SystemFileSystem();
  struct stat like = {};
  mode_t mode = 0600;
  if (files.Stat(path.c_str(), &like) == 0) {
    mode = like.st_mode & 0777;
  } else if (errno != ENOENT) {
    error = "cannot examine " + path + ": " + std::strerror(errno);
    return false;
  } else if (const std::string folder = platform::DirectoryOf(path); files.Stat(folder.c_str(), &like) != 0) {
    error = "cannot examine the folder " + folder + ": " + std::strerror(errno);
    return false;
  }
  return writer.SetOwnerAndMode(like.st_uid, like.st_gid, mode, error);
}
#endif

// Reads the state file; false (with the message written) when it cannot be used.
// A missing file is an empty register when `missingIsEmpty`.
bool ReadState(const char* command, const std::string& path, bool missingIsEmpty, std::string& bytes,
               AdminIo& io) {
  std::string error;
  switch (apb::ReadStateFile(path, bytes, error)) {
    case apb::StateReadResult::Loaded:
      return true;
    case apb::StateReadResult::Missing:
      if (missingIsEmpty) return true;
      io.err << "apb-admin " << command << ": " << path << ": no such file\n";
      return false;
    case apb::StateReadResult::BadLength:
      io.err << "apb-admin " << command << ": not a state file: " << error << '\n';
      return false;
    case apb::StateReadResult::TooLarge:
      io.err << "apb-admin " << command << ": too large to read into memory: " << error << '\n';
      return false;
    case apb::StateReadResult::Failed:
      io.err << "apb-admin " << command << ": " << error << '\n';
      return false;
  }
  return false;
}

void PrintRecord(const apb::TAPBInfoItem& item, AdminIo& io) {
  io.out << (std::to_string(item.Key) + ',' + std::to_string(item.Stamp) + ',' + std::to_string(item.Mark) +
             '\n');
}

// The state file alone, in file order.
int DumpStateOnly(const std::string& path, AdminIo& io) {
  std::string bytes;
  if (!ReadState("state-dump", path, false, bytes, io)) return 1;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  for (size_t at = 0; at < bytes.size(); at += apb::kStateRecordBytes)
    PrintRecord(apb::DecodeStateRecord(data + at), io);
  return 0;
}

// What a starting server would hold: the state file loaded as the server loads it,
// then the journal beside it replayed through the server's merge, printed in the
// register's order (the order of the server's next save). The journal is only read
// (a running server may be writing it): a torn end is passed over, not cut. Without
// journal entries this is the state file alone, in file order.
int DumpWithJournal(const std::string& path, AdminIo& io) {
  const std::string journalPath = apb::JournalPathBeside(path);
  apb::Journal journal(journalPath, apb::JournalPolicy::Sync);
  std::string error;
  if (!journal.OpenForReading(error)) {
    io.err << "apb-admin state-dump: " << error << " (--state-only prints the state file alone)\n";
    return 1;
  }
  if (journal.Size() == 0) return DumpStateOnly(path, io);
  std::string bytes;
  if (!ReadState("state-dump", path, true, bytes, io)) return 1;
  apb::TAPBInfoList reg;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  for (size_t at = 0; at < bytes.size(); at += apb::kStateRecordBytes) {
    reg.AddOrUpdate(apb::DecodeStateRecord(data + at), false);
  }
  std::string().swap(bytes);
  apb::JournalReplay replay;
  if (!apb::ReplayJournalInto(journal, reg, replay, error)) {
    io.err << "apb-admin state-dump: " << error << " (--state-only prints the state file alone)\n";
    return 1;
  }
  reg.ForEach([&io](const apb::TAPBInfoItem& item) { PrintRecord(item, io); });
  io.err << "apb-admin state-dump: " << journalPath << ": " << replay.entries << " entries, "
         << replay.records << " records merged over the state file";
  if (replay.bytesDiscarded > 0) {
    io.err << "; " << replay.bytesDiscarded << " damaged or incomplete bytes passed over"
           << (replay.tornTail ? " (an incomplete end, as a crash during a write leaves)" : "");
  }
  io.err << '\n';
  return 0;
}

std::string TimeSuffix() {
  const std::time_t now = std::time(nullptr);
  const std::tm* tm = std::gmtime(&now);  // one thread in this program
  char text[32] = "time-unknown";
  if (tm != nullptr) std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", tm);
  return text;
}

// A journal that still holds entries would be replayed over the file just built and
// override it. It is set aside under a new name (kept, not deleted: it may hold the
// last records a server acknowledged) and the folder flushed, before the new state
// file is put in place. False with the message written when that fails.
bool SetJournalAside(const std::string& journalPath, std::string& asidePath, AdminIo& io) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::file_status status = fs::symlink_status(journalPath, error);  // a link is not followed
  if (status.type() == fs::file_type::not_found) return true;
  std::uintmax_t size = 0;
  if (!error && status.type() == fs::file_type::regular) size = fs::file_size(journalPath, error);
  if (error) {
    io.err << "apb-admin state-build: cannot examine " << journalPath << ": " << error.message() << '\n';
    return false;
  }
  if (status.type() != fs::file_type::regular) {
    io.err << "apb-admin state-build: " << journalPath << " is not a regular file; remove it first\n";
    return false;
  }
  platform::FileSystem& files = platform::SystemFileSystem();
  // A journal laid out but emptied keeps its length: what it holds is what counts.
  bool holdsEntries = size > 0;
  if (holdsEntries) {
    apb::Journal journal(journalPath, apb::JournalPolicy::Sync);
    std::string why;
    holdsEntries = !journal.OpenForReading(why) || journal.Size() > 0;  // unreadable: kept
  }
  if (!holdsEntries) {
    if (files.Unlink(journalPath.c_str()) != 0 && errno != ENOENT) {
      io.err << "apb-admin state-build: cannot remove the empty journal " << journalPath << ": "
             << std::strerror(errno) << '\n';
      return false;
    }
    return true;
  }
  asidePath = journalPath + ".before-state-build-" + TimeSuffix();
  for (int n = 2; fs::symlink_status(asidePath, error).type() != fs::file_type::not_found && n <= 100; ++n) {
    asidePath = journalPath + ".before-state-build-" + TimeSuffix() + "-" + std::to_string(n);
  }
  std::string why;
  if (files.Rename(journalPath.c_str(), asidePath.c_str()) != 0) {
    io.err << "apb-admin state-build: cannot set the journal " << journalPath
           << " aside: " << std::strerror(errno) << '\n';
    return false;
  }
  if (!platform::SyncDirectory(files, platform::DirectoryOf(journalPath), why)) {
    io.err << "apb-admin state-build: the journal was renamed to " << asidePath << " but " << why << '\n';
    return false;
  }
  return true;
}

}  // namespace

int StateDump(const std::vector<std::string>& args, AdminIo& io) {
  std::vector<std::string> files;
  bool stateOnly = false;
  for (const std::string& a : args) {
    if (a == "--state-only") {
      stateOnly = true;
    } else {
      files.push_back(a);
    }
  }
  if (!OneFileArgument("state-dump", files, io)) return 2;
  const int rc = stateOnly ? DumpStateOnly(files[0], io) : DumpWithJournal(files[0], io);
  if (rc != 0) return rc;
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
    if (errors < kMaxErrorsShown)
      io.err << "apb-admin state-build: line " << lineNumber << ": " << text << '\n';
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
  // A running server would overwrite the file at its next save, and its journal
  // would be set aside under it: refuse while one holds the state folder.
  platform::LockFile folderLock;
  pid_t holder = 0;
  std::string error;
  const std::string lockPath = platform::PathBeside(path, kServerLockName);
  switch (folderLock.Acquire(lockPath, holder, error)) {
    case platform::LockFile::Result::Acquired:
      break;
    case platform::LockFile::Result::HeldByOther:
      io.err << "apb-admin state-build: a server (pid " << holder << ") is using this state folder ("
             << lockPath << "); stop it first. " << path << " not written\n";
      return 1;
    case platform::LockFile::Result::Failed:
      io.err << "apb-admin state-build: " << error << "; " << path << " not written\n";
      return 1;
  }
  apb::StateFileWriter writer(path);
  std::string aside;
#ifdef _WIN32
  const bool opened = writer.Open(error);
#else
  const bool opened = writer.Open(error) && KeepOwnerAndMode(path, writer, error);
#endif
  if (!opened || !writer.Append(bytes, error)) {
    io.err << "apb-admin state-build: " << error << '\n';
    return 1;
  }
  // The new content is written; the journal goes aside just before it takes the
  // file's place, so that no crash leaves the journal to be replayed over it.
  if (!SetJournalAside(apb::JournalPathBeside(path), aside, io)) {
    io.err << "apb-admin state-build: " << path << " not written\n";
    return 1;
  }
  if (!writer.Commit(error)) {
    io.err << "apb-admin state-build: " << error << '\n';
    if (!aside.empty()) io.err << "apb-admin state-build: the journal was set aside as " << aside << '\n';
    return 1;
  }
  if (!writer.Warning().empty()) io.err << "apb-admin state-build: written; " << writer.Warning() << '\n';
  io.out << (bytes.size() / apb::kStateRecordBytes) << " records written to " << path << '\n';
  if (!aside.empty()) {
    io.out << "the journal that was beside it is kept as " << aside
           << " (a server would have replayed it over " << path << ")\n";
  }
  return 0;
}

}  // namespace tools
