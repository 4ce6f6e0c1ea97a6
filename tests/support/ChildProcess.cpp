// Child processes, their resources, temporary folders and files.
#include "ChildProcess.h"

#include <fcntl.h>
#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Utf8Path.h"

// Gives the tests temporary folders, file helpers and, outside Windows, child processes with
// measurements read from /proc. A ChildProcess is started once and then watched: its liveness
// check, its timed wait and its destructor all collect the exit through one reaping method, and
// pid_, ended_ and status_ carry the result between calls. The log helpers poll by rereading the
// whole file through ReadWholeFile, so a test can wait for text that another process is still
// writing. Failures come back as empty strings, false, 0 or -1 in most helpers, so callers have to
// check the results.
extern char** environ;

namespace testing_support {

namespace fs = std::filesystem;

// path_ stays empty when no folder could be made. mkdtemp replaces the XXXXXX in place, so the
// template has to be a writable buffer.
TempDir::TempDir() {
#ifdef _WIN32
  std::error_code ec;
  std::string tmpl = (fs::temp_directory_path(ec) / "apb-service-test.XXXXXX").string();
  if (!ec && ::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
#else
  char tmpl[] = "/tmp/apb-service-test.XXXXXX";
  if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
#endif
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!path_.empty()) fs::remove_all(Utf8Path(path_), ec);
}

// A file that can't be opened reads as an empty string, just like an empty file. The polling
// helpers below rely on this while a log does not exist yet.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(Utf8Path(path), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(Utf8Path(path), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(Utf8Path(path), ec);
}

std::vector<std::string> FilesNamedFrom(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> found;
  // Without an error_code this throws if the folder can't be opened.
  for (const auto& e : fs::directory_iterator(Utf8Path(dir))) {
    // rfind with position 0 can match only at the start, so this is a "starts with" test.
    if (e.path().filename().string().rfind(prefix, 0) == 0) found.push_back(e.path().string());
  }
  // Directory iteration has no defined order; sorting makes the result repeatable.
  std::sort(found.begin(), found.end());
  return found;
}

#ifndef _WIN32
// Child processes, signals and /proc: the tests that start programs run on Linux only.
ChildProcess::~ChildProcess() {
  // A child still running is killed and then reaped with a blocking wait, so neither a process nor
  // a zombie outlives the object.
  if (pid_ > 0 && !ended_) {
    ::kill(pid_, SIGKILL);
    Reap(true);
  }
}

