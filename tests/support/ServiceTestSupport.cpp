// Test helpers for the service host.
#include "ServiceTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "apb/Crc.h"

// Starts, signals and reaps a child program, observes it through its output files and /proc, and
// talks to it as a client of its line-based protocol. An outgoing message is a list of lines
// closed by a checksum line and END. Received bytes gather in pending_, from which whole messages
// are cut, so bytes left over after one message serve the next read. The timed waits poll against
// a steady-clock deadline, so a change of the wall clock does not lengthen or shorten them.
extern char** environ;

namespace testing_support {

namespace fs = std::filesystem;

TempDir::TempDir() {
  char tmpl[] = "/tmp/apb-service-test.XXXXXX";
  // mkdtemp writes the final name over the X's, so tmpl has to be a writable array. On failure
  // path_ is not set, and the destructor then removes nothing.
  if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  // With ec a failed removal is reported instead of thrown; an exception leaving a destructor
  // would end the test program.
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

// A file that cannot be opened reads as an empty string, so callers such as CountInFile see a
// missing file as one without text.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool FileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !ended_) {
    ::kill(pid_, SIGKILL);
    // The blocking wait collects the killed child, so no zombie is left behind.
    Reap(true);
  }
}

// Collects the child's end at most once and remembers it in ended_. After that the system may give
// the pid to another process, so neither waitpid nor kill may use it again.
bool ChildProcess::Reap(bool block) {
  if (ended_) return true;
  if (pid_ <= 0) return false;
  int raw = 0;
  if (::waitpid(pid_, &raw, block ? 0 : WNOHANG) != pid_) return false;
  ended_ = true;
  // An exit code is kept as it is; death by a signal becomes 128 plus its number, so SIGKILL (9)
  // gives 137.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return true;
}

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, const std::string& stdoutFile,
                         const std::string& stderrFile) {
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of words, which must therefore be complete here and stay
  // unchanged until the spawn.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // The given variables replace inherited ones of the same name.
  auto nameOf = [](const std::string& e) { return e.substr(0, e.find('=')); };
  std::vector<std::string> envWords(env.begin(), env.end());
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string inherited = *e;
    bool replaced = false;
    // Only the part before '=' is compared: a given "A=1" drops an inherited "A=2" but keeps
    // "AB=2".
    for (const auto& given : env) replaced = replaced || nameOf(given) == nameOf(inherited);
    if (!replaced) envWords.push_back(inherited);
  }
  std::vector<char*> envp;
  for (auto& e : envWords) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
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
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  // Forgets the end of an earlier child, or Reap would report the new one as ended at once.
  ended_ = false;
  // posix_spawn does not search PATH, so program has to be a path. It returns the error number
  // itself rather than setting errno.
  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // After a failed spawn the pid has no defined value; -1 makes the other methods treat the object
  // as having no child.
  if (rc != 0) pid_ = -1;
  return rc == 0;
}

// Asking also reaps a child that has just ended; its status is kept for a later Wait.
bool ChildProcess::Running() { return pid_ > 0 && !Reap(false); }

void ChildProcess::Signal(int sig) {
  if (pid_ > 0 && !ended_) ::kill(pid_, sig);
}

