// apb-loadgen: load over real loopback sockets for the propagation and throughput
// figures, and the bare write loop they are compared with.
//
//   apb-loadgen propagation --port P --clients N [--reports R] [--warmup W] [--interval-ms X]
//                           [--records K]
//     One reporter and N other clients. Per report (one batch of K new records, 1 by
//     default), the time from its send to the moment the last of the N clients has
//     batches holding all of them.
//     --interval-ms 0 (default): one report at a time, the others' acknowledgements
//     sent after it is measured; X > 0: a report every X ms on average (jittered, so
//     reports fall on every phase of a server's period), acknowledgements at once.
//     Prints "propagation clients=N reports=R median_us=.. p90_us=.. p99_us=.. p999_us=.. max_us=..";
//     --raw FILE writes each measured report's number and time in microseconds.
//
//   apb-loadgen throughput --port P [--passive 100] [--reporters 10] [--batch 10]
//                          [--keys 100000] [--trial-s 5] [--confirm-s 60] [--grace-s 5]
//     Highest sustained rate of reported records at which every passive client
//     receives every record: rates double from --start-rate until a trial fails, are
//     bisected, and the best is confirmed by a run of --confirm-s seconds. A trial
//     holds when every passive client has every record within the grace time after
//     the reporters stop, and the backlog (records sent, not yet received by the
//     slowest client, sampled every 250 ms) neither grows (by more than 3% of the rate
//     per second, from the second quarter of the trial to the last) nor exceeds 2.5
//     seconds' worth in the last fifth.
//     Prints one "trial ..." line per trial and "throughput rate=.. generator_limited=0|1"
//     (1: a failing trial had the generator itself saturated, so the server may do more).
//
//   apb-loadgen saturated --port P --window W [--passive N] [--seconds 8] [--max-rate C]
//                         [--reporters 10] [--batch 10] [--keys 100000] [--total T]
//     The throughput clients in a closed loop: the reporters keep at most W records
//     ahead of the slowest passive client (C records per second is only a ceiling).
//     A client has a record once that record or a later stamp of its card came (the
//     server passes on the latest per card), in saturated and throughput runs alike.
//     --total T: T records at most, the run ending once every client has them (within
//     --seconds); "sent=" says how many went.
//     Prints "saturated passive=N seconds=S rate=.. slowest_rate=.. ceiling=C
//     generator_cpu=.. complete=0|1": the records each passive client received per
//     second (mean over them, and the slowest), complete=1 when every client had every
//     record within the grace time.
//
//   apb-loadgen fanout --port P [--idle 2000] [--reading 0|1] [--batch 5000] [--batches 15]
//                      [--server-pid PID] [--period-ms 1000] [--probes 3]
//     --idle clients that never acknowledge (they never read, or with --reading 1 read
//     and drop what they receive), one reporter of --batch-record batches (the same
//     keys, a later stamp each time; the next sent when the last is answered) and
//     --probes well-behaved clients that over and over connect, report one record and
//     disconnect. Prints "fanout ... cpu_ms_per_batch=.. answer_p50_ms=..
//     answer_max_ms=.. time_p50_ms=.. time_max_ms=..": the server's CPU time over the
//     stream (the batches and one period after the last) per batch; the CPU time of
//     as long again without batches (quiet_cpu_ms, and per period), while the idle
//     clients that still take bytes are sent their backlog; and the well-behaved
//     client's waits for its answer and for its time message.
//
//   apb-loadgen fanmem --port P --server-pid PID [--idle 2000] [--keys 200000] [--batch 1000]
//                      [--max-rss-mb 4096] [--settle-s 2]
//     --idle clients that never read nor acknowledge, then --keys distinct keys
//     reported in batches by one client. Prints "fanmem ... rss_start_kb=..
//     rss_connected_kb=.. rss_after_kb=.. rss_peak_kb=.. capped=0|1": the server's VmRSS
//     before the clients connect, before the keys, --settle-s seconds after them (the
//     tick hands each client one batch per period, so its buffers take that long to
//     fill), and its peak (VmHWM); capped=1: the load stopped when the server passed
//     --max-rss-mb.
//
//   apb-loadgen ack --port P [--records R] [--seconds S] [--warmup-s W]
//     Durable acknowledgement: one client sends a batch of R new records, waits for
//     its ANSWER, sends the next (one batch in flight, no other client), for S seconds
//     after W seconds of warm-up. Prints "ack records=R batches=.. batches_per_s=..
//     median_us=.. p99_us=.. max_us=..": answered batches per second and the round
//     trip from the send to the whole answer.
//
//   apb-loadgen bare --port P
//     The floor: a loop that, for every batch message received, writes the
//     acknowledgement to its sender and one batch text to every other connection.
//
//   apb-loadgen tickload --port P --clients N [--seconds S] [--warmup-s W]
//                        [--server-pid PID] [--stats FILE]
//     N clients, each reporting one new record per second at a phase of its own
//     (spread evenly over the second) and acknowledging every batch it receives.
//     Over S seconds after a warm-up of W, samples the server's CPU time (utime +
//     stime of /proc/PID/stat) and the counts of an apb-bench-server --stats FILE.
//     Prints "tickload clients=N seconds=S reports=.. passes=.. append_syncs=..
//     other_syncs=.. passes_more=.. cpu_ms=.. cpu_ms_per_pass=..".
//
//   apb-loadgen fsync --dir D [--count C] [--bytes B]
//     The floor of a durable append: C times, B bytes appended to a new file in D
//     and fdatasync'ed. Prints "fdatasync count=C bytes=B median_us=.. p99_us=.. max_us=..".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/LoadClient.h"
#include "platform/ProcessInfo.h"

namespace {

using bench::Clock;
using bench::Connection;
using bench::EventSet;
using bench::Message;

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// --name value options.
class Options {
 public:
  Options(int argc, char** argv, int first) {
    for (int i = first; i + 1 < argc; i += 2) values_[argv[i]] = argv[i + 1];
    ok_ = (argc - first) % 2 == 0;
  }
  bool Ok() const { return ok_; }
  double Get(const std::string& name, double def) const {
    auto it = values_.find(name);
    return it == values_.end() ? def : std::atof(it->second.c_str());
  }