// True once the exit has been collected. ended_ keeps later calls from waiting again for a pid the
// system has already released.
bool ChildProcess::Reap(bool block) {
  if (ended_) return true;
  if (pid_ <= 0) return false;
  int raw = 0;
  if (::waitpid(pid_, &raw, block ? 0 : WNOHANG) != pid_) return false;
  ended_ = true;
  // Death by a signal is folded into the shell's convention: exit code 3 gives 3, SIGKILL (9)
  // gives 137.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return true;
}

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, const std::string& stdoutFile,
                         const std::string& stderrFile) {
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  // argv points into the strings of words, so words must be complete before the pointers are taken
  // and must live until the spawn. envp depends on envWords in the same way.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // The given variables replace inherited ones of the same name.
  auto nameOf = [](const std::string& e) { return e.substr(0, e.find('=')); };
  std::vector<std::string> envWords(env.begin(), env.end());
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string inherited = *e;
    bool replaced = false;
    // Only the part before '=' is compared: a given "A=1" drops an inherited "A=2".
    for (const auto& given : env) replaced = replaced || nameOf(given) == nameOf(inherited);
    if (!replaced) envWords.push_back(inherited);
  }
  std::vector<char*> envp;
  for (auto& e : envWords) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With an empty file name the child keeps the stream it inherits.
  if (!stdoutFile.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (!stderrFile.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  // The child must not inherit a blocked signal mask from a test that blocked one.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // The mask set above takes effect only with this flag.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  ended_ = false;
  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // With -1 the other methods and the destructor treat the object as having no child.
  if (rc != 0) pid_ = -1;
  return rc == 0;
}

// Checking may reap the child; its status is kept in status_, so a later Wait still returns it.
bool ChildProcess::Running() { return pid_ > 0 && !Reap(false); }

void ChildProcess::Signal(int sig) {
  // After reaping, the pid may belong to an unrelated process, so it must not be signalled.
  if (pid_ > 0 && !ended_) ::kill(pid_, sig);
}

// Polls every 10 ms and looks at least once, even with a timeout of 0. On a timeout the child
// keeps running and status is untouched.
bool ChildProcess::Wait(int timeoutMs, int& status) {
  if (pid_ <= 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (Reap(false)) {
      // The exit is handed out once: a second Wait returns false until another Start.
      pid_ = -1;
      ended_ = false;
      status = status_;
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Returns the path of the copy, or an empty string on failure. Rewritten sanitizer options are
// appended to env, which Start then puts in place of the inherited ones.
std::string CopyForAnotherUser(const std::string& program, const std::string& folder,
                               std::vector<std::string>& env) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  const auto everyone = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
  // Set explicitly because the umask limits the mode of a new folder. This call also overwrites
  // ec, so a folder that could not be created shows up as an error here.
  fs::permissions(folder, everyone, ec);
  if (ec) return "";
  const std::string copy = folder + "/" + fs::path(program).filename().string();
  if (!fs::copy_file(program, copy, fs::copy_options::overwrite_existing, ec)) return "";
  fs::permissions(copy, everyone, ec);
  if (ec) return "";
  // The sanitizer runtimes read their suppression files at start and end the program
  // when they cannot; their options are ':'-separated name=value pairs.
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    std::string options = value;
    std::string rewritten;
    bool changed = false;
    // The <= lets an empty last option through, so a trailing ':' survives. For
    // "a=1:suppressions=/x" the options start at 0 and 4, and the result is "a=1:suppressions="
    // followed by the copy's path.
    for (size_t start = 0; start <= options.size();) {
      size_t end = options.find(':', start);
      if (end == std::string::npos) end = options.size();
      std::string option = options.substr(start, end - start);
      const std::string key = "suppressions=";
      if (option.rfind(key, 0) == 0 && option.size() > key.size()) {
        // Named after the variable, so the files of the four variables don't overwrite each other.
        const std::string file = folder + "/" + name + ".supp";
        if (!fs::copy_file(option.substr(key.size()), file, fs::copy_options::overwrite_existing, ec))
          return "";
        fs::permissions(
            file,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
            ec);
        if (ec) return "";
        option = key + file;
        changed = true;
      }
      if (start > 0) rewritten += ':';
      rewritten += option;
      start = end + 1;
    }
    if (changed) env.push_back(std::string(name) + "=" + rewritten);
  }
  return copy;
}

// Gives -1 when the process is gone or its status has no VmRSS line, as for a zombie.
long ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The new setting goes last because the runtime lets a later option override an earlier one. The
// inherited options are repeated since the entry replaces the whole variable.
std::string SmallQuarantineEnv() {
  const char* current = std::getenv("ASAN_OPTIONS");
  std::string options = current != nullptr ? current : "";
  if (!options.empty()) options += ':';
  return "ASAN_OPTIONS=" + options + "quarantine_size_mb=4";
}

// Set by the compiler in an AddressSanitizer or ThreadSanitizer build (gcc: the
// __SANITIZE_*__ macros; clang: __has_feature).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define APB_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define APB_TEST_SANITIZED 1
#endif
#endif

long MemoryBoundScale() {
#ifdef APB_TEST_SANITIZED
  return 16;
#else
  return 1;
#endif
}

long CpuBoundScale() {
#ifdef APB_TEST_SANITIZED
  return 4;
#else
  return 1;
#endif
}

// An error part way gives -1 rather than a partial count. A process counting its own descriptors
// also counts the one opened for this listing.
long OpenDescriptors(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

long CpuTimeMs(pid_t pid) {
  // Fields 14 and 15 of /proc/<pid>/stat, after the command name in parentheses.
  const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name may itself contain spaces and parentheses, so the last ')' marks its end.
  // Skipping two characters lands on field 3, where the loop starts counting.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  long utime = -1;
  long stime = -1;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  if (utime < 0 || stime < 0) return -1;
  // Clock ticks to milliseconds: 150 ticks at 100 per second give 1500.
  return (utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK);
}

// Collects the socket inodes among the process's descriptors, then looks them up in the TCP
// tables. Those tables cover the whole network namespace, so the inode match is what ties a port
// to this process.
std::vector<uint16_t> ListeningTcpPorts(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::vector<std::string> sockets;  // "socket:[inode]" links of its descriptors
  std::error_code ec;
  for (fs::directory_iterator it(proc + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code, so a descriptor closed during the walk is skipped instead of ending
    // the loop.
    std::error_code linkError;
    const std::string target = fs::read_symlink(it->path(), linkError).string();
    if (!linkError && target.rfind("socket:[", 0) == 0)
      sockets.push_back(target.substr(8, target.size() - 9));
  }
  std::vector<uint16_t> ports;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::istringstream lines(ReadWholeFile(proc + table));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            inode)) {
        continue;
      }
      const size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
      if (std::find(sockets.begin(), sockets.end(), inode) == sockets.end()) continue;
      // The port is in hexadecimal after the last colon: "0100007F:1F90" gives 8080.
      const auto port = static_cast<uint16_t>(std::strtoul(local.c_str() + colon + 1, nullptr, 16));
      // A port listening on both IPv4 and IPv6 is listed once.
      if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
    }
  }
  return ports;
}

#endif  // !_WIN32

// Counts matches that don't overlap: "aa" occurs twice in "aaaa". The needle must not be empty,
// since the search advances by its length.
size_t CountInFile(const std::string& path, const std::string& needle) {
  const std::string text = ReadWholeFile(path);
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size()))
    ++n;
  return n;
}

// Waits for at least `times` matches in the whole file, so text written before the call counts
// too.
bool WaitForText(const std::string& path, const std::string& needle, int timeoutMs, size_t times) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (CountInFile(path, needle) < times) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Occurrences count from 1, so 2 finds the port announced after a restart into the same log.
// Returns 0 on a timeout, or at once when the number is outside 1 to 65535.
uint16_t WaitForListeningPort(const std::string& path, int timeoutMs, size_t occurrence) {
  const std::string needle = "listening on port ";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const std::string text = ReadWholeFile(path);
    size_t seen = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
      // Goes on to the next match; the break below instead leaves the search, and the file is read
      // again after a pause.
      if (++seen < occurrence) continue;
      const size_t digits = at + needle.size();
      size_t end = digits;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      // Only a whole line: a number still being written may lack its last digits.
      if (end == digits || end == text.size() || text[end] != '\n') break;
      const long port = std::strtol(text.c_str() + digits, nullptr, 10);
      return port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
    }
    if (std::chrono::steady_clock::now() > deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A port of 0 accepts whatever was announced and stores it; another value demands that same port.
// On failure port is unchanged.
bool TakeListeningPort(const std::string& path, uint16_t& port, int timeoutMs) {
  const uint16_t listening = WaitForListeningPort(path, timeoutMs);
  if (listening == 0 || (port != 0 && listening != port)) return false;
  port = listening;
  return true;
}

}  // namespace testing_support
