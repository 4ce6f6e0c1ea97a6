// apb-bench-server: the real service module with its real threads and loop, for the
// load generator. Configured at the first tick from a fixed source instead of the
// database: it listens on the given port with the register loaded from the state file
// in the given directory.
// The dispatch mode comes from APB_DISPATCH and the journal policy from APB_JOURNAL,
// as in the server; SIGTERM stops it.
//   apb-bench-server --port N --state-dir DIR [--period-ms P] [--stats FILE] [--eager-queues]
//                    [--no-periodic-saves]
//
// --no-periodic-saves: the 101st merged batch saves nothing (the stop still saves): the
// baseline of the figures that measure what the periodic saves cost the load.
//
// --eager-queues: the client registry merges every passed-on batch into every other
// client's queue at once, record by record (the former queues: the baseline of the
// fan-out figures); without it, the registry's default queues.
//
// --stats FILE: keeps one line in FILE, rewritten after every pass of the loop:
//   passes=.. journal_writes=.. append_syncs=.. other_syncs=.. passes_0=.. passes_1=.. passes_more=..
// The passes are counted from the loop's own watchdog pings (one per pass when the
// interval is tiny), received on a socket of this process; the journal's calls from
// a file system that counts them on their way to the real one. append_syncs are the
// journal's flushes of written bytes (one per group commit), other_syncs its other
// flushes (the emptying after a save); passes_0/1/more count the passes by how many
// append flushes they made.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>

#include "platform/Allocator.h"
#include "platform/FileSystem.h"
#include "platform/ServiceApplication.h"
#include "service/ApbServer.h"
#include "service/ConfigurationSource.h"

namespace {

// The system's file system, counting the journal's writes and flushes. The counts are
// read by another thread; the calls come from the server's worker thread only.
class CountingFileSystem final : public platform::FileSystem {
 public:
  ssize_t Write(int fd, const void* data, size_t size) override {
    const ssize_t n = FileSystem::Write(fd, data, size);
    if (n > 0) {
      written_.insert(fd);
      writes.fetch_add(1, std::memory_order_relaxed);
    }
    return n;
  }
  int Fdatasync(int fd) override { return Count(fd, FileSystem::Fdatasync(fd)); }
  int Fsync(int fd) override { return Count(fd, FileSystem::Fsync(fd)); }
  int Close(int fd) override {
    written_.erase(fd);
    return FileSystem::Close(fd);
  }

  std::atomic<uint64_t> writes{0};
  std::atomic<uint64_t> appendSyncs{0};
  std::atomic<uint64_t> otherSyncs{0};

 private:
  int Count(int fd, int rc) {
    (written_.erase(fd) > 0 ? appendSyncs : otherSyncs).fetch_add(1, std::memory_order_relaxed);
    return rc;
  }
  std::unordered_set<int> written_;  // descriptors written since their last flush
};

class BenchServer final : public service::TSKD_APB_Server {
 public:
  BenchServer(int port, platform::FileSystem* journalFs, bool eagerQueues, bool periodicSaves)
      : TSKD_APB_Server(std::make_unique<service::FixedConfiguration>(port)), eagerQueues_(eagerQueues) {
    if (journalFs != nullptr) SetJournalFileSystem(*journalFs);
    SetPeriodicSaves(periodicSaves);
  }

 protected:
  // The registry exists from the start of the service; the gate runs before the
  // listener opens, so the queue kind is set before any client connects.
  void StartupGate() override {
    if (ClientsList) ClientsList->SetEagerQueues(eagerQueues_);
    TSKD_APB_Server::StartupGate();
  }

 private:
  bool eagerQueues_;
};

// Counts the watchdog pings of the loop on a datagram socket and keeps the stats file.
class PassCounter {
 public:
  PassCounter(std::string path, const CountingFileSystem& fs) : path_(std::move(path)), fs_(fs) {}
  ~PassCounter() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (sock_ >= 0) ::close(sock_);
    if (file_ >= 0) ::close(file_);
  }

