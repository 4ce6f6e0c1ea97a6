// Building blocks of the load generator: non-blocking loopback connections that
// speak the line protocol (whole messages out, whole messages in), an epoll set over
// them, and the protocol texts the generator sends. Built for many connections and
// high rates: no per-line allocation when reading records.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// One received message: its lines (views into the connection's buffer, valid during
// the callback only), "END" excluded.
struct Message {
  std::vector<std::string_view> lines;
  std::string_view Kind() const { return lines.empty() ? std::string_view() : lines.front(); }
};

// A record line "key,stamp,mark" as numbers; false for any other line.
bool ParseRecordLine(std::string_view line, int64_t& key, int32_t& stamp, uint32_t& mark);

// The protocol texts, each line ended by CR LF, with checksum line and "END".
std::string BatchText(uint32_t id, const std::vector<std::string>& recordLines);
std::string AnswerText(std::string_view id, int status);
std::string TimeSetText();

// Thread rule: one thread.
class Connection {
 public:
  Connection() = default;
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects to 127.0.0.1:port (blocking, then switched to non-blocking), from
  // `sourceAddress` when one is given (a loopback address: the server tells clients
  // apart by address).
  bool Connect(uint16_t port, int timeoutMs, const std::string& sourceAddress = "");
  int Fd() const { return fd_; }
  bool Open() const { return fd_ >= 0; }
  void Close();

  // Sends the text whole: what the socket does not take now waits in the connection
  // and leaves with Flush(). False when the connection failed.
  bool Send(std::string_view text);
  bool Flush();
  bool HasPending() const { return sent_ < out_.size(); }

  // Reads what has arrived and calls onMessage for every whole message. False when
  // the peer closed the connection or it failed.
  bool Receive(const std::function<void(const Message&)>& onMessage);

 private:
  int fd_ = -1;
  std::string in_;
  std::string out_;
  size_t sent_ = 0;
  Message message_;  // reused
};

// An epoll set whose events carry a caller's index. Thread rule: one thread.
class EventSet {
 public:
  EventSet();
  ~EventSet();
  EventSet(const EventSet&) = delete;
  EventSet& operator=(const EventSet&) = delete;
  bool Add(int fd, uint64_t tag);
  void Remove(int fd);
  // Waits up to timeoutMs; calls onReady(tag) for each ready descriptor.
  int Wait(int timeoutMs, const std::function<void(uint64_t)>& onReady);

 private:
  int fd_ = -1;
  std::vector<epoll_event> events_;
};

// What one client has of a run's records s = first, first + 1, ... where record s is
// card 1 + s % keys with stamp 1 + s / keys (the throughput runs' cycle), counted as the
// server keeps them: the latest per card. A record counts as delivered once it or a
// later stamp of its card has arrived, since a queued record that a later one of its
// card replaced is rightly never sent (only the latest per card reaches everyone).
// Records from `first` on, at most `limit` of them, are counted; a record arriving twice
// counts once. Thread rule: one thread.
class DeliveredRecords {
 public:
  DeliveredRecords(uint64_t first, uint64_t limit, uint64_t keys)
      : first_(first), limit_(limit), keys_(keys) {}
  // Takes an arrived record; returns how many records it delivered that had not been.
  uint64_t Note(int64_t key, int32_t stamp);
  uint64_t Count() const { return count_; }

 private:
  uint64_t first_;
  uint64_t limit_;
  uint64_t keys_;
  std::vector<uint64_t> bits_;  // bit s - first: delivered (for each card, a prefix of its stamps)
  uint64_t count_ = 0;
};

// Percentile (0..100) of the values, nearest rank; 0 for none.
double Percentile(std::vector<double> values, double percent);

// CPU seconds (user + system) this process has used.
double ProcessCpuSeconds();
// The same of another process (utime + stime of /proc/PID/stat); negative when it
// cannot be read.
double ProcessCpuSeconds(long pid);
// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"); negative when it cannot be read.
double ProcessStatusKb(long pid, const std::string& field);

}  // namespace bench
