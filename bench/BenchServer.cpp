// apb-bench-server: the real service module with its real threads and loop, for the
// load generator. Configured at the first tick from a fixed source instead of the
// database: it listens on the given port with the register loaded from the state file
// in the given directory.
// The dispatch mode comes from APB_DISPATCH as in the server; SIGTERM stops it.
//   apb-bench-server --port N --state-dir DIR [--period-ms P]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/ServiceApplication.h"
#include "service/ApbServer.h"
#include "service/ConfigurationSource.h"

int main(int argc, char** argv) {
  platform::BlockControlSignals();
  std::signal(SIGPIPE, SIG_IGN);
  int port = -1;
  std::string stateDir;
  long periodMs = 1000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--port" && more) {
      port = std::atoi(argv[++i]);
    } else if (a == "--state-dir" && more) {
      stateDir = argv[++i];
    } else if (a == "--period-ms" && more) {
      periodMs = std::atol(argv[++i]);
    } else {
      std::fprintf(stderr, "apb-bench-server: bad argument %s\n", a.c_str());
      return 2;
    }
  }
  if (port <= 0 || port > 65535 || stateDir.empty() || periodMs <= 0) {
    std::fprintf(stderr, "usage: apb-bench-server --port N --state-dir DIR [--period-ms P]\n");
    return 2;
  }
  // Every load client comes from 127.0.0.1, and a throughput trial that fails lets
  // the queues grow on purpose: the bounds meant for hostile clients stay out of the
  // figures unless the environment sets them.
  ::setenv("APB_MAX_CONNECTIONS_PER_ADDRESS", "0", 0);
  ::setenv("APB_QUEUE_BUDGET", "1000000000", 0);
  // The fixed source designates this computer: give it a name whatever the host's.
  ::setenv("APB_COMPUTER_NAME", "APBBENCH", 0);
  service::TSKD_APB_Server server(std::make_unique<service::FixedConfiguration>(port));
  server.SetStateDirectory(stateDir);
  server.SetLoopPeriod(std::chrono::milliseconds(periodMs));
  platform::ServiceApplication app(server);
  return app.Run();
}
