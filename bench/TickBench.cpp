// CPU time of one configured supervision tick (listener check, client pass, resend
// sweep, day change) of the real service module, with real loopback clients held by
// a child process: 1,000 and 10,000 idle clients, and 1,000 clients each holding
// 1,000 outstanding records (sent, not yet acknowledged, inside the resend window:
// the tick counter is frozen so that none falls due while measuring). The tick's
// period is one second: "percent_of_period" is the CPU time of one tick in percent of it.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "apb/InfoList.h"
#include "bench/LoadClient.h"
#include "platform/ProcessInfo.h"
#include "platform/Tick.h"
#include "service/ApbServer.h"

namespace {

class TickModule final : public service::TSKD_APB_Server {
 public:
  platform::ServerSocket& Socket() { return ServerSocket1; }
  apb::TAPBClientsList& Clients() { return *ClientsList; }

 protected:
  void StartupGate() override {}
};

// Clients in a child process that connect and then never read or write.
class IdleClients {
 public:
  IdleClients(uint16_t port, size_t count) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      std::vector<bench::Connection> conns(count);
      for (auto& c : conns) {
        if (!c.Connect(port, 30000)) ::_exit(1);
      }
      const char byte = 1;
      (void)!::write(ready[1], &byte, 1);
      ::pause();  // until killed
      ::_exit(0);
    }
    ::close(ready[1]);
    readyFd_ = ready[0];
  }
  ~IdleClients() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (readyFd_ >= 0) ::close(readyFd_);
  }
  int ReadyFd() const { return readyFd_; }

 private:
  pid_t pid_ = -1;
  int readyFd_ = -1;
};

// The module configured and listening, with `clients` connections accepted (each has
// had its time message).
struct Setup {
  platform::ManualTickSource ticks{1000};
  platform::ScopedTickSource tickScope{ticks};
  TickModule module;
  std::unique_ptr<IdleClients> clients;
  bool ok = false;

  explicit Setup(size_t count) {
    platform::RaiseOpenFileLimit();
    module.SetDispatchMode(service::DispatchMode::Tick);
    module.CreateRegisters();
    module.Configure(0);       // any free port
    module.SupervisionTick();  // opens the listener
    if (!module.Socket().Active()) return;
    clients = std::make_unique<IdleClients>(module.Socket().BoundPort(), count);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (module.Socket().ConnectionCount() < count && std::chrono::steady_clock::now() < deadline) {
      module.Socket().Poll(10);
    }
    ok = module.Socket().ConnectionCount() == count;
  }
};

void Report(benchmark::State& state, size_t clients) {
  state.counters["clients"] = static_cast<double>(clients);
  // CPU seconds per tick in percent of the 1 s period: the counter divides the
  // benchmark's CPU time by 0.01 s per iteration.
  state.counters["percent_of_period"] =
      benchmark::Counter(0.01, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_TickIdleClients(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  Setup setup(count);
  if (!setup.ok) {
    state.SkipWithError("clients did not connect (open-file limit?)");
    return;
  }
  for (auto _ : state) setup.module.SupervisionTick();
  Report(state, count);
}
BENCHMARK(BM_TickIdleClients)
    ->Arg(1000)
    ->Arg(10000)
    ->ArgName("clients")
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(300);

void BM_TickOutstandingRecords(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  const int perClient = static_cast<int>(state.range(1));
  Setup setup(count);
  if (!setup.ok) {
    state.SkipWithError("clients did not connect (open-file limit?)");
    return;
  }
  apb::TAPBInfoList batch;
  for (int i = 0; i < perClient; ++i) {
    apb::TAPBInfoItem r;
    r.Key = 1000000 + i * 7919;
    r.Stamp = 1;
    r.Mark = 1;
    batch.AddOrUpdate(r, false);
  }
  setup.module.Clients().Broadcast(-1, batch);  // into every client's queue
  // One batch of up to 100 per client per pass: these passes make every record outstanding.
  for (int pass = 0; pass * 100 < perClient; ++pass) setup.module.SupervisionTick();
  apb::LineList left;
  int handle = -1;
  {
    platform::LockGuard guard(setup.module.Clients().ListLock());
    handle = setup.module.Clients().SocketAt(0)->SocketHandle();
  }
  if (setup.module.Clients().TakeBatch(handle, left)) {
    state.SkipWithError("records were left unsent");
    return;
  }
  for (auto _ : state) setup.module.SupervisionTick();
  Report(state, count);
  state.counters["outstanding_per_client"] = perClient;
}
BENCHMARK(BM_TickOutstandingRecords)
    ->Args({1000, 1000})
    ->ArgNames({"clients", "records"})
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
