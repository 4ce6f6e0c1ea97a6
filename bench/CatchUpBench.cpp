// apb-catchup: the reconnect storm of a fleet that is owed records. Controllers, each
// from a loopback address of its own, connect and take what they are sent; all drop;
// a feeder reports --owed new keys; then every controller connects again at once and
// takes what it is sent, answering every batch, until each holds all the owed keys.
// Meanwhile a reporter sends a record every --live-ms and a probe that stayed
// connected times its arrival: the live stream's propagation during the storm,
// against the same measured before it. Meant for a server under APB_CATCH_UP=missed.
//
//   apb-catchup --port P --server-pid PID [--controllers 1000] [--owed 10000]
//               [--live-ms 100] [--baseline-s 10] [--timeout-s 300]
//
// Prints one line: catchup controllers=.. owed=.. caught_up=.. all_caught_up_s=..
// median_caught_up_s=.. server_cpu_s=.. server_peak_rss_mb=.. live_p99_ms=..
// live_p99_ms_baseline=.. live_samples=.. (all_caught_up_s is the timeout when not
// every one caught up). When no controller gets a single owed record within 20 s the
// line says needs_catch_up=1: the server does not send what a controller missed.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/LoadClient.h"
#include "platform/ProcessInfo.h"

namespace {

using bench::Clock;
using bench::Connection;
using bench::EventSet;
using bench::Message;

constexpr int64_t kLiveKeys = 10000000;  // the reporter's keys; the owed keys are 1..owed

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Option(int argc, char** argv, const std::string& name, double otherwise) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return std::atof(argv[i + 1]);
  }
  return otherwise;
}

struct Controller {
  Connection conn;
  std::string address;
  std::vector<bool> has;  // owed key - 1
  size_t held = 0;
  double caughtUpS = -1;
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  platform::RaiseOpenFileLimit();  // a descriptor per controller
  const auto port = static_cast<uint16_t>(Option(argc, argv, "--port", 0));
  const auto pid = static_cast<long>(Option(argc, argv, "--server-pid", 0));
  const auto n = static_cast<size_t>(Option(argc, argv, "--controllers", 1000));
  const auto owed = static_cast<size_t>(Option(argc, argv, "--owed", 10000));
  const auto liveEvery = std::chrono::milliseconds(static_cast<long>(Option(argc, argv, "--live-ms", 100)));
  const double baselineS = Option(argc, argv, "--baseline-s", 10);
  const double timeoutS = Option(argc, argv, "--timeout-s", 300);
  if (port == 0 || pid <= 0 || n == 0 || n > 50000 || owed == 0) {
    std::fprintf(stderr, "usage: apb-catchup --port P --server-pid PID [options] (see the source)\n");
    return 2;
  }

  std::vector<Controller> fleet(n);
  for (size_t i = 0; i < n; ++i) {
    fleet[i].address = "127.0." + std::to_string(1 + i / 200) + "." + std::to_string(10 + i % 200);
    fleet[i].has.assign(owed, false);
  }
  Connection probe, reporter, feeder;
  const uint64_t probeTag = n, reporterTag = n + 1, feederTag = n + 2;
  EventSet events;
  // A live record's time counts in the figure of the phase it was sent in.
  std::vector<double> warmUp, baseline, storm;
  std::vector<double>* latencies = &warmUp;
  std::unordered_map<int64_t, std::pair<Clock::time_point, std::vector<double>*>> liveSent;
  size_t timeSets = 0, answers = 0, closed = 0;
  bool storming = false;
  Clock::time_point stormAt;

  auto onMessage = [&](uint64_t tag, Connection& c, const Message& m) {
    const auto kind = m.Kind();
    if (kind == "TIMESET") ++timeSets;
    if (kind == "ANSWER") ++answers;
    if (kind != "BEGIN" || m.lines.size() < 3) return;
    const auto now = Clock::now();
    for (size_t i = 2; i + 1 < m.lines.size(); ++i) {
      int64_t key = 0;
      int32_t stamp = 0;
      uint32_t mark = 0;
      if (!bench::ParseRecordLine(m.lines[i], key, stamp, mark)) continue;
      if (tag == probeTag && key >= kLiveKeys) {
        const auto it = liveSent.find(key);
        if (it != liveSent.end()) {
          it->second.second->push_back(
              std::chrono::duration<double, std::milli>(now - it->second.first).count());
          liveSent.erase(it);
        }
      } else if (tag < n && key >= 1 && static_cast<size_t>(key) <= owed) {
        Controller& f = fleet[tag];
        if (!f.has[static_cast<size_t>(key - 1)]) {
          f.has[static_cast<size_t>(key - 1)] = true;
          if (++f.held == owed && storming) f.caughtUpS = Seconds(now - stormAt);
        }
      }
    }
    c.Send(bench::AnswerText(m.lines[1], 0));
  };
  auto connectionOf = [&](uint64_t tag) -> Connection& {
    return tag < n ? fleet[tag].conn : tag == probeTag ? probe : tag == reporterTag ? reporter : feeder;
  };
  auto onReady = [&](uint64_t tag) {
    Connection& c = connectionOf(tag);
    if (!c.Open()) return;
    if (!c.Receive([&](const Message& m) { onMessage(tag, c, m); })) {
      events.Remove(c.Fd());
      c.Close();
      ++closed;
    }
  };
  int64_t nextLive = kLiveKeys;
  uint32_t reporterId = 0;
  auto nextLiveAt = Clock::now();
  auto serve = [&](double seconds, const std::function<bool()>& done) {
    const auto until = Clock::now() + std::chrono::microseconds(static_cast<long>(seconds * 1e6));
    while (!done() && Clock::now() < until) {
      if (reporter.Open() && Clock::now() >= nextLiveAt) {
        liveSent[nextLive] = {Clock::now(), latencies};
        reporter.Send(bench::BatchText(++reporterId, {std::to_string(nextLive++) + ",1,1"}));
        nextLiveAt += liveEvery;
      }
      events.Wait(5, onReady);
    }
    return done();
  };
  auto connect = [&](Connection& c, const std::string& address, uint64_t tag) {
    return c.Connect(port, 10000, address) && events.Add(c.Fd(), tag);
  };