bool ChildProcess::Wait(int timeoutMs, int& status) {
  if (pid_ <= 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (Reap(false)) {
      // Once the status is handed over the pid is forgotten: Signal then does nothing, and a
      // second Wait returns false.
      pid_ = -1;
      ended_ = false;
      status = status_;
      return true;
    }
    // The deadline is checked after the reaping, so even a timeout of 0 finds a child that has
    // already ended.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

long ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The label is six characters long; atol skips the padding after it and stops at the unit. A
    // process that is gone, or has no such line, gives -1.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define APB_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define APB_TEST_SANITIZED 1
#endif

// AddressSanitizer holds freed memory in a quarantine, which adds to the resident size. The limit
// is appended after the options already set: "detect_leaks=0" gives
// "ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=4". The result has the NAME=value form that
// Start takes in env.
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

// Sanitizers add shadow memory and padding around objects, so a sanitized process occupies far
// more memory than a plain one.
long MemoryBoundScale() {
#ifdef APB_TEST_SANITIZED
  return 16;
#else
  return 1;
#endif
}

// Sanitizers check memory accesses at run time, which costs processor time.
long CpuBoundScale() {
#ifdef APB_TEST_SANITIZED
  return 4;
#else
  return 1;
#endif
}

// Counts the entries of the process's fd folder. The error_code forms keep a process that ends
// during the walk from causing an exception; the result is then -1. For the caller's own pid the
// count includes the descriptor that reads the folder.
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
  // The command name may itself contain blanks and parentheses, so the last ')' is what ends it:
  // in "7 (a) b) S 1" the name is "a) b".
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // Skips the parenthesis and the blank after it, so the first word read is field 3, where the
  // loop starts counting.
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  long utime = -1;
  long stime = -1;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  if (utime < 0 || stime < 0) return -1;
  // Converts clock ticks to milliseconds: at 100 ticks a second, 12 user and 3 system ticks give
  // 15 * 1000 / 100 = 150.
  return (utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK);
}

size_t CountInFile(const std::string& path, const std::string& needle) {
  const std::string text = ReadWholeFile(path);
  size_t n = 0;
  // Matches do not overlap: "aa" is found twice in "aaaa". The needle needs at least one
  // character, since the search moves on by its length.
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

// Each round counts from the start of the file, so earlier occurrences count too; to wait for one
// more, pass a higher times.
bool WaitForText(const std::string& path, const std::string& needle, int timeoutMs, size_t times) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (CountInFile(path, needle) < times) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

namespace {

// Unread bytes at the loopback socket whose local port is `local` and remote port
// `remote` (/proc/net/tcp and tcp6: "sl local rem st tx_queue:rx_queue ..."), or -1
// when there is none.
long UnreadAt(uint16_t local, uint16_t remote) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, localAddress, remoteAddress, state, queues;
      if (!(fields >> sl >> localAddress >> remoteAddress >> state >> queues)) continue;
      // Ports in these tables are hexadecimal: "0100007F:1F90" gives 0x1F90 = 8080.
      auto portOf = [](const std::string& address) {
        const auto colon = address.rfind(':');
        return colon == std::string::npos ? -1L : std::strtol(address.c_str() + colon + 1, nullptr, 16);
      };
      // Both ends of a loopback connection are listed, with the ports swapped; the order of the
      // comparison picks the wanted end.
      if (portOf(localAddress) != local || portOf(remoteAddress) != remote) continue;
      const auto colon = queues.find(':');
      if (colon == std::string::npos) continue;
      // The number after the colon is the receive queue, also hexadecimal: "00000000:0000000A"
      // means 10 unread bytes.
      return std::strtol(queues.c_str() + colon + 1, nullptr, 16);
    }
  }
  return -1;
}

}  // namespace

