// apb-fleet: a fleet of simulated door controllers against the real service (the
// test harness, configured without a database), through partitions, a SIGKILL of the
// server and a reconnect storm, judged by a model of what the server accepted.
//
//   apb-fleet [--controllers N] [--cards N] [--bound-s S] [--long] [--expect-catch-up]
//             [--faults partition,restart,storm|none] [--harness PATH] [--admin PATH] [--period-ms P]
//
// Faults, one after the other (seconds from the start; --long in brackets):
//   12        a sixth of the controllers partitioned for 10 s, another sixth for 60 s
//             [and another for 300 s], all at once: their forwarders pass nothing and
//             close nothing, so the server's ends stay open (half-open links)
//   90 [330]  the server is killed (SIGKILL) and started again on its state folder
//             3 s later; APB_JOURNAL=sync, so every acknowledgement is durable
//   110 [350] reconnect storm: every controller drops its connection at the same moment
//             and connects again within 2 s
//   125 [365] the reports stop; the run ends once every report is acknowledged and the
//             bound has passed again
// The server's settings come from this program's environment (APB_CATCH_UP,
// APB_DISPATCH, ...). Figures per fault: served (new connections), owed (keys whose
// latest accepted record the controller lacked when served; a record still lacking
// from an earlier serve counts there only), missed (of those, still
// lacking --bound-s after), stale after (still lacking when the fault's window closed,
// with no later record since). Exit 1 when an acknowledged record is lost, a record
// reaches a controller older than one it already got, a batch fails its checksum, or
// the server does not start; with --expect-catch-up also when anything was missed
// or any controller lacks a record at the end. Exit 2 for a bad argument. --faults
// keeps only those named (the timeline stays): with none, a server without catch-up
// must pass --expect-catch-up too, which checks the judge itself.
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Controller.h"
#include "FleetModel.h"
#include "StallingForwarder.h"

#ifndef APB_HARNESS_PATH
#define APB_HARNESS_PATH "apb-service-harness"
#endif
#ifndef APB_ADMIN_PATH
#define APB_ADMIN_PATH "apb-admin"
#endif

namespace {

using namespace std::chrono_literals;
using fleet::Clock;
using testing_support::ChildProcess;

struct Options {
  int controllers = 24;
  int cards = 200;
  int boundS = 10;
  bool longRun = false;
  bool expectCatchUp = false;
  bool partition = true;
  bool restart = true;
  bool storm = true;
  long periodMs = 1000;
  std::string harness = APB_HARNESS_PATH;
  std::string admin = APB_ADMIN_PATH;
};

bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--controllers" && more) {
      o.controllers = std::atoi(argv[++i]);
    } else if (a == "--cards" && more) {
      o.cards = std::atoi(argv[++i]);
    } else if (a == "--bound-s" && more) {
      o.boundS = std::atoi(argv[++i]);
    } else if (a == "--period-ms" && more) {
      o.periodMs = std::atol(argv[++i]);
    } else if (a == "--harness" && more) {
      o.harness = argv[++i];
    } else if (a == "--admin" && more) {
      o.admin = argv[++i];
    } else if (a == "--long") {
      o.longRun = true;
    } else if (a == "--expect-catch-up") {
      o.expectCatchUp = true;
    } else if (a == "--faults" && more) {
      const std::string list = "," + std::string(argv[++i]) + ",";
      o.partition = list.find(",partition,") != std::string::npos;
      o.restart = list.find(",restart,") != std::string::npos;
      o.storm = list.find(",storm,") != std::string::npos;
      if (!o.partition && !o.restart && !o.storm && list != ",none,") return false;
    } else {
      std::fprintf(stderr, "apb-fleet: bad argument %s\n", a.c_str());
      return false;
    }
  }
  // Each controller has an address of its own: 127.0.0.10 and up.
  return o.controllers >= 6 && o.controllers <= 240 && o.cards > 0 && o.boundS > 0 && o.periodMs > 0;
}

const char* EnvOr(const char* name, const char* otherwise) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : otherwise;
}

