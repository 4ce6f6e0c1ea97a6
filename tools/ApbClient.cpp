// apb-client: a command-line client of the anti-passback server's TCP protocol, for
// operators, the demo and tests. "send" reports one batch and prints the server's
// acknowledgement; "watch" prints every time message and record that arrives and
// acknowledges each batch.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apb/Crc.h"
#include "apb/Lines.h"
#include "apb/MessageReader.h"
#include "apb/Protocol.h"
#include "platform/TcpClient.h"
#include "platform/Terminal.h"

namespace {

// Exit codes scripts can rely on.
constexpr int kExitOk = 0;          // send: acknowledged with status 0; watch: ended normally
constexpr int kExitRefused = 1;     // send: acknowledged with another status
constexpr int kExitUsage = 2;       // bad command line
constexpr int kExitConnection = 3;  // could not connect, connection lost, or timed out
// Stopped by a signal: 128 + its number (the shell's own convention), with a message;
// watch ends with kExitOk instead once connected, as a signal is how it is ended.

// The signal that asked the program to stop; 0 while none has.
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int signal) { g_stop = signal; }

int StoppedBySignal(const std::string& when) {
  const int signal = static_cast<int>(g_stop);
  std::fprintf(stderr, "apb-client: stopped by %s %s\n", platform::StopSignalName(signal).c_str(), when.c_str());
  return 128 + signal;
}

const char kUsage[] =
    "Usage:\n"
    "  apb-client send HOST:PORT KEY,STAMP,MARK [KEY,STAMP,MARK ...] [options]\n"
    "      Sends one batch message with the given passage records and prints the\n"
    "      server's acknowledgement as \"ANSWER <id> <status>\".\n"
    "      Exit status: 0 status 0 (accepted), 1 any other status, 2 usage error,\n"
    "      3 connection failed, lost or no acknowledgement in time, 128 + N\n"
    "      stopped by signal N (130 Ctrl-C, 143 SIGTERM).\n"
    "  apb-client watch HOST:PORT [options]\n"
    "      Prints every time message as \"TIMESET <date time>\" or \"TIME <date time>\"\n"
    "      and every record that arrives as \"RECORD <key>,<stamp>,<mark>\", and\n"
    "      acknowledges each batch positively. Runs until Ctrl-C or SIGTERM (exit\n"
    "      status 0; 128 + N while still connecting), the server closes the\n"
    "      connection, or --count/--timeout ends it.\n"
    "\n"
    "Options:\n"
    "  --id N          batch id of the message sent (send; default 1, 1..65534)\n"
    "  --timeout SEC   give up after SEC seconds, the connect included (send: default\n"
    "                  10; watch: none)\n"
    "  --count N       watch: exit 0 after N records have been printed\n"
    "  --bind ADDR     connect from this local address\n"
    "  -h, --help      this text\n"
    "\n"
    "HOST may be a name, an IPv4 address or an IPv6 address in brackets ([::1]:1250).\n"
    "KEY is a 64-bit integer >= 0, STAMP a 32-bit integer >= 0, MARK 0..254.\n";

struct Options {
  std::string command;
  std::string target;  // HOST:PORT as given
  std::string host;
  std::string port;
  std::vector<std::string> records;
  long id = 1;
  long timeoutSec = -1;
  long count = -1;
  std::string bind;
};

// Takes the text only if strtol consumes it to the end and the result lies in [low, high]; "12x"
// and "" fail. On failure value keeps what it held, so option defaults survive.
bool ParseNumber(const char* text, long low, long high, long& value) {
  char* end = nullptr;
  // strtol reports overflow through errno but does not clear it on success, so an older error
  // would otherwise reject a good number.
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return false;
  value = v;
  return true;
}

// Brackets mark an IPv6 address, whose own colons would hide where the port begins: "[::1]:1250"
// has its bracket at index 4 and gives host "::1" and port "1250".
bool SplitHostPort(const std::string& text, std::string& host, std::string& port) {
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    // More than one colon without brackets is refused, because "::1:1250" could be read as an
    // address alone or as an address with a port.
    if (colon == std::string::npos || text.find(':') != colon) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  long p = 0;
  // The number is parsed just for its range; the port is handed on as text.
  return !host.empty() && ParseNumber(port.c_str(), 1, 65535, p);
}