 private:
  std::map<std::string, std::string> values_;
  bool ok_ = true;
};

// Connects n clients and waits until each has its first message (the time message).
bool ConnectAll(uint16_t port, std::vector<Connection>& conns, size_t n, EventSet& events, uint64_t tagBase) {
  conns.clear();
  conns.resize(n);
  for (size_t i = 0; i < n; ++i) {
    if (!conns[i].Connect(port, 10000) || !events.Add(conns[i].Fd(), tagBase + i)) {
      std::fprintf(stderr, "apb-loadgen: cannot connect client %zu to port %u\n", i, port);
      return false;
    }
  }
  std::vector<bool> greeted(n, false);
  size_t count = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (count < n && Clock::now() < deadline && !g_stop) {
    events.Wait(50, [&](uint64_t tag) {
      const size_t i = tag - tagBase;
      conns[i].Receive([&](const Message&) {
        if (!greeted[i]) ++count;
        greeted[i] = true;
      });
    });
  }
  if (count < n) std::fprintf(stderr, "apb-loadgen: %zu of %zu clients got no time message\n", n - count, n);
  return count == n;
}

void CloseAll(std::vector<Connection>& conns, EventSet& events) {
  for (Connection& c : conns) {
    if (c.Open()) events.Remove(c.Fd());
    c.Close();
  }
  conns.clear();
}

std::string RecordLine(int64_t key, int64_t stamp, int mark) {
  return std::to_string(key) + "," + std::to_string(stamp) + "," + std::to_string(mark);
}

uint32_t NextBatchId(uint32_t& id) {
  id = id % 65534 + 1;
  return id;
}

// ---- propagation ----

int RunPropagation(const Options& o, const std::string& rawPath) {
  const auto port = static_cast<uint16_t>(o.Get("--port", 0));
  const auto n = static_cast<size_t>(o.Get("--clients", 10));
  const int reports = static_cast<int>(o.Get("--reports", 200));
  const int warmup = static_cast<int>(o.Get("--warmup", 5));
  const double intervalMs = o.Get("--interval-ms", 0);
  const auto records = static_cast<int64_t>(std::clamp(o.Get("--records", 1), 1.0, 100.0));
  const int total = warmup + reports;
  EventSet events;
  std::vector<Connection> reporter, others;
  if (!ConnectAll(port, reporter, 1, events, 0) || !ConnectAll(port, others, n, events, 1)) return 1;

  // Keys no earlier run on the same server has used.
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  const int64_t keyBase =
      1'000'000'000'000'000 +
      (std::chrono::duration_cast<std::chrono::milliseconds>(wall).count() % 1'000'000'000) * 10'000;
  // seen: records of each report a client has; a report counts for it once all have come.
  std::vector<std::vector<uint8_t>> seen(n, std::vector<uint8_t>(static_cast<size_t>(total * records), 0));
  std::vector<std::vector<uint8_t>> got(n, std::vector<uint8_t>(static_cast<size_t>(total), 0));
  std::vector<size_t> have(static_cast<size_t>(total), 0);
  std::vector<Clock::time_point> sentAt(static_cast<size_t>(total));
  std::vector<double> latencyUs;
  std::vector<std::pair<int64_t, double>> raw;  // (report, microseconds) in the order they completed
  int completed = 0;
  std::vector<std::pair<size_t, std::string>> owedAnswers;
  const bool sequential = intervalMs <= 0;

  auto onReady = [&](uint64_t tag) {
    if (tag == 0) {
      reporter[0].Receive([](const Message&) {});
      return;
    }
    const size_t i = tag - 1;
    others[i].Receive([&](const Message& m) {
      if (m.Kind() != "BEGIN" || m.lines.size() < 3) return;
      const auto now = Clock::now();
      for (size_t l = 2; l + 1 < m.lines.size(); ++l) {
        int64_t key = 0;
        int32_t stamp = 0;
        uint32_t mark = 0;
        if (!bench::ParseRecordLine(m.lines[l], key, stamp, mark)) continue;
        const int64_t s = key - keyBase;
        if (s < 0 || s >= total * records || seen[i][static_cast<size_t>(s)]) continue;
        seen[i][static_cast<size_t>(s)] = 1;
        const int64_t r = s / records;
        if (++got[i][static_cast<size_t>(r)] < records) continue;
        if (++have[static_cast<size_t>(r)] == n) {
          ++completed;
          if (r >= warmup) {
            latencyUs.push_back(Seconds(now - sentAt[static_cast<size_t>(r)]) * 1e6);
            raw.emplace_back(r, latencyUs.back());
          }
        }
      }
      if (sequential) {
        owedAnswers.emplace_back(i, std::string(m.lines[1]));
      } else {
        others[i].Send(bench::AnswerText(m.lines[1], 0));
      }
    });
  };

  uint32_t batchId = 0;
  auto sendReport = [&](int r) {
    sentAt[static_cast<size_t>(r)] = Clock::now();
    std::vector<std::string> lines;
    for (int64_t j = 0; j < records; ++j) lines.push_back(RecordLine(keyBase + r * records + j, 1, 1));
    reporter[0].Send(bench::BatchText(NextBatchId(batchId), lines));
  };
  const auto timeout = std::chrono::seconds(30);
  if (sequential) {
    for (int r = 0; r < total && !g_stop; ++r) {
      sendReport(r);
      const auto deadline = Clock::now() + timeout;
      while (have[static_cast<size_t>(r)] < n && Clock::now() < deadline) events.Wait(100, onReady);
      if (have[static_cast<size_t>(r)] < n) break;
      for (auto& [i, id] : owedAnswers) others[i].Send(bench::AnswerText(id, 0));
      owedAnswers.clear();
      // Let the server take the acknowledgements before the next report.
      const auto settle = Clock::now() + std::chrono::milliseconds(10);
      while (Clock::now() < settle) events.Wait(2, onReady);
    }
  } else {
    std::mt19937 rng(12345);
    std::uniform_real_distribution<double> jitter(0.5, 1.5);
    int next = 0;
    auto nextAt = Clock::now();
    const auto deadline =
        Clock::now() + timeout + std::chrono::milliseconds(static_cast<long>(intervalMs * total * 1.5));
    while (completed < total && Clock::now() < deadline && !g_stop) {
      if (next < total && Clock::now() >= nextAt) {
        sendReport(next++);
        nextAt += std::chrono::microseconds(static_cast<long>(intervalMs * 1000 * jitter(rng)));
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextAt - Clock::now()).count();
      events.Wait(next < total ? static_cast<int>(std::clamp<long>(wait, 0, 50)) : 50, onReady);
    }
  }
  if (completed < total) {
    std::fprintf(stderr, "apb-loadgen: only %d of %d reports reached all %zu clients\n", completed, total, n);
    return 1;
  }
  if (!rawPath.empty()) {
    if (FILE* f = std::fopen(rawPath.c_str(), "w")) {
      for (const auto& [r, us] : raw) std::fprintf(f, "%lld %.0f\n", static_cast<long long>(r), us);
      std::fclose(f);
    }
  }
  std::printf(
      "propagation clients=%zu records=%lld reports=%zu median_us=%.0f p90_us=%.0f p99_us=%.0f p999_us=%.0f "
      "max_us=%.0f\n",
      n, static_cast<long long>(records), latencyUs.size(), bench::Percentile(latencyUs, 50),
      bench::Percentile(latencyUs, 90), bench::Percentile(latencyUs, 99), bench::Percentile(latencyUs, 99.9),
      bench::Percentile(latencyUs, 100));
  return 0;
}

// ---- throughput ----

struct TrialResult {
  bool held = false;
  uint64_t sent = 0;
  uint64_t slowest = 0;       // records of the trial the slowest passive client received
  uint64_t slowestAtEnd = 0;  // the same when the reporters stopped (before the grace time)
  uint64_t meanAtEnd = 0;     // the mean over the passive clients when the reporters stopped
  double lateBacklog = 0;     // largest backlog in the last fifth of the trial
  double growth = 0;          // records per second the backlog grew by
  double generatorCpu = 0;    // the generator's CPU seconds per second of the trial
  bool generatorBehind = false;
  // The generator itself used most of a core: a failure may be its own, not the server's.
  bool GeneratorSaturated() const { return generatorBehind || generatorCpu > 0.85; }
};

class ThroughputRun {
 public:
  explicit ThroughputRun(const Options& o)
      : port_(static_cast<uint16_t>(o.Get("--port", 0))),
        passive_(static_cast<size_t>(o.Get("--passive", 100))),
        reporters_(static_cast<size_t>(o.Get("--reporters", 10))),
        batch_(static_cast<uint64_t>(o.Get("--batch", 10))),
        keys_(static_cast<uint64_t>(o.Get("--keys", 100000))),
        graceS_(o.Get("--grace-s", 5)),
        window_(static_cast<uint64_t>(o.Get("--window", 0))),
        total_(static_cast<uint64_t>(o.Get("--total", 0))) {}

  TrialResult Trial(double rate, double seconds) {
    TrialResult res;
    EventSet events;
    std::vector<Connection> reporters, passive;
    if (!ConnectAll(port_, reporters, reporters_, events, 0) ||
        !ConnectAll(port_, passive, passive_, events, kPassiveTag)) {
      return res;
    }
    const uint64_t first = seq_;
    const auto capacity = static_cast<uint64_t>(rate * seconds) + batch_ * 2;
    std::vector<bench::DeliveredRecords> delivered(passive_, bench::DeliveredRecords(first, capacity, keys_));
    std::vector<uint64_t> received(passive_, 0);
    auto onReady = [&](uint64_t tag) {
      if (tag < kPassiveTag) {
        reporters[tag].Receive([](const Message&) {});
        return;
      }
      const size_t i = tag - kPassiveTag;
      passive[i].Receive([&](const Message& m) {
        if (m.Kind() != "BEGIN" || m.lines.size() < 3) return;
        for (size_t l = 2; l + 1 < m.lines.size(); ++l) {
          int64_t key = 0;
          int32_t stamp = 0;
          uint32_t mark = 0;
          if (!bench::ParseRecordLine(m.lines[l], key, stamp, mark)) continue;
          received[i] += delivered[i].Note(key, stamp);
        }
        passive[i].Send(bench::AnswerText(m.lines[1], 0));
      });
    };
    auto slowest = [&] { return *std::min_element(received.begin(), received.end()); };

    const double cpuStart = bench::ProcessCpuSeconds();
    const auto start = Clock::now();
    const auto end = start + std::chrono::microseconds(static_cast<long>(seconds * 1e6));
    std::vector<std::pair<double, double>> backlog;  // (time, backlog)
    constexpr auto kSampleEvery = std::chrono::milliseconds(250);
    auto nextSample = start + kSampleEvery;
    size_t next = 0;
    std::vector<std::string> lines;
    for (auto now = start; now < end && !g_stop; now = Clock::now()) {
      if (total_ > 0 && res.sent >= total_ && slowest() >= res.sent) break;
      auto due = static_cast<uint64_t>(rate * Seconds(now - start));
      if (total_ > 0) due = std::min(due, total_);
      if (window_ > 0) {
        due = std::min(due, slowest() + window_);  // closed loop: the rate is only a ceiling
      } else if (due > res.sent + static_cast<uint64_t>(rate)) {
        res.generatorBehind = true;  // a second behind
      }
      for (int sends = 0; res.sent + batch_ <= due && sends < 64; ++sends) {
        lines.clear();
        for (uint64_t k = 0; k < batch_; ++k, ++seq_) lines.push_back(RecordLineOf(seq_));
        reporters[next++ % reporters_].Send(bench::BatchText(NextBatchId(batchId_), lines));
        res.sent += batch_;
      }
      for (auto& c : reporters) c.Flush();
      for (auto& c : passive) c.Flush();
      if (now >= nextSample) {
        backlog.emplace_back(Seconds(now - start), static_cast<double>(res.sent - slowest()));
        nextSample += kSampleEvery;
      }
      double untilNext =
          (static_cast<double>(res.sent + batch_) / rate - Seconds(Clock::now() - start)) * 1000;
      if (window_ > 0 && res.sent + batch_ > slowest() + window_) untilNext = 1;  // wait for deliveries
      events.Wait(static_cast<int>(std::clamp(untilNext, 0.0, 5.0)), onReady);
    }
    res.generatorCpu = (bench::ProcessCpuSeconds() - cpuStart) / seconds;
    res.slowestAtEnd = slowest();
    uint64_t total = 0;
    for (uint64_t r : received) total += r;
    res.meanAtEnd = total / std::max<size_t>(received.size(), 1);
    const auto graceEnd = Clock::now() + std::chrono::microseconds(static_cast<long>(graceS_ * 1e6));
    while (slowest() < res.sent && Clock::now() < graceEnd && !g_stop) {
      events.Wait(20, onReady);
      for (auto& c : reporters) c.Flush();  // the last batches may still wait in them
      for (auto& c : passive) c.Flush();
    }
    res.slowest = slowest();
    std::sort(received.begin(), received.end());
    const uint64_t median = received[received.size() / 2];
    // Growth: the mean backlog of the last quarter against that of the second quarter
    // (the first is the start-up), per second between them.
    double early = 0, late = 0;
    int earlyN = 0, lateN = 0;
    for (const auto& [t, b] : backlog) {
      if (t >= seconds * 0.8) res.lateBacklog = std::max(res.lateBacklog, b);
      if (t >= seconds * 0.25 && t < seconds * 0.5) early += b, ++earlyN;
      if (t >= seconds * 0.75) late += b, ++lateN;
    }
    if (earlyN > 0 && lateN > 0) res.growth = (late / lateN - early / earlyN) / (seconds * 0.5);
    // Slack: a batch per reporter in flight, and records that wait up to two periods
    // of a tick-mode server.
    const double slack = static_cast<double>(batch_ * reporters_ * 2);
    res.held = res.slowest == res.sent && !res.generatorBehind && res.lateBacklog <= rate * 2.5 + slack &&
               res.growth <= rate * 0.03 + slack / seconds;
    CloseAll(reporters, events);
    CloseAll(passive, events);
    std::printf(
        "trial rate=%.0f seconds=%.0f sent=%llu slowest=%llu median=%llu late_backlog=%.0f growth_per_s=%.1f "
        "generator_cpu=%.2f%s %s\n",
        rate, seconds, static_cast<unsigned long long>(res.sent),
        static_cast<unsigned long long>(res.slowest), static_cast<unsigned long long>(median),
        res.lateBacklog, res.growth, res.generatorCpu, res.generatorBehind ? " generator_behind" : "",
        res.held ? "held" : "failed");
    std::fflush(stdout);
    // Let the server see the disconnects (at its next pass in tick mode).
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return res;
  }

 private:
  static constexpr uint64_t kPassiveTag = 1u << 20;

  // Record s of the run: keys cycle, each round with a later stamp and the other mark,
  // so every record is news to the register and to every queue.
  std::string RecordLineOf(uint64_t s) const {
    const uint64_t round = s / keys_;
    return RecordLine(static_cast<int64_t>(1 + s % keys_), static_cast<int64_t>(1 + round),
                      static_cast<int>(1 + round % 2));
  }

  uint16_t port_;
  size_t passive_;
  size_t reporters_;
  uint64_t batch_;
  uint64_t keys_;
  double graceS_;
  uint64_t window_;  // > 0: records sent and not yet received by the slowest client, at most
  uint64_t total_;   // > 0: records of a trial, at most; it ends once the slowest client has them
  uint64_t seq_ = 0;
  uint32_t batchId_ = 0;
};

int RunThroughput(const Options& o) {
  ThroughputRun run(o);
  const double trialS = o.Get("--trial-s", 5);
  const double confirmS = o.Get("--confirm-s", 60);
  const double maxRate = o.Get("--max-rate", 200000);
  double rate = o.Get("--start-rate", 25);
  double good = 0;
  double bad = 0;
  bool generatorLimited = false;  // a failure came with the generator saturated
  while (rate <= maxRate && !g_stop) {
    const TrialResult t = run.Trial(rate, trialS);
    if (!t.held) {
      bad = rate;
      generatorLimited = t.GeneratorSaturated();
      break;
    }
    good = rate;
    rate *= 2;
  }
  for (int step = 0; step < 4 && good > 0 && bad > 0 && !g_stop; ++step) {
    const double mid = std::sqrt(good * bad);
    const TrialResult t = run.Trial(mid, trialS);
    if (t.held) {
      good = mid;
    } else {
      bad = mid;
      generatorLimited = t.GeneratorSaturated();
    }
  }
  // The figure is a rate that held for the whole confirmation run. A short trial can
  // hold at a rate that a long one does not (saves, a busy machine): step down until
  // one holds.
  for (int attempt = 0; attempt < 8 && good >= 1 && !g_stop; ++attempt) {
    const TrialResult t = run.Trial(good, confirmS);
    if (t.held) {
      std::printf("throughput rate=%.0f confirmed_s=%.0f generator_limited=%d\n", good, confirmS,
                  generatorLimited ? 1 : 0);
      return 0;
    }
    good *= 0.7;
  }
  std::printf("throughput rate=0 confirmed_s=%.0f generator_limited=%d\n", confirmS,
              generatorLimited ? 1 : 0);
  return 1;
}

// Saturated throughput: the reporters keep at most --window records ahead of the
// slowest passive client (the rate is only a ceiling) for --seconds.
int RunSaturated(const Options& o) {
  if (o.Get("--window", 0) < 1) {
    std::fprintf(stderr, "apb-loadgen saturated: needs --window W (W >= 1)\n");
    return 2;
  }
  ThroughputRun run(o);
  const auto passive = static_cast<size_t>(o.Get("--passive", 100));
  const double seconds = o.Get("--seconds", 8);
  const double ceiling = o.Get("--max-rate", 200000);
  const TrialResult t = run.Trial(ceiling, seconds);
  std::printf(
      "saturated passive=%zu seconds=%.0f rate=%.0f slowest_rate=%.0f ceiling=%.0f generator_cpu=%.2f "
      "complete=%d sent=%llu\n",
      passive, seconds, static_cast<double>(t.meanAtEnd) / seconds,
      static_cast<double>(t.slowestAtEnd) / seconds, ceiling, t.generatorCpu,
      t.slowest == t.sent && t.sent > 0 ? 1 : 0, static_cast<unsigned long long>(t.sent));
  return t.sent > 0 ? 0 : 1;
}

// ---- tick load: syncs and CPU per pass ----

// utime + stime of a process in milliseconds; negative when it cannot be read.
double ProcessCpuMs(long pid) {
  const double seconds = bench::ProcessCpuSeconds(pid);
  return seconds < 0 ? -1 : seconds * 1000.0;
}

std::map<std::string, double> ReadStats(const std::string& path) {
  std::map<std::string, double> values;
  std::ifstream in(path);
  std::string word;
  while (in >> word) {
    const size_t eq = word.find('=');
    if (eq != std::string::npos) values[word.substr(0, eq)] = std::atof(word.c_str() + eq + 1);
  }
  return values;
}

int RunTickLoad(const Options& o, const std::string& statsPath) {
  const auto port = static_cast<uint16_t>(o.Get("--port", 0));
  const auto n = static_cast<size_t>(o.Get("--clients", 1000));
  const double seconds = o.Get("--seconds", 30);
  const double warmupS = o.Get("--warmup-s", 5);
  const auto pid = static_cast<long>(o.Get("--server-pid", 0));
  EventSet events;
  std::vector<Connection> clients;
  if (!ConnectAll(port, clients, n, events, 0)) return 1;
  // Client i reports at i/n of every second, each time its own key with the next stamp.
  const auto start = Clock::now();
  std::vector<int64_t> round(n, 0);
  uint32_t batchId = 0;
  uint64_t reports = 0, reportsInWindow = 0;
  auto onReady = [&](uint64_t tag) {
    clients[tag].Receive([&](const Message& m) {
      if (m.Kind() == "BEGIN" && m.lines.size() >= 2) clients[tag].Send(bench::AnswerText(m.lines[1], 0));
    });
  };
  const auto windowStart = start + std::chrono::microseconds(static_cast<long>(warmupS * 1e6));
  const auto windowEnd = windowStart + std::chrono::microseconds(static_cast<long>(seconds * 1e6));
  bool inWindow = false;
  double cpuStart = 0;
  std::map<std::string, double> statsStart;  // read once the window starts
  while (!g_stop) {
    const auto now = Clock::now();
    if (!inWindow && now >= windowStart) {
      inWindow = true;
      cpuStart = pid > 0 ? ProcessCpuMs(pid) : -1;
      if (!statsPath.empty()) statsStart = ReadStats(statsPath);
    }
    if (now >= windowEnd) break;
    const double elapsed = Seconds(now - start);
    for (size_t i = 0; i < n; ++i) {
      const double due = static_cast<double>(round[i]) + static_cast<double>(i) / static_cast<double>(n);
      if (elapsed < due) continue;
      ++round[i];
      clients[i].Send(bench::BatchText(
          NextBatchId(batchId),
          {RecordLine(static_cast<int64_t>(5'000'000 + i), round[i], 1 + static_cast<int>(round[i] % 2))}));
      ++reports;
      if (inWindow) ++reportsInWindow;
    }
    for (auto& c : clients) {
      if (c.HasPending()) c.Flush();
    }
    events.Wait(1, onReady);
  }
  const double cpuEnd = pid > 0 ? ProcessCpuMs(pid) : -1;
  const std::map<std::string, double> statsEnd =
      statsPath.empty() ? std::map<std::string, double>() : ReadStats(statsPath);
  auto delta = [&](const char* name) {
    const auto a = std::as_const(statsStart).find(name);
    const auto b = statsEnd.find(name);
    return a == statsStart.end() || b == statsEnd.end() ? -1.0 : b->second - a->second;
  };
  const double passes = delta("passes");
  const double cpuMs = cpuStart >= 0 && cpuEnd >= 0 ? cpuEnd - cpuStart : -1;
  std::printf(
      "tickload clients=%zu seconds=%.0f reports=%llu passes=%.0f append_syncs=%.0f other_syncs=%.0f "
      "passes_more=%.0f cpu_ms=%.0f cpu_ms_per_pass=%.2f\n",
      n, seconds, static_cast<unsigned long long>(reportsInWindow), passes, delta("append_syncs"),
      delta("other_syncs"), delta("passes_more"), cpuMs, passes > 0 && cpuMs >= 0 ? cpuMs / passes : -1.0);
  CloseAll(clients, events);
  return 0;
}

// ---- fan-out: clients that never acknowledge beside one reporter ----

// Serves the events until done() holds or `seconds` have passed, calling each() at
// every turn; true when done() held.
bool ServeUntil(
    EventSet& events, const std::function<void(uint64_t)>& onReady, double seconds,
    const std::function<bool()>& done, const std::function<void()>& each = [] {}) {
  const auto deadline = Clock::now() + std::chrono::microseconds(static_cast<long>(seconds * 1e6));
  while (!done() && Clock::now() < deadline && !g_stop) {
    each();
    events.Wait(5, onReady);
  }
  return done();
}

// Connections the peer has closed (or that failed).
size_t ClosedByPeer(const std::vector<Connection>& conns) {
  std::vector<pollfd> fds;
  for (const Connection& c : conns) fds.push_back({c.Fd(), POLLRDHUP, 0});
  ::poll(fds.data(), fds.size(), 0);
  return static_cast<size_t>(
      std::count_if(fds.begin(), fds.end(), [](const pollfd& p) { return p.revents != 0; }));
}

// n clients that never acknowledge, then the reporter (tag 0). The idle clients
// either read and drop what they receive (`reading`: in `events` with tags from
// tagBase) or never read at all. True when the server holds them all: the reporter
// has its time message, so the server has taken every connection made before it, and
// none of the idle ones has been closed.
bool ConnectIdleThenReporter(uint16_t port, size_t n, bool reading, EventSet& events, uint64_t tagBase,
                             std::vector<Connection>& idle, std::vector<Connection>& reporter) {
  if (reading) return ConnectAll(port, idle, n, events, tagBase) && ConnectAll(port, reporter, 1, events, 0);
  idle.clear();
  idle.resize(n);
  for (size_t i = 0; i < n; ++i) {
    if (!idle[i].Connect(port, 10000)) {
      std::fprintf(stderr, "apb-loadgen: cannot connect client %zu to port %u\n", i, port);
      return false;
    }
  }
  if (!ConnectAll(port, reporter, 1, events, 0)) return false;
  const size_t closed = ClosedByPeer(idle);
  if (closed > 0) std::fprintf(stderr, "apb-loadgen: the server closed %zu of %zu clients\n", closed, n);
  return closed == 0;
}

// Record lines of `count` consecutive keys from `first`, all with the stamp (and the
// mark that follows from it).
std::vector<std::string> KeyRangeLines(int64_t first, size_t count, int64_t stamp) {
  std::vector<std::string> lines;
  lines.reserve(count);
  for (size_t k = 0; k < count; ++k) {
    lines.push_back(RecordLine(first + static_cast<int64_t>(k), stamp, 1 + static_cast<int>(stamp % 2)));
  }
  return lines;
}

// A client that reports one batch at a time and acknowledges every batch it receives.
class Reporter {
 public:
  explicit Reporter(Connection conn) : conn_(std::move(conn)) {}
  void Report(const std::vector<std::string>& lines) {
    awaited_ = std::to_string(NextBatchId(batchId_));
    answered_ = false;
    conn_.Send(bench::BatchText(batchId_, lines));
  }
  void OnReady() {
    conn_.Receive([&](const Message& m) {
      if (m.Kind() == "BEGIN" && m.lines.size() >= 2) {
        conn_.Send(bench::AnswerText(m.lines[1], 0));
      } else if (m.Kind() == "ANSWER" && m.lines.size() >= 3 && !answered_ && m.lines[1] == awaited_) {
        answered_ = true;
        if (m.lines[2] != "0") ++refused;
      }
    });
  }
  bool Answered() const { return answered_; }
  // Sends what the socket did not take at once (a large batch).
  void Flush() {
    if (conn_.HasPending()) conn_.Flush();
  }
  int refused = 0;  // answers other than "accepted"

 private:
  Connection conn_;
  uint32_t batchId_ = 0;
  std::string awaited_;
  bool answered_ = true;
};

// A well-behaved client beside the load, again and again: connects and times its
// time message, reports one new record at a random phase of the period after it and
// times the answer, acknowledges what it receives meanwhile, disconnects, and starts
// over after a pause of 0.2 to 0.7 periods.
class Probe {
 public:
  Probe(uint16_t port, EventSet& events, uint64_t tag, double periodMs, unsigned seed)
      : port_(port), events_(events), tag_(tag), periodMs_(periodMs), rng_(seed) {}

  // Starts a round, or sends the report, when due; no new round after Stop().
  void Step() {
    if (state_ == State::Report && Clock::now() >= nextAt_) {
      awaited_ = std::to_string(NextBatchId(batchId_));
      ++reports_;
      conn_.Send(bench::BatchText(batchId_, {RecordLine(KeyOfReport(), 1, 1)}));
      startedAt_ = Clock::now();
      state_ = State::Answer;
      return;
    }
    if (state_ != State::Paused || stopped_ || Clock::now() < nextAt_) return;
    if (!conn_.Connect(port_, 5000) || !events_.Add(conn_.Fd(), tag_)) {
      ++failures;
      conn_.Close();
      Pause();
      return;
    }
    startedAt_ = Clock::now();
    state_ = State::Greeting;
  }
  void OnReady() {
    const bool open = conn_.Receive([&](const Message& m) {
      const auto now = Clock::now();
      if ((m.Kind() == "TIMESET" || m.Kind() == "TIME") && state_ == State::Greeting) {
        timeMs.push_back(Seconds(now - startedAt_) * 1000);
        nextAt_ = now + Periods(phase_(rng_));
        state_ = State::Report;
      } else if (m.Kind() == "ANSWER" && state_ == State::Answer && m.lines.size() >= 3 &&
                 m.lines[1] == awaited_) {
        answerMs.push_back(Seconds(now - startedAt_) * 1000);
        if (m.lines[2] != "0") ++failures;
        state_ = State::Done;
      } else if (m.Kind() == "BEGIN" && m.lines.size() >= 2) {
        conn_.Send(bench::AnswerText(m.lines[1], 0));
      }
    });
    if (state_ == State::Done || !open) {
      if (state_ != State::Done) ++failures;
      events_.Remove(conn_.Fd());
      conn_.Close();
      Pause();
    }
  }
  void Stop() { stopped_ = true; }
  // Between rounds, or waiting to report (a round Step() finishes).
  bool Idle() const { return state_ == State::Paused || (stopped_ && state_ == State::Report); }

  std::vector<double> timeMs;    // connect to its time message
  std::vector<double> answerMs;  // report to its answer
  int failures = 0;

 private:
  enum class State { Paused, Greeting, Report, Answer, Done };
  // A new key per report, and per probe (its tag).
  int64_t KeyOfReport() const { return 900'000'000 + 1'000'000 * static_cast<int64_t>(tag_) + reports_; }
  Clock::duration Periods(double periods) const {
    return std::chrono::microseconds(static_cast<long>(periodMs_ * 1000 * periods));
  }
  void Pause() {
    state_ = State::Paused;
    nextAt_ = Clock::now() + Periods(pause_(rng_));
  }

  uint16_t port_;
  EventSet& events_;
  uint64_t tag_;
  double periodMs_;
  Connection conn_;
  State state_ = State::Paused;
  bool stopped_ = false;
  Clock::time_point nextAt_ = Clock::now();
  Clock::time_point startedAt_;
  uint32_t batchId_ = 0;
  std::string awaited_;
  int64_t reports_ = 0;
  std::mt19937 rng_;
  std::uniform_real_distribution<double> pause_{0.2, 0.7};
  std::uniform_real_distribution<double> phase_{0.0, 1.0};
};

// Server CPU per large batch accepted and passed on while many clients never
// acknowledge, and the latencies a well-behaved client sees meanwhile.
int RunFanout(const Options& o) {
  const auto port = static_cast<uint16_t>(o.Get("--port", 0));
  const auto n = static_cast<size_t>(o.Get("--idle", 2000));
  const bool reading = o.Get("--reading", 0) != 0;
  const auto batch = static_cast<size_t>(o.Get("--batch", 5000));
  const int batches = static_cast<int>(o.Get("--batches", 15));
  const auto pid = static_cast<long>(o.Get("--server-pid", 0));
  const double periodMs = o.Get("--period-ms", 1000);
  const auto probeCount = static_cast<size_t>(std::clamp(o.Get("--probes", 3), 1.0, 32.0));
  constexpr uint64_t kIdleTag = 64;
  constexpr double kAnswerTimeoutS = 120;
  EventSet events;
  std::vector<Connection> idle, first;
  if (!ConnectIdleThenReporter(port, n, reading, events, kIdleTag, idle, first)) return 1;
  Reporter reporter(std::move(first[0]));
  // Tags: 0 the reporter, 1.. the probes, kIdleTag.. the idle clients.
  std::vector<std::unique_ptr<Probe>> probes;
  for (size_t p = 0; p < probeCount; ++p) {
    probes.push_back(std::make_unique<Probe>(port, events, 1 + p, periodMs, static_cast<unsigned>(4242 + p)));
  }
  auto onReady = [&](uint64_t tag) {
    if (tag == 0) {
      reporter.OnReady();
    } else if (tag < kIdleTag) {
      probes[tag - 1]->OnReady();
    } else {
      idle[tag - kIdleTag].Receive([](const Message&) {});
    }
  };
  auto answered = [&] { return reporter.Answered(); };
  auto never = [] { return false; };
  auto flush = [&] { reporter.Flush(); };
  auto step = [&] {
    reporter.Flush();
    for (auto& p : probes) p->Step();
  };
  // The keys enter the register; every later batch brings them again with a later
  // stamp. The stamps start from the clock, so a later run on the same server still
  // brings news.
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  const int64_t stampBase =
      1 + std::chrono::duration_cast<std::chrono::milliseconds>(wall).count() / 10 % 1'000'000'000;
  reporter.Report(KeyRangeLines(1, batch, stampBase));
  if (!ServeUntil(events, onReady, kAnswerTimeoutS, answered, flush)) {
    std::fprintf(stderr, "apb-loadgen: no answer to the first batch\n");
    return 1;
  }
  ServeUntil(events, onReady, periodMs / 1000, never, flush);
  const double cpuStart = ProcessCpuMs(pid);
  const auto start = Clock::now();
  int done = 0;
  for (; done < batches && !g_stop; ++done) {
    reporter.Report(KeyRangeLines(1, batch, stampBase + 1 + done));
    if (!ServeUntil(events, onReady, kAnswerTimeoutS, answered, step)) break;
  }
  ServeUntil(events, onReady, periodMs / 1000, never, step);  // the last batch passed on
  const double cpuMs = ProcessCpuMs(pid) - cpuStart;
  const double seconds = Seconds(Clock::now() - start);
  // As long again with no batch: the server goes on sending every idle client that
  // still takes bytes its next 100 records each period (each has thousands unsent),
  // as the protocol has it whatever arrives. What that costs per period shows how
  // much of the stream's CPU is this delivery rather than the batches.
  const double quietStart = ProcessCpuMs(pid);
  const auto quietBegin = Clock::now();
  ServeUntil(events, onReady, seconds, never, step);
  const double quietMs = ProcessCpuMs(pid) - quietStart;
  const double quietSeconds = Seconds(Clock::now() - quietBegin);
  const double quietPerPeriod = quietSeconds > 0 ? quietMs * periodMs / 1000 / quietSeconds : -1.0;
  for (auto& p : probes) p->Stop();
  ServeUntil(events, onReady, kAnswerTimeoutS, [&] {
    return std::all_of(probes.begin(), probes.end(), [](const auto& p) { return p->Idle(); });
  });
  std::vector<double> answerMs, timeMs;
  int probeFailures = 0;
  for (const auto& p : probes) {
    answerMs.insert(answerMs.end(), p->answerMs.begin(), p->answerMs.end());
    timeMs.insert(timeMs.end(), p->timeMs.begin(), p->timeMs.end());
    probeFailures += p->failures;
  }
  if (done < batches) std::fprintf(stderr, "apb-loadgen: %d of %d batches answered\n", done, batches);
  std::printf(
      "fanout idle=%zu reading=%d batch=%zu batches=%d period_ms=%.0f seconds=%.1f cpu_ms=%.0f "
      "cpu_ms_per_batch=%.1f "
      "quiet_seconds=%.1f quiet_cpu_ms=%.0f quiet_cpu_ms_per_period=%.1f refused=%d "
      "answer_p50_ms=%.1f answer_max_ms=%.1f time_p50_ms=%.1f time_max_ms=%.1f probes=%zu probe_failures=%d "
      "idle_closed=%zu\n",
      n, reading ? 1 : 0, batch, done, periodMs, seconds, cpuMs, done > 0 ? cpuMs / done : -1.0, quietSeconds,
      quietMs, quietPerPeriod, reporter.refused, bench::Percentile(answerMs, 50),
      bench::Percentile(answerMs, 100), bench::Percentile(timeMs, 50), bench::Percentile(timeMs, 100),
      answerMs.size(), probeFailures, ClosedByPeer(idle));
  return done == batches ? 0 : 1;
}

// The server's resident memory before and after many distinct keys are reported, in
// batches from one client, while n clients that never read nor acknowledge are
// connected. The load stops early (capped=1) when the server passes --max-rss-mb.
int RunFanMemory(const Options& o) {
  const auto port = static_cast<uint16_t>(o.Get("--port", 0));
  const auto n = static_cast<size_t>(o.Get("--idle", 2000));
  const auto keys = static_cast<int64_t>(o.Get("--keys", 200000));
  const auto batch = static_cast<int64_t>(o.Get("--batch", 1000));
  const auto pid = static_cast<long>(o.Get("--server-pid", 0));
  const double capKb = o.Get("--max-rss-mb", 4096) * 1024;
  const double settleS = o.Get("--settle-s", 2);
  if (pid <= 0 || batch <= 0) {
    std::fprintf(stderr, "apb-loadgen fanmem: needs --server-pid and a positive --batch\n");
    return 2;
  }
  const double rssStart = bench::ProcessStatusKb(pid, "VmRSS");
  EventSet events;
  std::vector<Connection> idle, first;
  if (!ConnectIdleThenReporter(port, n, false, events, 1, idle, first)) return 1;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double rssConnected = bench::ProcessStatusKb(pid, "VmRSS");
  Reporter reporter(std::move(first[0]));
  auto onReady = [&](uint64_t tag) {
    if (tag == 0) reporter.OnReady();
  };
  int64_t reported = 0;
  bool capped = false;
  while (reported < keys && !capped && !g_stop) {
    const auto count = static_cast<size_t>(std::min(batch, keys - reported));
    reporter.Report(KeyRangeLines(1 + reported, count, 1));
    if (!ServeUntil(
            events, onReady, 120, [&] { return reporter.Answered(); }, [&] { reporter.Flush(); })) {
      std::fprintf(stderr, "apb-loadgen: no answer after %lld keys\n", static_cast<long long>(reported));
      return 1;
    }
    reported += static_cast<int64_t>(count);
    capped = bench::ProcessStatusKb(pid, "VmRSS") > capKb;
  }
  ServeUntil(events, onReady, settleS, [] { return false; });  // sends and frees settle
  std::printf(
      "fanmem idle=%zu keys=%lld reported=%lld rss_start_kb=%.0f rss_connected_kb=%.0f rss_after_kb=%.0f "
      "rss_peak_kb=%.0f refused=%d capped=%d idle_closed=%zu\n",
      n, static_cast<long long>(keys), static_cast<long long>(reported), rssStart, rssConnected,
      bench::ProcessStatusKb(pid, "VmRSS"), bench::ProcessStatusKb(pid, "VmHWM"), reporter.refused,
      capped ? 1 : 0, ClosedByPeer(idle));
  return 0;
}

// ---- the floor of a durable append ----

int RunFsync(const Options& o, const std::string& dir) {
  const int count = static_cast<int>(o.Get("--count", 300));
  const auto bytes = static_cast<size_t>(o.Get("--bytes", 300));
  const std::string path = dir + "/fdatasync-probe." + std::to_string(::getpid());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(("apb-loadgen fsync: " + path).c_str());
    return 1;
  }
  const std::string data(bytes, 'j');
  std::vector<double> us;
  bool ok = ::fdatasync(fd) == 0;  // the file's creation is not part of the figure
  for (int i = 0; i < count && ok && !g_stop; ++i) {
    const auto t0 = Clock::now();
    ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) && ::fdatasync(fd) == 0;
    us.push_back(Seconds(Clock::now() - t0) * 1e6);
  }
  ::close(fd);
  ::unlink(path.c_str());
  if (!ok) {
    std::perror("apb-loadgen fsync: write or fdatasync");
    return 1;
  }
  std::printf("fdatasync count=%zu bytes=%zu median_us=%.0f p99_us=%.0f max_us=%.0f\n", us.size(), bytes,
              bench::Percentile(us, 50), bench::Percentile(us, 99), bench::Percentile(us, 100));
  return 0;
}