// The server under test: the harness on the state folder, its log in a file per start.
class Server {
 public:
  Server(const Options& o, std::string dir) : o_(o), dir_(std::move(dir)) {}
  bool Start() {
    const std::string log = dir_ + "/server-" + std::to_string(++starts_) + ".log";
    process_ = std::make_unique<ChildProcess>();
    if (!process_->Start(o_.harness,
                         {"--port", std::to_string(port_), "--state-dir", dir_ + "/state", "--period-ms",
                          std::to_string(o_.periodMs)},
                         {"APB_JOURNAL=sync"}, "", log)) {
      return false;
    }
    return testing_support::TakeListeningPort(log, port_, 30000);
  }
  void Kill() {
    int status = 0;
    process_->Signal(SIGKILL);
    process_->Wait(10000, status);
  }
  bool Stop() {
    int status = 0;
    process_->Signal(SIGTERM);
    return process_->Wait(60000, status) && status == 0;
  }
  bool Running() { return process_ && process_->Running(); }
  uint16_t Port() const { return port_; }

 private:
  const Options& o_;
  std::string dir_;
  std::unique_ptr<ChildProcess> process_;
  uint16_t port_ = 0;
  int starts_ = 0;
};

// What a server starting on the state folder would hold (the state file and the
// journal beside it), read by apb-admin from a copy of the two files.
bool DumpRegister(const Options& o, const std::string& dir, int n, fleet::Register& out, std::string& why) {
  namespace fs = std::filesystem;
  const std::string copy = dir + "/dump-" + std::to_string(n);
  std::error_code ec;
  fs::create_directories(copy, ec);
  for (const char* name : {"Torvane.dat", "Torvane.jnl"}) {
    if (fs::exists(dir + "/state/" + name)) fs::copy_file(dir + "/state/" + name, copy + "/" + name, ec);
  }
  if (!fs::exists(copy + "/Torvane.dat")) testing_support::WriteWholeFile(copy + "/Torvane.dat", "");
  ChildProcess admin;
  int status = -1;
  if (!admin.Start(o.admin, {"state-dump", copy + "/Torvane.dat"}, {}, copy + "/dump.txt",
                   copy + "/dump.err") ||
      !admin.Wait(60000, status) || status != 0) {
    why = "apb-admin state-dump failed: " + testing_support::ReadWholeFile(copy + "/dump.err");
    return false;
  }
  std::istringstream lines(testing_support::ReadWholeFile(copy + "/dump.txt"));
  std::string line;
  while (std::getline(lines, line)) {
    long long key = 0;
    long stamp = 0;
    unsigned mark = 0;
    if (std::sscanf(line.c_str(), "%lld,%ld,%u", &key, &stamp, &mark) == 3) {
      out[key] = static_cast<int32_t>(stamp);
    }
  }
  return true;
}

// SIGINT or SIGTERM: the run ends at its next wait, and unwinding stops the
// controllers and the forwarders, kills the server and removes the folder.
volatile std::sig_atomic_t g_interrupted = 0;
void OnInterrupt(int) { g_interrupted = 1; }
struct Interrupted {};
void ThrowIfInterrupted() {
  if (g_interrupted != 0) throw Interrupted{};
}

int Run(const Options& o);

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: apb-fleet [--controllers 6..240] [--cards N] [--bound-s S] [--long] "
                 "[--expect-catch-up] [--harness PATH] [--admin PATH] [--period-ms P]\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  try {
    return Run(o);
  } catch (const Interrupted&) {
    std::fprintf(stderr, "apb-fleet: interrupted\n");
    return 130;
  }
}

