// The state file at installation scale: the service module's SaveStateFile and
// LoadStateFile with 1,000,000 records (13 MB), the worker's share of a save written
// on the saver thread, beside the floor of the same run:
// writing the same 13 MB with one write, fsync and rename, and reading the file with
// one read into a std::map<int64_t, ...> (the same greater-stamp rule per record).
// Wall time (the disk is the point). The files live in $APB_BENCH_DIR (default
// /var/tmp), which must be on a real disk for the figures to mean anything.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "apb/InfoList.h"
#include "apb/StateFile.h"
#include "service/ApbServer.h"

namespace {

// APB_BENCH_STATE_RECORDS sets another size (2000000: the worker's share of a save at
// twice the installation's scale).
const int kRecords = [] {
  const char* text = std::getenv("APB_BENCH_STATE_RECORDS");
  const long n = text != nullptr ? std::atol(text) : 0;
  return n > 0 ? static_cast<int>(n) : 1000000;
}();

class StateModule final : public service::TSKD_APB_Server {
 public:
  apb::TAPBInfoList& Register() {
    if (!InfoList) InfoList = std::make_unique<apb::TAPBInfoList>();
    return *InfoList;
  }
};

// A directory for the files of this run, removed at the end.
class BenchDir {
 public:
  BenchDir() {
    const char* base = std::getenv("APB_BENCH_DIR");
    std::string tmpl =
        std::string(base != nullptr && *base != '\0' ? base : "/var/tmp") + "/apb-bench.XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

struct Fixture {
  BenchDir dir;
  StateModule module;
  std::string bytes;  // the file's content, for the baselines

  Fixture() {
    module.SetStateDirectory(dir.Path());
    std::mt19937_64 rng(42);
    apb::TAPBInfoList& reg = module.Register();
    while (reg.Count() < kRecords) {
      apb::TAPBInfoItem r;
      r.Key = static_cast<int64_t>(rng() >> 1);
      r.Stamp = static_cast<int32_t>(rng() % 1000000);
      r.Mark = static_cast<uint8_t>(rng() % 3);
      reg.AddOrUpdate(r, false);
    }
    bytes.resize(static_cast<size_t>(reg.Count()) * apb::kStateRecordBytes);
    auto* out = reinterpret_cast<uint8_t*>(bytes.data());
    reg.ForEach([&out](const apb::TAPBInfoItem& item) {
      apb::EncodeStateRecord(item, out);
      out += apb::kStateRecordBytes;
    });
    module.SaveStateFile();  // the file the loads read
  }
};

Fixture& TheFixture() {
  static Fixture f;
  return f;
}

void Bytes(benchmark::State& state) {
  state.counters["records"] = kRecords;
  state.counters["MB"] = static_cast<double>(TheFixture().bytes.size()) / 1e6;
}

void BM_SaveStateFile(benchmark::State& state) {
  Fixture& f = TheFixture();
  for (auto _ : state) f.module.SaveStateFile();
  Bytes(state);
}
BENCHMARK(BM_SaveStateFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The worker's share of the periodic save (every 101st batch, "save"): the snapshot of
// the register and the start of the saver thread. The write itself is waited for
// outside the timing, as the worker goes on serving meanwhile.
void BM_BackgroundSaveWorkerShare(benchmark::State& state) {
  Fixture& f = TheFixture();
  // The snapshot's buffer is kept from save to save: the first save's allocation (and
  // the first touch of its pages) is not what each periodic save costs the worker.
  if (f.module.StartSave()) f.module.FinishRunningSave();
  for (auto _ : state) {
    if (!f.module.StartSave()) {
      state.SkipWithError("no save started");
      break;
    }
    state.PauseTiming();
    f.module.FinishRunningSave();
    state.ResumeTiming();
  }
  Bytes(state);
}
BENCHMARK(BM_BackgroundSaveWorkerShare)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_BareWriteFsyncRename(benchmark::State& state) {
  Fixture& f = TheFixture();
  const std::string tmp = f.dir.Path() + "/bare.dat.tmp";
  const std::string path = f.dir.Path() + "/bare.dat";
  for (auto _ : state) {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool ok = fd >= 0 &&
                    ::write(fd, f.bytes.data(), f.bytes.size()) == static_cast<ssize_t>(f.bytes.size()) &&
                    ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
      state.SkipWithError("bare write failed");
      break;
    }
  }
  Bytes(state);
}
BENCHMARK(BM_BareWriteFsyncRename)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_LoadStateFile(benchmark::State& state) {
  Fixture& f = TheFixture();
  for (auto _ : state) f.module.LoadStateFile();
  if (f.module.Register().Count() != kRecords) state.SkipWithError("the load lost records");
  Bytes(state);
}
BENCHMARK(BM_LoadStateFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_ReadIntoStdMap(benchmark::State& state) {
  Fixture& f = TheFixture();
  const std::string path = f.module.StateFilePath();
  size_t held = 0;
  for (auto _ : state) {
    auto map = std::make_unique<std::map<int64_t, apb::TAPBInfoItem>>();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st = {};
    std::string bytes;
    if (fd >= 0 && ::fstat(fd, &st) == 0) {
      bytes.resize(static_cast<size_t>(st.st_size));
      if (::read(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) bytes.clear();
    }
    if (fd >= 0) ::close(fd);
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    for (size_t off = 0; off + apb::kStateRecordBytes <= bytes.size(); off += apb::kStateRecordBytes) {
      const apb::TAPBInfoItem r = apb::DecodeStateRecord(data + off);
      auto [it, inserted] = map->try_emplace(r.Key, r);
      if (!inserted && it->second.Stamp < r.Stamp) it->second = r;
    }
    held = map->size();
    state.PauseTiming();  // freeing the map is not part of building it
    map.reset();
    state.ResumeTiming();
  }
  if (held != static_cast<size_t>(kRecords)) state.SkipWithError("the map lost records");
  Bytes(state);
}
BENCHMARK(BM_ReadIntoStdMap)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