// Returns kExitOk, or an exit code after printing the error.
int ParseArgs(int argc, char** argv, Options& o) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](long low, long high, long& out) {
      if (i + 1 >= argc || !ParseNumber(argv[i + 1], low, high, out)) {
        std::fprintf(stderr, "apb-client: %s needs a number from %ld to %ld\n", a.c_str(), low, high);
        return false;
      }
      ++i;
      return true;
    };
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(kExitOk);
    } else if (a == "--id") {
      if (!value(1, 65534, o.id)) return kExitUsage;
    } else if (a == "--timeout") {
      if (!value(1, 86400, o.timeoutSec)) return kExitUsage;
    } else if (a == "--count") {
      if (!value(1, 1000000000, o.count)) return kExitUsage;
    } else if (a == "--bind") {
      if (i + 1 >= argc) {
        std::fputs("apb-client: --bind needs an address\n", stderr);
        return kExitUsage;
      }
      o.bind = argv[++i];
    } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
      std::fprintf(stderr, "apb-client: unknown option %s (see --help)\n", a.c_str());
      return kExitUsage;
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() < 2 || (positional[0] != "send" && positional[0] != "watch")) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  o.command = positional[0];
  o.target = positional[1];
  if (!SplitHostPort(positional[1], o.host, o.port)) {
    std::fprintf(stderr, "apb-client: %s is not HOST:PORT\n", positional[1].c_str());
    return kExitUsage;
  }
  o.records.assign(positional.begin() + 2, positional.end());
  if (o.command == "send") {
    if (o.records.empty()) {
      std::fputs("apb-client: send needs at least one KEY,STAMP,MARK record\n", stderr);
      return kExitUsage;
    }
    if (o.records.size() > static_cast<size_t>(apb::kMaxStoredLines - 2)) {
      std::fprintf(stderr, "apb-client: at most %d records in one message\n", apb::kMaxStoredLines - 2);
      return kExitUsage;
    }
    for (const auto& r : o.records) {
      if (!apb::CheckRecordLine(r)) {
        std::fprintf(stderr, "apb-client: %s is not a valid KEY,STAMP,MARK record\n", r.c_str());
        return kExitUsage;
      }
    }
    if (o.timeoutSec < 0) o.timeoutSec = 10;
  } else if (!o.records.empty()) {
    std::fputs("apb-client: watch takes no records\n", stderr);
    return kExitUsage;
  }
  return kExitOk;
}

using Clock = std::chrono::steady_clock;

// kExitOk once connected within the timeout (from now); else an exit code after
// printing why.
int Connect(const Options& o, platform::TcpClient& connection) {
  const int timeoutMs = o.timeoutSec > 0 ? static_cast<int>(o.timeoutSec * 1000) : -1;
  std::string error;
  if (connection.Connect(o.host, o.port, o.bind, timeoutMs, [] { return g_stop != 0; }, error)) return kExitOk;
  if (g_stop) return StoppedBySignal("while connecting to " + o.target);
  std::fprintf(stderr, "apb-client: %s\n", error.c_str());
  return kExitConnection;
}

// A message with its checksum line and "END" appended.
std::string Close(apb::LineList lines) {
  // The checksum covers the lines before it, so it is computed before anything is appended.
  // {"ANSWER", "7", "0"} becomes five lines: those three, the checksum and "END", the shape
  // RunSend looks for.
  lines.push_back(apb::CrcText(apb::JoinLines(lines)));
  lines.push_back("END");
  return apb::JoinLines(lines);
}

// Checks the checksum line (last but one) of a received message against its text.
bool ChecksumOk(const apb::LineList& m) {
  // Below three lines there would be no body left once the checksum and the last line are taken
  // off, and with fewer than two, end() - 2 would point before the start.
  if (m.size() < 3) return false;
  const apb::LineList body(m.begin(), m.end() - 2);
  return apb::CrcText(apb::JoinLines(body)) == m[m.size() - 2];
}

class Session {
 public:
  Session(platform::TcpClient& connection, const std::optional<Clock::time_point>& deadline)
      : connection_(connection), deadline_(deadline) {}

