// Test harness: runs the real service module with its real threads and signals,
// configured from a fixed source (this computer, the given port; the state file
// loaded from the given directory) so tests can start it as a process, signal and
// restart it.
//   apb-service-harness --port N --state-dir DIR [--period-ms P] [--tick-scale S]
//                       [--output-limits CONGESTION HARD] [--send-buffer BYTES] [--next-day-after-ms MS]
//                       [--unconfigured] [--configured-period-ms P2] [--max-connections N]
//                       [--real-gate [--gate-pause-ms MS]] [--login-refused] [--stall-file PATH]
//                       [--log-file PATH] [--slow-journal-reads-ms MS] [--status-visits N]
//                       [--other-computer]
// --real-gate runs the service's own gate against the installation database that
// VTR.ini names (APB_SYSTEM_DIR), without the 1000 ms wait of each logout; --port is
// then ignored. --login-refused makes every gate pass end as a refused start-up login
// does, with the gate's own pause after it. --stall-file hangs the worker inside each gate pass (so with
// --unconfigured, inside every tick) for as long as that file exists. --log-file
// appends the log lines to PATH instead of writing them to the system log (under a
// service manager there is no standard error to read).
// --slow-journal-reads-ms makes every read of the journal take that long more (a long
// replay at the start).
// --status-visits sets what a status report may spend counting the clients' unsent keys.
// --other-computer: the installation designates another computer, so the service stops.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/IBDB.h"
#include "platform/Allocator.h"
#include "platform/Clock.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"
#include "platform/ServiceApplication.h"
#include "platform/Tick.h"
#include "service/ApbServer.h"
#include "service/ConfigurationSource.h"

namespace {

// A tick counter running `scale` times faster than the real one, so the 5000 ms
// resend window passes in 5000/scale real milliseconds.
class ScaledTickSource final : public platform::TickSource {
 public:
  explicit ScaledTickSource(uint32_t scale) : scale_(scale) {}
  uint32_t Now() const override {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<uint32_t>(static_cast<uint64_t>(ms.count()) * scale_);
  }

 private:
  uint32_t scale_;
};

// The real local time, moved on by one day once `afterMs` have passed: a day change
// without waiting for midnight.
class NextDayClockSource final : public platform::ClockSource {
 public:
  explicit NextDayClockSource(long afterMs) : start_(std::chrono::steady_clock::now()), afterMs_(afterMs) {}
  platform::LocalDateTime Now() const override {
    std::time_t now = std::time(nullptr);
    if (std::chrono::steady_clock::now() - start_ >= std::chrono::milliseconds(afterMs_)) now += 24 * 3600;
    return platform::LocalDateTimeAt(now);
  }

 private:
  std::chrono::steady_clock::time_point start_;
  long afterMs_;
};

// Every attempt ends as a login the database refused.
class RefusingSource final : public service::ConfigurationSource {
 public:
  service::ConfigurationReading Read() override {
    service::ConfigurationReading reading;
    reading.why = service::ConfigurationWait::LoginRefused;
    reading.pauseBeforeRetry = true;
    return reading;
  }
};

// The installation designates another computer than this one.
class OtherComputerSource final : public service::ConfigurationSource {
 public:
  service::ConfigurationReading Read() override {
    service::ConfigurationReading reading;
    reading.configuration = service::Configuration{};
    reading.configuration->designatedComputer = "ANOTHERPC";
    reading.configuration->port = 1250;
    return reading;
  }
};

// The system's file system with every read delayed.
class SlowReadFileSystem final : public platform::FileSystem {
 public:
  explicit SlowReadFileSystem(long delayMs) : delay_(delayMs) {}
  ssize_t PRead(int fd, void* data, size_t size, off_t offset) override {
    std::this_thread::sleep_for(delay_);
    return platform::FileSystem::PRead(fd, data, size, offset);
  }

 private:
  std::chrono::milliseconds delay_;
};

class HarnessServer final : public service::TSKD_APB_Server {
 public:
  HarnessServer(std::unique_ptr<service::ConfigurationSource> source, long configuredPeriodMs)
      : TSKD_APB_Server(std::move(source)), configuredPeriodMs_(configuredPeriodMs) {}
  void SetOutputLimits(size_t congestion, size_t hard) {
    ServerSocket1.SetOutputLimits(congestion, hard);
    ServerSocket1.SetSendBufferSize(4096);  // so the limits are reached, not the kernel's buffers
  }
  // SO_SNDBUF of the connections, so that the server's own output bounds are what a
  // client that reads nothing reaches, not the kernel's buffers (autotuned to MiBs).
  void SetSendBufferSize(int bytes) { ServerSocket1.SetSendBufferSize(bytes); }
  void SetMaxConnections(size_t count) { ServerSocket1.SetMaxConnections(count); }
  using TSKD_APB_Server::SetGatePause;
  using TSKD_APB_Server::SetJournalFileSystem;
  void SetStallFile(std::string path) { stallFile_ = std::move(path); }

