// The passage register at installation scale: MergeAndPrune of 1,000,000 records in
// batches of 100 (new keys, then updates of the same keys), and draining a send
// queue of 100,000 records with SelectUnsent(100) + RemoveAcknowledged, each beside
// plain std::map / std::unordered_map upserts of the same records in the same run;
// memory per record at a million from the resident set.
// Every figure times only the named operation: batches, registers and baselines are
// prepared with the timer paused. "ns_per_record" is wall time per record.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include "apb/ClientsList.h"
#include "apb/InfoList.h"
#include "platform/ClientConnection.h"

namespace {

using apb::TAPBInfoItem;
using apb::TAPBInfoList;

constexpr int kRecords = 1000000;
constexpr int kBatch = 100;
constexpr int kQueue = 100000;

// The same random keys for every benchmark of the run (non-negative, as clients send them).
const std::vector<TAPBInfoItem>& Records(int stampBase) {
  static std::vector<TAPBInfoItem> base = [] {
    std::mt19937_64 rng(42);
    std::vector<TAPBInfoItem> v(kRecords);
    for (auto& r : v) {
      r.Key = static_cast<int64_t>(rng() >> 1);
      r.Stamp = static_cast<int32_t>(rng() % 1000000);
      r.Mark = static_cast<uint8_t>(rng() % 3);
    }
    return v;
  }();
  static std::vector<TAPBInfoItem> later = [] {
    std::vector<TAPBInfoItem> v = base;
    for (auto& r : v) r.Stamp += 2000000;
    return v;
  }();
  return stampBase == 0 ? base : later;
}

std::vector<std::unique_ptr<TAPBInfoList>> Batches(const std::vector<TAPBInfoItem>& records) {
  std::vector<std::unique_ptr<TAPBInfoList>> batches;
  for (size_t i = 0; i < records.size(); i += kBatch) {
    auto b = std::make_unique<TAPBInfoList>();
    for (size_t j = i; j < i + kBatch && j < records.size(); ++j) b->AddOrUpdate(records[j], false);
    batches.push_back(std::move(b));
  }
  return batches;
}

// Minor page faults of the process so far: on a virtual machine a first touch of a
// page can cost tens of microseconds, so the figures say how many fell in the timing.
long MinorFaults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

void PerRecord(benchmark::State& state, int records) {
  state.counters["ns_per_record"] = benchmark::Counter(
      records * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// update = false: every key is new; true: the register holds every key with an earlier stamp.
void BM_MergeAndPrune(benchmark::State& state) {
  const bool update = state.range(0) != 0;
  double bytesPerRecord = 0;
  long faults = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto reg = std::make_unique<TAPBInfoList>();
    if (update) {
      for (auto& b : Batches(Records(0))) reg->MergeAndPrune(*b, true);
    }
    auto batches = Batches(Records(update ? 1 : 0));
    const long before = MinorFaults();
    state.ResumeTiming();
    for (auto& b : batches) reg->MergeAndPrune(*b, true);
    state.PauseTiming();
    faults += MinorFaults() - before;
    bytesPerRecord = static_cast<double>(reg->MemoryBytes()) / reg->Count();
    reg.reset();
    batches.clear();
    state.ResumeTiming();
  }
  PerRecord(state, kRecords);
  state.counters["bytes_per_record"] = bytesPerRecord;
  state.counters["page_faults"] =
      benchmark::Counter(static_cast<double>(faults), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_MergeAndPrune)->Arg(0)->Arg(1)->ArgName("update")->Unit(benchmark::kMillisecond)->Iterations(3);

// The same upsert rule (insert, or take a strictly later stamp) on standard maps.
template <class Map>
void BM_MapUpsert(benchmark::State& state) {
  const bool update = state.range(0) != 0;
  long faults = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto map = std::make_unique<Map>();
    if (update) {
      for (const auto& r : Records(0)) map->emplace(r.Key, r);
    }
    const auto& records = Records(update ? 1 : 0);
    const long before = MinorFaults();
    state.ResumeTiming();
    for (const auto& r : records) {
      auto [it, inserted] = map->try_emplace(r.Key, r);
      if (!inserted && it->second.Stamp < r.Stamp) it->second = r;
    }
    benchmark::DoNotOptimize(map->size());
    state.PauseTiming();
    faults += MinorFaults() - before;
    map.reset();
    state.ResumeTiming();
  }
  PerRecord(state, kRecords);
  state.counters["page_faults"] =
      benchmark::Counter(static_cast<double>(faults), benchmark::Counter::kAvgIterations);
}
BENCHMARK_TEMPLATE(BM_MapUpsert, std::map<int64_t, TAPBInfoItem>)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("update")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_TEMPLATE(BM_MapUpsert, std::unordered_map<int64_t, TAPBInfoItem>)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("update")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// A send queue of 100,000 records emptied batch by batch, each acknowledged at once.
void BM_DrainQueue(benchmark::State& state) {
  const std::vector<TAPBInfoItem> records(Records(0).begin(), Records(0).begin() + kQueue);
  int batchesSent = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TAPBInfoList queue;
    TAPBInfoList source;
    for (const auto& r : records) source.AddOrUpdate(r, false);
    queue.MergeIncoming(source, false);
    batchesSent = 0;
    state.ResumeTiming();
    while (queue.Count() > 0) {
      TAPBInfoList dest;
      uint32_t id = 0;
      queue.SelectUnsent(kBatch, id, dest, false);
      queue.RemoveAcknowledged(static_cast<uint16_t>(id), false);
      ++batchesSent;
    }
  }
  PerRecord(state, kQueue);
  state.counters["batches"] = batchesSent;
}
BENCHMARK(BM_DrainQueue)->Unit(benchmark::kMillisecond)->Iterations(5);

// Baseline of the same run: the same 100,000 records upserted into a std::map, and a
// std::map emptied 100 entries at a time from its front.
void BM_DrainMapBaseline(benchmark::State& state) {
  const std::vector<TAPBInfoItem> records(Records(0).begin(), Records(0).begin() + kQueue);
  for (auto _ : state) {
    std::map<int64_t, TAPBInfoItem> map;
    for (const auto& r : records) map.try_emplace(r.Key, r);
    while (!map.empty()) {
      std::vector<TAPBInfoItem> dest;
      auto it = map.begin();
      for (int i = 0; i < kBatch && it != map.end(); ++i) dest.push_back((it++)->second);
      map.erase(map.begin(), it);
      benchmark::DoNotOptimize(dest.data());
    }
  }
  PerRecord(state, kQueue);
}
BENCHMARK(BM_DrainMapBaseline)->Unit(benchmark::kMillisecond)->Iterations(5);

// What a tick costs an idle client: selection from a queue of 100,000 records that
// are all outstanding, and expiry on a queue of 100,000 records none of which is.
// Both must not depend on the queue's size.
void BM_IdleQueueTick(benchmark::State& state) {
  TAPBInfoList allOutstanding, noneOutstanding;
  for (int i = 0; i < kQueue; ++i) {
    allOutstanding.AddOrUpdate(Records(0)[i], false);
    noneOutstanding.AddOrUpdate(Records(0)[i], false);
  }
  uint32_t id = 0;
  while (allOutstanding.UnsentCount() > 0) {
    TAPBInfoList dest;
    allOutstanding.SelectUnsent(kBatch, id, dest, false);
  }
  for (auto _ : state) {
    TAPBInfoList dest;
    benchmark::DoNotOptimize(allOutstanding.SelectUnsent(kBatch, id, dest, true));
    noneOutstanding.ExpireOutstanding(true);
  }
}
BENCHMARK(BM_IdleQueueTick);

// A connection whose output is full: the write handler sends it nothing new.
class CongestedConnection final : public platform::ClientConnection {
 public:
  explicit CongestedConnection(int handle) : handle_(handle) {}
  int SocketHandle() const override { return handle_; }
  int SendText(std::string_view text) override { return static_cast<int>(text.size()); }
  void Write() override {}
  bool OutputCongested() const override { return true; }