  // Waits for the next whole message. Returns false on timeout, close or Ctrl-C
  // (reason_ tells which).
  bool Next(apb::LineList& message) {
    while (pending_.empty()) {
      // Waits are cut into slices of at most 200 ms so that g_stop is noticed soon even on a
      // silent connection. With 50 ms left to the deadline the slice shrinks to 50.
      int waitMs = 200;
      if (deadline_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now());
        if (left.count() <= 0) return Fail("no answer from the server in time");
        waitMs = static_cast<int>(std::min<long long>(left.count(), 200));
      }
      // The empty reason marks a stop by signal; RunSend and RunWatch print no error for it.
      if (g_stop) return Fail("");
      char buf[65536];
      std::string error;
      const long n = connection_.Receive(buf, sizeof buf, waitMs, error);
      if (n == platform::TcpClient::kNothing) continue;
      if (n == platform::TcpClient::kFailed) return Fail(error);
      if (n == 0) return Fail("the server closed the connection");
      // One read may complete no message, one or several. The loop reads again when none is
      // complete; extras stay in pending_ and later calls return them first, without looking at
      // the deadline or the stop flag.
      reader_.Append(std::string_view(buf, static_cast<size_t>(n)), pending_);
    }
    message = std::move(pending_.front());
    pending_.erase(pending_.begin());
    return true;
  }
  bool Send(const std::string& text) { return connection_.SendAll(text) || Fail("cannot send"); }
  const std::string& Reason() const { return reason_; }

 private:
  bool Fail(const std::string& why) {
    reason_ = why;
    return false;
  }
  // Held by reference, so the connection must outlive the session; main declares it first.
  platform::TcpClient& connection_;
  std::optional<Clock::time_point> deadline_;
  apb::MessageReader reader_;
  std::vector<apb::LineList> pending_;
  std::string reason_;
};

int RunSend(const Options& o, Session& s) {
  apb::LineList lines{"BEGIN", std::to_string(o.id)};
  lines.insert(lines.end(), o.records.begin(), o.records.end());
  if (!s.Send(Close(lines))) {
    std::fprintf(stderr, "apb-client: %s\n", s.Reason().c_str());
    return kExitConnection;
  }
  apb::LineList m;
  while (s.Next(m)) {
    // Time messages and batches meant for other clients' reports are not what we wait for.
    if (m.size() == 5 && m[0] == "ANSWER" && m[4] == "END" && ChecksumOk(m) && m[1] == std::to_string(o.id)) {
      std::printf("ANSWER %s %s\n", m[1].c_str(), m[2].c_str());
      std::fflush(stdout);
      return m[2] == "0" ? kExitOk : kExitRefused;
    }
  }
  if (g_stop) return StoppedBySignal("before the server acknowledged the batch");
  if (!s.Reason().empty()) std::fprintf(stderr, "apb-client: %s\n", s.Reason().c_str());
  return kExitConnection;
}

int RunWatch(const Options& o, Session& s) {
  long printed = 0;
  apb::LineList m;
  while (s.Next(m)) {
    // The tests below read m[0], which needs at least one line.
    if (m.empty()) continue;
    const bool ok = ChecksumOk(m) && m.back() == "END";
    if ((m[0] == "TIMESET" || m[0] == "TIME") && m.size() == 4 && ok) {
      std::printf("%s %s\n", m[0].c_str(), m[1].c_str());
    } else if (m[0] == "BEGIN" && m.size() >= 4) {
      // Answer every batch: 0 when it is sound, 4 (checksum) otherwise, so the server resends it.
      if (ok) {
        // The records lie between the two leading lines and the two closing ones. For BEGIN, id,
        // two records, checksum and END the size is 6, so i takes 2 and 3 and printed grows by 6 -
        // 4 = 2.
        for (size_t i = 2; i + 2 < m.size(); ++i) std::printf("RECORD %s\n", m[i].c_str());
        printed += static_cast<long>(m.size() - 4);
      }
      if (!s.Send(Close({"ANSWER", m[1], ok ? "0" : "4"}))) break;
    } else {
      std::printf("OTHER %s\n", m[0].c_str());
    }
    std::fflush(stdout);
    // Checked after a batch has been printed and answered in full, so the total can pass the
    // limit: count 3 with batches of two records ends after four.
    if (o.count > 0 && printed >= o.count) return kExitOk;
  }
  // For watch a signal is a normal end, so it is tested before the connection error code is
  // returned. A timeout or a closed connection still gives kExitConnection.
  if (g_stop) return kExitOk;
  if (!s.Reason().empty()) std::fprintf(stderr, "apb-client: %s\n", s.Reason().c_str());
  return kExitConnection;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (const int rc = ParseArgs(argc, argv, o); rc != kExitOk) return rc;
  platform::OnStopSignals(OnSignal);
  // One limit for the whole run, from here: the connect takes from it.
  std::optional<Clock::time_point> deadline;
  if (o.timeoutSec > 0) deadline = Clock::now() + std::chrono::seconds(o.timeoutSec);
  platform::TcpClient connection;
  if (const int rc = Connect(o, connection); rc != kExitOk) return rc;
  Session s(connection, deadline);
  return o.command == "send" ? RunSend(o, s) : RunWatch(o, s);
}
