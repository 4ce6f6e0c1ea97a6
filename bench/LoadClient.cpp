// Non-blocking protocol connections, an epoll set and the protocol texts of the
// load generator.
#include "bench/LoadClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "apb/Crc.h"
#include "apb/Lines.h"

namespace bench {

// Walks the line once and fills three decimal fields, so "7,2,1" gives key 7, stamp 2, mark 1.
// Signs, spaces and empty fields are rejected, and the outputs are written only on success.
bool ParseRecordLine(std::string_view line, int64_t& key, int32_t& stamp, uint32_t& mark) {
  uint64_t v[3] = {0, 0, 0};
  int field = 0;
  bool digits = false;
  for (char c : line) {
    if (c == ',') {
      // Rejecting a third comma here also keeps `field` a valid index into `v`.
      if (!digits || field == 2) return false;
      ++field;
      digits = false;
    } else if (c >= '0' && c <= '9') {
      v[field] = v[field] * 10 + static_cast<uint64_t>(c - '0');
      digits = true;
    } else {
      return false;
    }
  }
  if (field != 2 || !digits) return false;
  key = static_cast<int64_t>(v[0]);
  stamp = static_cast<int32_t>(v[1]);
  mark = static_cast<uint32_t>(v[2]);
  return true;
}

namespace {

// Takes the lines by value because it appends to them. The checksum is computed before it is
// added, so it covers neither itself nor "END".
std::string Framed(apb::LineList lines) {
  lines.push_back(apb::CrcText(apb::JoinLines(lines)));
  lines.emplace_back("END");
  return apb::JoinLines(lines);
}

}  // namespace

std::string BatchText(uint32_t id, const std::vector<std::string>& recordLines) {
  apb::LineList lines{"BEGIN", std::to_string(id)};
  lines.insert(lines.end(), recordLines.begin(), recordLines.end());
  return Framed(std::move(lines));
}

std::string AnswerText(std::string_view id, int status) {
  return Framed({"ANSWER", std::string(id), std::to_string(status)});
}

std::string TimeSetText() { return Framed({"TIMESET", "01.01.2024 00:00:00"}); }

// ---- Connection ----

Connection::~Connection() { Close(); }

// The default member initializers run first, so the Close() inside the assignment sees fd_ == -1
// and closes nothing.
Connection::Connection(Connection&& other) noexcept { *this = std::move(other); }

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    // Ownership passes here; otherwise both objects would close the same descriptor.
    other.fd_ = -1;
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
    sent_ = other.sent_;
  }
  return *this;
}

// Also drops unsent bytes and any half-received message, so a later Connect() does not mix two
// streams. May be called repeatedly.
void Connection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  in_.clear();
  out_.clear();
  sent_ = 0;
}

bool Connection::Connect(uint16_t port, int timeoutMs, const std::string& sourceAddress) {
  Close();
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Each attempt uses a new socket, since one whose connect failed cannot be portably reused. Only
  // a failed connect is retried; the deadline is checked after it, so at least one attempt is
  // made.
  for (;;) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    if (!sourceAddress.empty()) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      if (::inet_pton(AF_INET, sourceAddress.c_str(), &from.sin_addr) != 1 ||
          ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        Close();
        return false;
      }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    Close();
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Without TCP_NODELAY small messages could be held back to be merged, which would distort
  // measured latencies.
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  return true;
}

// True means the connection still works, not that everything left: when the socket is full, the
// rest waits. If 600 of 1000 bytes go, sent_ is 600 and the next call resumes there.
bool Connection::Flush() {
  while (sent_ < out_.size()) {
    const ssize_t n = ::send(fd_, out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL);
    if (n > 0) {
      sent_ += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return true;
    } else {
      return false;
    }
  }
  out_.clear();
  sent_ = 0;
  return true;
}

bool Connection::Send(std::string_view text) {
  if (fd_ < 0) return false;
  // Appending behind bytes still waiting keeps messages in order and unmixed.
  out_.append(text);
  return Flush();
}