namespace {

int Run(const Options& o) {
  testing_support::TempDir work;
  std::filesystem::create_directories(work.Path() + "/state");
  const std::string catchUp = EnvOr("APB_CATCH_UP", "(unset)");
  const std::string dispatch = EnvOr("APB_DISPATCH", "tick");
  const auto bound = std::chrono::milliseconds(o.boundS * 1000L);
  std::vector<std::string> failures;

  Server server(o, work.Path());
  if (!server.Start()) {
    std::fprintf(stderr, "apb-fleet: the server did not start (%s)\n", o.harness.c_str());
    return 1;
  }
  fleet::FleetModel model(o.controllers);
  const int group = o.controllers / 6;
  struct Fault {
    int from, to;  // controllers [from, to)
    int seconds;
  };
  std::vector<Fault> partitions = {{0, group, 10}, {group, 2 * group, 60}};
  if (o.longRun) partitions.push_back({2 * group, 3 * group, 300});
  const std::vector<Fault> timeline = partitions;  // the times stay without the faults
  if (!o.partition) partitions.clear();
  const int partitionAt = 12;
  int longest = 0;
  for (const Fault& f : timeline) longest = std::max(longest, f.seconds);
  const int killAt = partitionAt + longest + 18;
  const int stormAt = killAt + 20;
  const int stopAt = stormAt + 15;

  std::vector<std::unique_ptr<fleet::StallingForwarder>> links;
  std::vector<std::unique_ptr<fleet::Controller>> controllers;
  for (int i = 0; i < o.controllers; ++i) {
    links.push_back(
        std::make_unique<fleet::StallingForwarder>("127.0.0." + std::to_string(10 + i), server.Port()));
    if (!links.back()->Ok()) {
      std::fprintf(stderr, "apb-fleet: no forwarder for controller %d\n", i);
      return 1;
    }
    fleet::ControllerSettings s;
    s.index = i;
    s.port = links.back()->Port();
    s.cards = o.cards;
    s.firstReport = std::chrono::milliseconds(2000 + i * 2000 / o.controllers);
    s.maxReports = stopAt / 2 + 5;
    s.seed = static_cast<uint32_t>(i + 1);
    controllers.push_back(std::make_unique<fleet::Controller>(s, model));
  }
  for (auto& c : controllers) c->Start();

  const auto start = Clock::now();
  auto waitUntil = [&](double seconds) {
    const auto until = start + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    while (Clock::now() < until) {
      ThrowIfInterrupted();
      std::this_thread::sleep_for(200ms);
      model.JudgeDue(bound);
    }
  };
  auto say = [&](const std::string& what) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    std::printf("[%4llds] %s\n", static_cast<long long>(s), what.c_str());
    std::fflush(stdout);
  };

  say("fleet of " + std::to_string(o.controllers) + " controllers, APB_CATCH_UP=" + catchUp +
      ", APB_DISPATCH=" + dispatch + ", " + std::to_string(o.cards) + " cards, bound " +
      std::to_string(o.boundS) + " s");
  waitUntil(partitionAt);
  for (const Fault& f : partitions) {
    const std::string cause = "partition " + std::to_string(f.seconds) + " s";
    for (int i = f.from; i < f.to; ++i) {
      model.SetCause(i, cause);
      links[static_cast<size_t>(i)]->Partition();
    }
    say(cause + ": controllers " + std::to_string(f.from) + "-" + std::to_string(f.to - 1));
  }
  std::vector<Fault> byEnd = partitions;
  std::sort(byEnd.begin(), byEnd.end(), [](const Fault& a, const Fault& b) { return a.seconds < b.seconds; });
  for (const Fault& f : byEnd) {
    waitUntil(partitionAt + f.seconds);
    for (int i = f.from; i < f.to; ++i) links[static_cast<size_t>(i)]->Heal();
    say("partition " + std::to_string(f.seconds) + " s healed");
  }
  waitUntil(killAt);
  for (const Fault& f : partitions) model.CloseWindow("partition " + std::to_string(f.seconds) + " s");

  if (o.restart) {
    model.SetCauseForAll("restart");
    server.Kill();
    const fleet::Register beforeKill = model.Accepted();
    say("server killed (SIGKILL) with " + std::to_string(beforeKill.size()) + " keys acknowledged");
    {
      fleet::Register dumped;
      std::string why;
      if (!DumpRegister(o, work.Path(), 1, dumped, why)) {
        failures.push_back(why);
      } else {
        std::string example;
        const size_t lost = fleet::FleetModel::Lost(beforeKill, dumped, &example);
        say("after the kill the state folder holds " + std::to_string(dumped.size()) +
            " keys; acknowledged and lost: " + std::to_string(lost));
        if (lost > 0)
          failures.push_back(std::to_string(lost) + " acknowledged records lost at the kill (" + example +
                             ")");
      }
    }
    waitUntil(killAt + 3);
    if (!server.Start()) {
      std::fprintf(stderr, "apb-fleet: the server did not start again\n");
      return 1;
    }
    say("server started again on port " + std::to_string(server.Port()));
  }
  waitUntil(stormAt);
  model.CloseWindow("restart");

  if (o.storm) {
    model.SetCauseForAll("storm");
    for (auto& c : controllers) c->Drop();
    say("reconnect storm: every controller drops its connection");
  }
  waitUntil(stopAt);
  model.CloseWindow("storm");