// ---- the bare write loop ----

int RunAck(const Options& o) {
  const auto port = static_cast<uint16_t>(o.Get("--port", 0));
  const auto records = static_cast<int64_t>(o.Get("--records", 1));
  const double seconds = o.Get("--seconds", 5);
  const double warmupS = o.Get("--warmup-s", 1);
  EventSet events;
  std::vector<Connection> client;
  if (!ConnectAll(port, client, 1, events, 0)) return 1;
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  int64_t key =
      2'000'000'000'000'000 +
      (std::chrono::duration_cast<std::chrono::milliseconds>(wall).count() % 1'000'000'000) * 100'000;
  uint32_t batchId = 0;
  std::vector<double> latencyUs;
  const auto start = Clock::now();
  const auto measureFrom = start + std::chrono::microseconds(static_cast<long>(warmupS * 1e6));
  const auto end = measureFrom + std::chrono::microseconds(static_cast<long>(seconds * 1e6));
  uint64_t answered = 0;
  std::vector<std::string> lines;
  while (Clock::now() < end && !g_stop) {
    lines.clear();
    for (int64_t i = 0; i < records; ++i) lines.push_back(RecordLine(key++, 1, 1));
    const auto sentAt = Clock::now();
    if (!client[0].Send(bench::BatchText(NextBatchId(batchId), lines))) return 1;
    bool got = false;
    const auto deadline = sentAt + std::chrono::seconds(30);
    while (!got && Clock::now() < deadline) {
      events.Wait(100, [&](uint64_t) {
        client[0].Flush();
        if (!client[0].Receive([&](const Message& m) { got = got || m.Kind() == "ANSWER"; })) g_stop = 1;
      });
      if (g_stop) return 1;
    }
    if (!got) {
      std::fprintf(stderr, "apb-loadgen: no answer within 30 s\n");
      return 1;
    }
    if (sentAt >= measureFrom) {
      latencyUs.push_back(Seconds(Clock::now() - sentAt) * 1e6);
      ++answered;
    }
  }
  std::printf("ack records=%lld batches=%llu batches_per_s=%.0f median_us=%.0f p99_us=%.0f max_us=%.0f\n",
              static_cast<long long>(records), static_cast<unsigned long long>(answered),
              static_cast<double>(answered) / seconds, bench::Percentile(latencyUs, 50),
              bench::Percentile(latencyUs, 99), bench::Percentile(latencyUs, 100));
  return 0;
}

int RunBare(const Options& o) {
  const auto port = static_cast<uint16_t>(o.Get("--port", 0));
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, SOMAXCONN) != 0) {
    std::perror("apb-loadgen bare: listen");
    return 1;
  }
  EventSet events;
  events.Add(listener, 0);
  std::map<int, Connection> conns;
  const std::string greeting = bench::TimeSetText();
  std::vector<std::string> records;
  while (!g_stop) {
    events.Wait(100, [&](uint64_t tag) {
      if (tag == 0) {
        for (int fd; (fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          events.Add(fd, static_cast<uint64_t>(fd));
          conns[fd] = Connection(fd);
          conns[fd].Send(greeting);
        }
        return;
      }
      auto it = conns.find(static_cast<int>(tag));
      if (it == conns.end()) return;
      const bool open = it->second.Receive([&](const Message& m) {
        if (m.Kind() != "BEGIN" || m.lines.size() < 3) return;
        records.assign(m.lines.begin() + 2, m.lines.end() - 1);
        it->second.Send(bench::AnswerText(m.lines[1], 0));
        const std::string text = bench::BatchText(1, records);
        for (auto& [fd, c] : conns) {
          if (fd != it->first) c.Send(text);
        }
      });
      if (!open) {
        events.Remove(it->first);
        conns.erase(it);
      }
    });
    for (auto& [fd, c] : conns) {
      if (c.HasPending()) c.Flush();
    }
  }
  ::close(listener);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  platform::RaiseOpenFileLimit();  // a descriptor per client
  const std::string command = argc > 1 ? argv[1] : "";
  // The text options; every other option is a number.
  std::string dir, stats, raw;
  std::vector<char*> args(argv, argv + argc);
  for (size_t i = 2; i + 1 < args.size();) {
    const std::string name = args[i];
    if (name == "--dir" || name == "--stats" || name == "--raw") {
      (name == "--dir" ? dir : name == "--stats" ? stats : raw) = args[i + 1];
      args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
    } else {
      i += 2;
    }
  }
  const Options options(static_cast<int>(args.size()), args.data(), 2);
  if (command == "fsync" && options.Ok() && !dir.empty()) return RunFsync(options, dir);
  if (!options.Ok() || options.Get("--port", 0) <= 0) {
    std::fprintf(
        stderr,
        "usage: apb-loadgen propagation|throughput|saturated|ack|bare|tickload|fanout|fanmem --port P "
        "[options], apb-loadgen "
        "fsync --dir D [options] (see the source)\n");
    return 2;
  }
  if (command == "propagation") return RunPropagation(options, raw);
  if (command == "throughput") return RunThroughput(options);
  if (command == "bare") return RunBare(options);
  if (command == "ack") return RunAck(options);
  if (command == "tickload") return RunTickLoad(options, stats);
  if (command == "fanout") return RunFanout(options);
  if (command == "fanmem") return RunFanMemory(options);
  if (command == "saturated") return RunSaturated(options);
  std::fprintf(stderr, "apb-loadgen: unknown command %s\n", command.c_str());
  return 2;
}
