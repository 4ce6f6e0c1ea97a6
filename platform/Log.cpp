// System log lines on standard error.
#include "platform/Log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace platform {
namespace {

std::mutex g_mutex;
LogSink g_sink;
LogSink g_systemTarget;

// Decimal digits up to `stop`; false when there are none or they overflow.
bool ParseDecimal(const char*& p, char stop, unsigned long long& value) {
  value = 0;
  const char* start = p;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const unsigned digit = static_cast<unsigned>(*p - '0');
    if (value > (~0ULL - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return p != start && *p == stop;
}

bool UnderJournal() {
  // A program started from the service with standard error redirected inherits the
  // variable: only the stream itself gets priority prefixes.
  static const bool journal = IsJournalStream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO);
  return journal;
}

}  // namespace

bool IsJournalStream(const char* journalStream, int fd) {
  if (journalStream == nullptr) return false;
  const char* p = journalStream;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (!ParseDecimal(p, ':', device)) return false;
  ++p;
  if (!ParseDecimal(p, '\0', inode)) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

void Log(LogLevel level, std::string_view text) {
  std::string line;
  if (UnderJournal()) {
    line += '<';
    line += static_cast<char>('0' + static_cast<int>(level));
    line += '>';
  } else {
    line += level == LogLevel::Error ? "error: " : level == LogLevel::Warning ? "warning: " : "";
  }
  // One record per line: embedded line breaks would split it in the journal.
  for (char c : text) line += (c == '\r' || c == '\n') ? ' ' : c;
  std::lock_guard<std::mutex> guard(g_mutex);
  if (g_sink) {
    g_sink(level, std::string(text));
    return;
  }
  if (g_systemTarget) {
    g_systemTarget(level, std::string(text));
    return;
  }
  line += '\n';
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void ShowMessageBox(std::string_view caption, std::string_view text) {
  std::string line(caption);
  line += ": ";
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      line += " / ";
      ++i;
    } else if (text[i] == '\r' || text[i] == '\n') {
      line += " / ";
    } else {
      line += text[i];
    }
  }
  Log(LogLevel::Error, line);
}

void SetLogSink(LogSink sink) {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_sink = std::move(sink);
}

void SetSystemLogTarget(LogSink target) {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_systemTarget = std::move(target);
}

}  // namespace platform