  for (auto& c : controllers) c->StopReporting();
  say("reports stop; waiting for every report to be acknowledged");
  const auto settleBy = Clock::now() + 60s;
  auto settled = [&] {
    for (auto& c : controllers) {
      if (!c->Settled()) return false;
    }
    return true;
  };
  while (!settled() && Clock::now() < settleBy) {
    ThrowIfInterrupted();
    std::this_thread::sleep_for(200ms);
  }
  if (!settled()) failures.push_back("not every controller had its reports acknowledged within 60 s");
  // The last records reach the others within the bound.
  const auto quietUntil = Clock::now() + bound;
  while (Clock::now() < quietUntil) {
    ThrowIfInterrupted();
    std::this_thread::sleep_for(200ms);
    model.JudgeDue(bound);
  }
  const auto everyone = model.Controllers();
  const fleet::Register accepted = model.Accepted();
  size_t reports = 0;
  for (auto& c : controllers) reports += c->Reports();
  controllers.clear();
  links.clear();
  if (!server.Running()) failures.push_back("the server ended during the run");
  if (!server.Stop()) failures.push_back("the server did not stop cleanly on SIGTERM");
  {
    fleet::Register dumped;
    std::string why;
    if (!DumpRegister(o, work.Path(), 2, dumped, why)) {
      failures.push_back(why);
    } else {
      std::string example;
      const size_t lost = fleet::FleetModel::Lost(accepted, dumped, &example);
      say("after the stop the register holds " + std::to_string(dumped.size()) +
          " keys; acknowledged and lost: " + std::to_string(lost));
      if (lost > 0)
        failures.push_back(std::to_string(lost) + " acknowledged records lost at the end (" + example + ")");
    }
  }

  std::printf("\n%zu reports, %zu keys accepted (APB_CATCH_UP=%s, APB_DISPATCH=%s)\n", reports,
              accepted.size(), catchUp.c_str(), dispatch.c_str());
  std::printf("%-18s %7s %7s %7s %12s\n", "fault", "served", "owed", "missed", "stale after");
  size_t missed = 0;
  size_t staleAfter = 0;
  for (const auto& [cause, f] : model.Faults()) {
    std::printf("%-18s %7zu %7zu %7zu %12zu\n", cause.c_str(), f.served, f.owed, f.missed, f.staleAfter);
    // One line per fault for scripts/test-fleet.
    std::printf("fleet-row\t%s\t%zu\t%zu\n", cause.c_str(), f.missed, f.staleAfter);
    missed += f.missed;
    staleAfter += f.staleAfter;
  }
  std::printf("\n%-10s %-12s %7s %7s %13s %17s\n", "controller", "address", "served", "missed",
              "stale at end", "stale deliveries");
  size_t staleAtEnd = 0;
  size_t staleDeliveries = 0;
  size_t badBatches = 0;
  for (size_t i = 0; i < everyone.size(); ++i) {
    const auto& f = everyone[i];
    std::printf("%-10zu 127.0.0.%-4zu %7zu %7zu %13zu %17zu\n", i, 10 + i, f.served, f.missed, f.staleAtEnd,
                f.staleDeliveries);
    staleAtEnd += f.staleAtEnd;
    staleDeliveries += f.staleDeliveries;
    badBatches += f.badBatches;
  }
  std::printf("fleet-row\tend of run\t-\t%zu\n", staleAtEnd);
  for (const std::string& e : model.StaleExamples()) std::printf("stale delivery: %s\n", e.c_str());
  if (staleDeliveries > 0) {
    failures.push_back(std::to_string(staleDeliveries) +
                       " records reached a controller older than one it had already got");
  }
  if (badBatches > 0) failures.push_back(std::to_string(badBatches) + " batches failed their checksum");
  const bool caughtUp = missed == 0 && staleAfter == 0 && staleAtEnd == 0;
  if (o.expectCatchUp && !caughtUp) {
    failures.push_back("catch-up expected: " + std::to_string(missed) + " records missed, " +
                       std::to_string(staleAfter) + " stale after the faults, " + std::to_string(staleAtEnd) +
                       " stale at the end");
  }
  std::printf("\n");
  for (const std::string& f : failures) std::printf("FAIL: %s\n", f.c_str());
  if (failures.empty()) {
    std::printf("PASS%s\n",
                caughtUp ? ": every controller caught up"
                         : ": nothing acknowledged lost; misses reported above (no catch-up expected)");
  }
  return failures.empty() ? 0 : 1;
}

}  // namespace