 private:
  int handle_;
};

// The fan-out itself: one accepted 5,000-record batch (the same keys each time, later
// stamps) passed on by the registry to `clients` clients that take nothing, followed
// by the pass that gives each client its write opportunity. eager = 1: every batch is
// merged into every queue (the former way); 0: one shared segment.
void BM_FanOutToClientsThatTakeNothing(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const bool eager = state.range(1) != 0;
  apb::TAPBClientsList list;
  list.SetEagerQueues(eager);
  std::vector<std::unique_ptr<CongestedConnection>> conns;
  for (int h = 1; h <= clients + 1; ++h) {
    conns.push_back(std::make_unique<CongestedConnection>(h));
    list.AddClient(conns.back().get());
  }
  constexpr int kRecordsPerBatch = 5000;
  int32_t stamp = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TAPBInfoList batch;
    ++stamp;
    for (int i = 0; i < kRecordsPerBatch; ++i) {
      TAPBInfoItem r = Records(0)[static_cast<size_t>(i)];
      r.Stamp = stamp;
      r.Mark = static_cast<uint8_t>(stamp % 2);
      batch.AddOrUpdate(r, false);
    }
    state.ResumeTiming();
    list.Broadcast(clients + 1, batch);
    for (auto& c : conns) list.WriteDue(*c, {});
  }
  state.counters["queued_records"] = static_cast<double>(list.QueuedRecords());
}
BENCHMARK(BM_FanOutToClientsThatTakeNothing)
    ->Args({2000, 0})
    ->Args({2000, 1})
    ->ArgNames({"clients", "eager"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// Resident memory of the process in bytes (/proc/self/statm).
double ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// Memory per record of a register of 1,000,000 random keys built by MergeAndPrune in
// batches of 100, from the resident set before and after, and of a
// std::unordered_map<int64_t, TAPBInfoItem> of the same records beside it. Each must
// run first in a process of its own (scripts/bench does so): memory freed earlier in
// the process would be reused without showing in the resident set.
void BM_RegisterResidentBytes(benchmark::State& state) {
  const auto& records = Records(0);
  for (auto _ : state) {
    const double before = ResidentBytes();
    auto reg = std::make_unique<TAPBInfoList>();
    for (size_t i = 0; i < records.size(); i += kBatch) {
      TAPBInfoList batch;
      for (size_t j = i; j < i + kBatch && j < records.size(); ++j) batch.AddOrUpdate(records[j], false);
      reg->MergeAndPrune(batch, true);
    }
    state.counters["bytes_per_record"] = (ResidentBytes() - before) / reg->Count();
    state.counters["counted_bytes_per_record"] = static_cast<double>(reg->MemoryBytes()) / reg->Count();
    state.counters["records"] = reg->Count();
    benchmark::DoNotOptimize(reg.get());
  }
}
BENCHMARK(BM_RegisterResidentBytes)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_UnorderedMapResidentBytes(benchmark::State& state) {
  const auto& records = Records(0);
  for (auto _ : state) {
    const double before = ResidentBytes();
    auto map = std::make_unique<std::unordered_map<int64_t, TAPBInfoItem>>();
    for (const auto& r : records) map->try_emplace(r.Key, r);
    state.counters["bytes_per_record"] = (ResidentBytes() - before) / static_cast<double>(map->size());
    state.counters["records"] = static_cast<double>(map->size());
    benchmark::DoNotOptimize(map.get());
  }
}
BENCHMARK(BM_UnorderedMapResidentBytes)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