  // Everyone connected and given its "TIMESET".
  for (size_t i = 0; i < n; ++i) {
    if (!connect(fleet[i].conn, fleet[i].address, i)) {
      std::fprintf(stderr, "apb-catchup: controller %zu (%s) could not connect\n", i,
                   fleet[i].address.c_str());
      return 1;
    }
  }
  if (!connect(probe, "127.1.0.1", probeTag) || !connect(reporter, "127.1.0.2", reporterTag) ||
      !connect(feeder, "127.1.0.3", feederTag)) {
    std::fprintf(stderr, "apb-catchup: the probe, reporter or feeder could not connect\n");
    return 1;
  }
  if (!serve(30, [&] { return timeSets >= n + 3; })) {
    std::fprintf(stderr, "apb-catchup: only %zu of %zu connections got their TIMESET\n", timeSets, n + 3);
    return 1;
  }
  // The live stream alone, after 3 s of warming up.
  nextLiveAt = Clock::now();
  serve(3, [] { return false; });
  latencies = &baseline;
  serve(baselineS, [] { return false; });

  // The fleet goes away; the feeder reports what it will be owed (which the probe
  // takes too: not part of either figure).
  latencies = &warmUp;
  for (Controller& f : fleet) {
    events.Remove(f.conn.Fd());
    f.conn.Close();
  }
  serve(1, [] { return false; });
  const size_t answersBefore = answers;
  size_t batches = 0;
  for (size_t first = 1; first <= owed; first += 1000, ++batches) {
    std::vector<std::string> lines;
    for (size_t k = first; k < first + 1000 && k <= owed; ++k) lines.push_back(std::to_string(k) + ",1,1");
    feeder.Send(bench::BatchText(static_cast<uint32_t>(batches + 1), lines));
  }
  if (!serve(60, [&] { return answers >= answersBefore + batches; })) {
    std::fprintf(stderr, "apb-catchup: the feeder's %zu batches were not all answered\n", batches);
    return 1;
  }

  // The storm: all connect again at once.
  const double cpuBefore = bench::ProcessCpuSeconds(pid);
  storming = true;
  stormAt = Clock::now();
  latencies = &storm;
  for (size_t i = 0; i < n; ++i) {
    if (!connect(fleet[i].conn, fleet[i].address, i)) {
      std::fprintf(stderr, "apb-catchup: controller %zu could not connect again\n", i);
      return 1;
    }
  }
  // The probe last again, as in the baseline: the server serves its clients in the
  // order they connected, so the probe's place in that order is part of its figure.
  events.Remove(probe.Fd());
  probe.Close();
  if (!connect(probe, "127.1.0.1", probeTag)) {
    std::fprintf(stderr, "apb-catchup: the probe could not connect again\n");
    return 1;
  }
  size_t caughtUp = 0;
  auto allCaughtUp = [&] {
    caughtUp = static_cast<size_t>(
        std::count_if(fleet.begin(), fleet.end(), [](const Controller& f) { return f.caughtUpS >= 0; }));
    return caughtUp == n;
  };
  auto anyOwedRecord = [&] {
    return std::any_of(fleet.begin(), fleet.end(), [](const Controller& f) { return f.held > 0; });
  };
  bool needsCatchUp = false;
  if (!serve(20, [&] { return anyOwedRecord(); })) {
    needsCatchUp = true;
  } else {
    serve(timeoutS, allCaughtUp);
  }
  allCaughtUp();
  const double stormS = Seconds(Clock::now() - stormAt);
  const double cpu = bench::ProcessCpuSeconds(pid) - cpuBefore;
  std::vector<double> times;
  for (const Controller& f : fleet) {
    if (f.caughtUpS >= 0) times.push_back(f.caughtUpS);
  }
  std::printf(
      "catchup controllers=%zu owed=%zu caught_up=%zu all_caught_up_s=%.2f median_caught_up_s=%.2f "
      "server_cpu_s=%.2f server_peak_rss_mb=%.1f live_p99_ms=%.1f live_p99_ms_baseline=%.1f live_samples=%zu "
      "closed=%zu needs_catch_up=%d\n",
      n, owed, caughtUp, caughtUp == n ? *std::max_element(times.begin(), times.end()) : stormS,
      bench::Percentile(times, 50), cpu, bench::ProcessStatusKb(pid, "VmHWM") / 1024,
      bench::Percentile(storm, 99), bench::Percentile(baseline, 99), storm.size(), closed,
      needsCatchUp ? 1 : 0);
  return needsCatchUp || caughtUp == n ? 0 : 1;
}