  // Binds an abstract socket and points the watchdog at it (before the server is made).
  bool Start() {
    file_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    sock_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (file_ < 0 || sock_ < 0) return false;
    const std::string name = "apb-bench-" + std::to_string(::getpid());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());  // abstract: leading NUL
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(sock_, reinterpret_cast<sockaddr*>(&addr), len) != 0) return false;
    timeval timeout{0, 200000};
    ::setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1);
    ::setenv("WATCHDOG_USEC", "1", 1);  // half of it is 0: every pass pings
    ::unsetenv("WATCHDOG_PID");
    Store();
    thread_ = std::thread([this] { Run(); });
    return true;
  }

 private:
  void Run() {
    char buf[256];
    while (!stop_) {
      const ssize_t n = ::recv(sock_, buf, sizeof buf - 1, 0);
      if (n <= 0) continue;
      buf[n] = '\0';
      if (std::strstr(buf, "WATCHDOG=1") == nullptr) continue;
      ++passes_;
      const uint64_t syncs = fs_.appendSyncs.load(std::memory_order_relaxed);
      const uint64_t inPass = syncs - syncsAtLastPass_;
      syncsAtLastPass_ = syncs;
      ++(inPass == 0 ? passes0_ : inPass == 1 ? passes1_ : passesMore_);
      Store();
    }
  }

  // One fixed-width line, rewritten in place with one call.
  void Store() {
    char line[256];
    int n = std::snprintf(line, sizeof line,
                          "passes=%llu journal_writes=%llu append_syncs=%llu other_syncs=%llu passes_0=%llu "
                          "passes_1=%llu passes_more=%llu",
                          U(passes_), U(fs_.writes.load()), U(fs_.appendSyncs.load()),
                          U(fs_.otherSyncs.load()), U(passes0_), U(passes1_), U(passesMore_));
    if (n < 0 || n > 200) return;
    std::memset(line + n, ' ', static_cast<size_t>(200 - n));
    line[200] = '\n';
    (void)::pwrite(file_, line, 201, 0);
  }
  static unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }

  std::string path_;
  const CountingFileSystem& fs_;
  int sock_ = -1;
  int file_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  uint64_t passes_ = 0, passes0_ = 0, passes1_ = 0, passesMore_ = 0, syncsAtLastPass_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  platform::TuneAllocator();
  platform::BlockControlSignals();
  std::signal(SIGPIPE, SIG_IGN);
  int port = -1;
  std::string stateDir;
  std::string statsPath;
  long periodMs = 1000;
  bool eagerQueues = false;
  bool periodicSaves = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--port" && more) {
      port = std::atoi(argv[++i]);
    } else if (a == "--state-dir" && more) {
      stateDir = argv[++i];
    } else if (a == "--period-ms" && more) {
      periodMs = std::atol(argv[++i]);
    } else if (a == "--stats" && more) {
      statsPath = argv[++i];
    } else if (a == "--eager-queues") {
      eagerQueues = true;
    } else if (a == "--no-periodic-saves") {
      periodicSaves = false;
    } else {
      std::fprintf(stderr, "apb-bench-server: bad argument %s\n", a.c_str());
      return 2;
    }
  }
  if (port <= 0 || port > 65535 || stateDir.empty() || periodMs <= 0) {
    std::fprintf(stderr,
                 "usage: apb-bench-server --port N --state-dir DIR [--period-ms P] [--stats FILE] "
                 "[--eager-queues] [--no-periodic-saves]\n");
    return 2;
  }
  // Every load client comes from 127.0.0.1, and a throughput trial that fails lets
  // the queues grow on purpose: the bounds meant for hostile clients stay out of the
  // figures unless the environment sets them.
  ::setenv("APB_MAX_CONNECTIONS_PER_ADDRESS", "0", 0);
  ::setenv("APB_QUEUE_BUDGET", "1000000000", 0);
  // The fixed source designates this computer: give it a name whatever the host's.
  ::setenv("APB_COMPUTER_NAME", "APBBENCH", 0);
  CountingFileSystem counting;
  std::unique_ptr<PassCounter> passes;
  if (!statsPath.empty()) {
    passes = std::make_unique<PassCounter>(statsPath, counting);
    if (!passes->Start()) {
      std::perror("apb-bench-server: stats");
      return 1;
    }
  }
  BenchServer server(port, passes ? &counting : nullptr, eagerQueues, periodicSaves);
  server.SetStateDirectory(stateDir);
  server.SetLoopPeriod(std::chrono::milliseconds(periodMs));
  platform::ServiceApplication app(server);
  return app.Run();
}
