// The system log of the service: standard error, with sd-daemon priority prefixes
// ("<3>" error, "<4>" warning, "<6>" info) when standard error is the journal stream
// systemd gave the process (JOURNAL_STREAM names its device and inode), plain lines
// otherwise. Also the platform counterpart of a modal message box: an error line with
// the same text; the service never waits for a person. Callers must never pass a secret (password, scrambled
// credential).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace platform {

enum class LogLevel { Error = 3, Warning = 4, Info = 6 };

// Thread rule: any thread; each call writes one whole line.
void Log(LogLevel level, std::string_view text);
inline void LogError(std::string_view text) { Log(LogLevel::Error, text); }
inline void LogWarning(std::string_view text) { Log(LogLevel::Warning, text); }
inline void LogInfo(std::string_view text) { Log(LogLevel::Info, text); }

// A modal message box of the original platform: logged as an error line
// "<caption>: <text>" (line breaks of the text become " / ").
void ShowMessageBox(std::string_view caption, std::string_view text);

// Test seam: while a sink is installed every line goes to it instead of standard
// error. Pass an empty function to restore. Thread rule: install before the threads
// that log start, or accept that a concurrent line may still go to the old target.
using LogSink = std::function<void(LogLevel, const std::string&)>;
void SetLogSink(LogSink sink);

// The service framework's target for lines (the Windows event log while the process
// runs under the service control manager): while set, lines go to it instead of
// standard error; an installed sink still comes first. Empty function: standard
// error again. Thread rule: any thread.
void SetSystemLogTarget(LogSink target);

// True when `journalStream` (the value of JOURNAL_STREAM, "<device>:<inode>" in
// decimal) names the open file `fd`. Null, empty or malformed: false.
bool IsJournalStream(const char* journalStream, int fd);

}  // namespace platform