// Finds the client's own port, which together with serverPort identifies the connection in the
// kernel's table. True means that the server has taken the bytes from its socket, not that it has
// finished acting on them.
bool WaitServerRead(int clientFd, uint16_t serverPort, int timeoutMs) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(clientFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  const uint16_t clientPort = ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                                                  : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // A connection that is not listed gives -1, which also keeps the wait going.
  while (UnreadAt(serverPort, clientPort) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The checksum covers the body lines only, so it is computed before itself and END are added. A
// body of BEGIN and 7 becomes BEGIN, 7, checksum, END.
std::string Frame(apb::LineList body) {
  const std::string crc = apb::CrcText(apb::JoinLines(body));
  body.push_back(crc);
  body.emplace_back("END");
  return apb::JoinLines(body);
}

// Record {5, 100, 1} becomes the line "5,100,1", which RecordsOf reads back.
std::string BatchMessage(uint32_t id, const std::vector<Record>& records) {
  apb::LineList body{"BEGIN", std::to_string(id)};
  for (const auto& r : records) {
    body.push_back(std::to_string(r.key) + "," + std::to_string(r.stamp) + "," + std::to_string(r.mark));
  }
  return Frame(body);
}

std::string AnswerMessage(uint32_t id, int result) {
  return Frame({"ANSWER", std::to_string(id), std::to_string(result)});
}

bool ChecksumValid(const apb::LineList& message) {
  // Three lines are the least that make the two steps back from the end valid.
  if (message.size() < 3 || message.back() != "END") return false;
  const apb::LineList body(message.begin(), message.end() - 2);
  return apb::CrcText(apb::JoinLines(body)) == message[message.size() - 2];
}

std::vector<Record> RecordsOf(const apb::LineList& batch) {
  std::vector<Record> out;
  // Skips BEGIN and the id in front and the checksum and END behind: of five lines only index 2 is
  // a record. Adding 2 to i, not subtracting it from the size, avoids unsigned wrap-around on a
  // short list.
  for (size_t i = 2; i + 2 < batch.size(); ++i) {
    Record r{};
    long long key = 0;
    long stamp = 0;
    unsigned mark = 0;
    // A line that does not yield three numbers is left out, so the result can be shorter than the
    // batch.
    if (std::sscanf(batch[i].c_str(), "%lld,%ld,%u", &key, &stamp, &mark) == 3) {
      r.key = key;
      r.stamp = static_cast<int32_t>(stamp);
      r.mark = static_cast<uint8_t>(mark);
      out.push_back(r);
    }
  }
  return out;
}

// Packs each record into 13 bytes without padding: key (8), stamp (4), mark (1), lowest byte
// first. A key of 258 starts with bytes 2, 1, 0. RecordsOfState is the inverse.
std::string StateBytes(const std::vector<Record>& records) {
  std::string out;
  for (const auto& r : records) {
    const auto k = static_cast<uint64_t>(r.key);
    const auto s = static_cast<uint32_t>(r.stamp);
    for (int i = 0; i < 8; ++i) out += static_cast<char>(k >> (8 * i));
    for (int i = 0; i < 4; ++i) out += static_cast<char>(s >> (8 * i));
    out += static_cast<char>(r.mark);
  }
  return out;
}

std::vector<Record> RecordsOfState(const std::string& bytes) {
  std::vector<Record> out;
  // An incomplete record at the end is ignored: 30 bytes give two records.
  for (size_t off = 0; off + 13 <= bytes.size(); off += 13) {
    uint64_t k = 0;
    uint32_t s = 0;
    // The step through uint8_t matters where char is signed: byte 0xFF would otherwise widen to
    // all ones and overwrite the higher bytes.
    for (int i = 0; i < 8; ++i) k |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[off + i])) << (8 * i);
    for (int i = 0; i < 4; ++i) s |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[off + 8 + i])) << (8 * i);
    out.push_back({static_cast<int64_t>(k), static_cast<int32_t>(s), static_cast<uint8_t>(bytes[off + 12])});
  }
  return out;
}

bool ProtocolClient::TakeMessage(apb::LineList& message) {
  // Whole lines only; a message ends at a line that is exactly "END".
  message.clear();
  size_t pos = 0;
  for (;;) {
    const size_t eol = pending_.find("\r\n", pos);
    // Nothing is erased before END is found, so a partial message stays in pending_ and is scanned
    // again from its start next time. On false, message holds just the lines completed so far.
    if (eol == std::string::npos) return false;
    message.push_back(pending_.substr(pos, eol - pos));
    pos = eol + 2;
    if (message.back() == "END") {
      pending_.erase(0, pos);
      return true;
    }
  }
}

// Succeeds only when the first message after connecting is TIMESET. Connecting and reading each
// get the full timeoutMs.
bool ProtocolClient::Join(uint16_t port, int timeoutMs) {
  apb::LineList m;
  return Connect(port, timeoutMs) && Read(m, timeoutMs) && !m.empty() && m.front() == "TIMESET";
}

bool ProtocolClient::Read(apb::LineList& message, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Looks in the buffer first: a message that arrived together with the previous one is returned
    // without waiting on the socket.
    if (TakeMessage(message)) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    if (conn_.ReceiveSome(pending_, static_cast<int>(left)) < 0) return TakeMessage(message);
  }
}

bool ProtocolClient::Silent(int ms) {
  // Bytes already buffered count as traffic, even if they form no whole message yet.
  if (!pending_.empty()) return false;
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // Less than a millisecond left rounds down to 0, so at least 1 is passed. A negative result
    // also counts as not silent.
    if (conn_.ReceiveSome(got, static_cast<int>(std::max<long>(left, 1))) != 0) {
      // Keeps the unexpected bytes, so a following Read can still return them.
      pending_ += got;
      return false;
    }
  }
  return true;
}

// The answer repeats the id from the batch's second line, which exists because ChecksumValid
// demands three lines. With kNoAnswer the batch stays unanswered.
bool ProtocolClient::ReadBatch(apb::LineList& batch, int timeoutMs, int result) {
  if (!Read(batch, timeoutMs)) return false;
  if (batch.empty() || batch.front() != "BEGIN" || !ChecksumValid(batch)) return false;
  if (result != kNoAnswer) return Send(AnswerMessage(static_cast<uint32_t>(std::stoul(batch[1])), result));
  return true;
}

}  // namespace testing_support