 protected:
  // A period for the configured loop, with its first tick (listener, client pass) at
  // once, so that a test with a long period need not wait for it.
  void StartupGate() override {
    while (!stallFile_.empty() && std::filesystem::exists(stallFile_)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    TSKD_APB_Server::StartupGate();
    if (Configured && configuredPeriodMs_ > 0) {
      SetLoopPeriod(std::chrono::milliseconds(configuredPeriodMs_));
      SupervisionTick();
    }
  }

 private:
  long configuredPeriodMs_;
  std::string stallFile_;
};

}  // namespace

int main(int argc, char** argv) {
  platform::TuneAllocator();  // as the shipped server does
  platform::PrepareProcessSignals();
  int port = -1;
  std::string stateDir;
  long periodMs = 50;
  long tickScale = 1;
  size_t congestion = 0;
  size_t hard = 0;
  bool configure = true;
  long configuredPeriodMs = 0;
  long nextDayAfterMs = -1;
  size_t maxConnections = 0;
  int sendBuffer = 0;
  bool realGate = false;
  bool loginRefused = false;
  bool otherComputer = false;
  long gatePauseMs = -1;
  std::string stallFile;
  std::string logFile;
  // The paths as the programs take them (UTF-8 on Windows too).
  const std::vector<std::string> args = platform::CommandLineArguments(argc, argv);
  long slowJournalReadsMs = 0;
  long long statusVisits = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--port" && more) {
      port = std::atoi(argv[++i]);
    } else if (a == "--state-dir" && more) {
      stateDir = args.at(static_cast<size_t>(i));  // args leaves out the program's name
      ++i;
    } else if (a == "--period-ms" && more) {
      periodMs = std::atol(argv[++i]);
    } else if (a == "--tick-scale" && more) {
      tickScale = std::atol(argv[++i]);
    } else if (a == "--output-limits" && i + 2 < argc) {
      congestion = std::strtoul(argv[++i], nullptr, 10);
      hard = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--next-day-after-ms" && more) {
      nextDayAfterMs = std::atol(argv[++i]);
    } else if (a == "--send-buffer" && more) {
      sendBuffer = std::atoi(argv[++i]);
    } else if (a == "--max-connections" && more) {
      maxConnections = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--real-gate") {
      realGate = true;
    } else if (a == "--login-refused") {
      loginRefused = true;
    } else if (a == "--other-computer") {
      otherComputer = true;
    } else if (a == "--gate-pause-ms" && more) {
      gatePauseMs = std::atol(argv[++i]);
    } else if (a == "--log-file" && more) {
      logFile = args.at(static_cast<size_t>(i));  // args leaves out the program's name
      ++i;
    } else if (a == "--stall-file" && more) {
      stallFile = args.at(static_cast<size_t>(i));
      ++i;
    } else if (a == "--slow-journal-reads-ms" && more) {
      slowJournalReadsMs = std::atol(argv[++i]);
    } else if (a == "--status-visits" && more) {
      statusVisits = std::atoll(argv[++i]);
    } else if (a == "--unconfigured") {
      configure = false;
    } else if (a == "--configured-period-ms" && more) {
      configuredPeriodMs = std::atol(argv[++i]);
    } else {
      std::fprintf(stderr, "apb-service-harness: bad argument %s\n", a.c_str());
      return 2;
    }
  }
  if (port < 0 || stateDir.empty() || periodMs <= 0 || tickScale <= 0) {
    std::fprintf(stderr, "apb-service-harness: --port and --state-dir are required\n");
    return 2;
  }
  std::mutex logMutex;
  std::ofstream logOut;
  if (!logFile.empty()) {
    logOut.open(platform::NativePath(logFile), std::ios::app);
    platform::SetLogSink([&logMutex, &logOut](platform::LogLevel, const std::string& line) {
      std::lock_guard<std::mutex> guard(logMutex);
      logOut << line << std::endl;
    });
  }
  ScaledTickSource ticks(static_cast<uint32_t>(tickScale));
  if (tickScale != 1) platform::SetTickSource(&ticks);
  NextDayClockSource clock(nextDayAfterMs);
  if (nextDayAfterMs >= 0) platform::SetClockSource(&clock);

  std::unique_ptr<service::ConfigurationSource> source;
  if (loginRefused) {
    source = std::make_unique<RefusingSource>();
  } else if (otherComputer) {
    ::setenv("APB_COMPUTER_NAME", "APBHARNESS", 0);
    source = std::make_unique<OtherComputerSource>();
  } else if (realGate) {
    source = std::make_unique<service::DatabaseConfiguration>();
    database::SetDestructionWait([](uint32_t) {});
  } else {
    // The fixed source designates this computer: give it a name whatever the host's.
    ::setenv("APB_COMPUTER_NAME", "APBHARNESS", 0);
    source = std::make_unique<service::FixedConfiguration>(configure ? std::optional<int32_t>(port)
                                                                     : std::nullopt);
  }
  HarnessServer server(std::move(source), configuredPeriodMs);
  if (gatePauseMs >= 0) {
    server.SetGatePause([gatePauseMs](std::chrono::milliseconds) {
      std::this_thread::sleep_for(std::chrono::milliseconds(gatePauseMs));
    });
  }
  server.SetStateDirectory(stateDir);
  server.SetStallFile(stallFile);
  SlowReadFileSystem slowReads(slowJournalReadsMs);
  if (slowJournalReadsMs > 0) server.SetJournalFileSystem(slowReads);
  server.SetLoopPeriod(std::chrono::milliseconds(periodMs));
  if (congestion > 0) server.SetOutputLimits(congestion, hard);
  if (sendBuffer > 0) server.SetSendBufferSize(sendBuffer);
  if (maxConnections > 0) server.SetMaxConnections(maxConnections);
  if (statusVisits >= 0) server.SetStatusVisits(static_cast<uint64_t>(statusVisits));
  platform::ServiceApplication app(server);
  const int status = app.Run();
  platform::SetTickSource(nullptr);
  platform::SetClockSource(nullptr);
  if (!logFile.empty()) platform::SetLogSink(nullptr);
  return status;
}