// Drains the socket first and parses afterwards, because growing in_ may move it and would break
// the views in message_. Messages that came before a close are still delivered, then false is
// returned. The callback may Send(), but must not close, move or re-enter Receive() on this
// connection.
bool Connection::Receive(const std::function<void(const Message&)>& onMessage) {
  if (fd_ < 0) return false;
  bool open = true;
  for (;;) {
    const size_t old = in_.size();
    in_.resize(old + 65536);
    const ssize_t n = ::recv(fd_, in_.data() + old, 65536, 0);
    // Trims the buffer to the bytes really read; on an error or end of stream it returns to its
    // old size.
    in_.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) open = false;
    break;
  }
  // Whole messages: lines up to one that is exactly "END". An unfinished message
  // stays in the buffer and is read again from its start next time.
  size_t start = 0;
  size_t lineStart = 0;
  message_.lines.clear();
  for (;;) {
    const size_t eol = in_.find("\r\n", lineStart);
    if (eol == std::string::npos) break;
    const std::string_view line(in_.data() + lineStart, eol - lineStart);
    lineStart = eol + 2;
    if (line == "END") {
      onMessage(message_);
      message_.lines.clear();
      start = lineStart;
    } else {
      message_.lines.push_back(line);
    }
  }
  in_.erase(0, start);
  // The views point into the buffer just erased, so none may outlive this call.
  message_.lines.clear();
  return open;
}

// ---- EventSet ----

EventSet::EventSet() : fd_(::epoll_create1(EPOLL_CLOEXEC)), events_(4096) {}

EventSet::~EventSet() {
  if (fd_ >= 0) ::close(fd_);
}

bool EventSet::Add(int fd, uint64_t tag) {
  epoll_event ev{};
  // Level-triggered: input left unread is reported again at the next wait. Writability is not
  // watched, so callers must call Flush() themselves for pending output.
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.u64 = tag;
  return ::epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void EventSet::Remove(int fd) { ::epoll_ctl(fd_, EPOLL_CTL_DEL, fd, nullptr); }

// Hands out at most events_.size() events per call; others still ready come with a later one. On
// an error, such as an interrupting signal, n is -1 and no callback runs. A descriptor removed by
// an earlier callback of the same batch can still have its tag reported.
int EventSet::Wait(int timeoutMs, const std::function<void(uint64_t)>& onReady) {
  const int n = ::epoll_wait(fd_, events_.data(), static_cast<int>(events_.size()), timeoutMs);
  for (int i = 0; i < n; ++i) onReady(events_[static_cast<size_t>(i)].data.u64);
  return n;
}

// Maps the record to its sequence number, then walks back one stamp at a time. With keys 10 and
// first 20, key 3 stamp 4 is s = 32: bits 12 and 2 are set and 2 is returned. Stamp 3 arriving
// later adds 0.
uint64_t DeliveredRecords::Note(int64_t key, int32_t stamp) {
  if (key < 1 || stamp < 1 || static_cast<uint64_t>(key) > keys_) return 0;
  const uint64_t s = static_cast<uint64_t>(stamp - 1) * keys_ + static_cast<uint64_t>(key - 1);
  // The first test must come first, as the unsigned subtraction would wrap for records before the
  // range.
  if (s < first_ || s - first_ >= limit_) return 0;
  // This record and the earlier stamps of its card not yet delivered; those delivered
  // already hold everything before them.
  uint64_t added = 0;
  for (uint64_t t = s - first_;; t -= keys_) {
    if (t / 64 >= bits_.size()) bits_.resize(t / 64 + 1, 0);
    uint64_t& word = bits_[t / 64];
    const uint64_t bit = uint64_t{1} << (t % 64);
    if ((word & bit) != 0) break;
    word |= bit;
    ++added;
    // Stops before `t -= keys_` would wrap below zero.
    if (t < keys_) break;
  }
  count_ += added;
  return added;
}

double Percentile(std::vector<double> values, double percent) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const double rank = std::ceil(percent / 100.0 * static_cast<double>(values.size()));
  // The clamp makes percent 0 pick the smallest value. For 5 values at 50 percent, the rank is
  // ceil(2.5) = 3, so index 2.
  const size_t index = static_cast<size_t>(std::clamp(rank, 1.0, static_cast<double>(values.size()))) - 1;
  return values[index];
}

double ProcessCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ProcessCpuSeconds(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may itself contain spaces and parentheses, so only the last ')' marks its
  // end. An unreadable file leaves the text empty and gives -1.
  const size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3.. follow the command name; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  // The kernel reports these times in clock ticks, hence the division.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double ProcessStatusKb(long pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = field + ":";
  for (std::string line; std::getline(in, line);) {
    // The colon in the prefix keeps a longer field name from matching. atof skips the padding and
    // stops at the unit.
    if (line.compare(0, prefix.size(), prefix) == 0) return std::atof(line.c_str() + prefix.size());
  }
  return -1;
}

}  // namespace bench
