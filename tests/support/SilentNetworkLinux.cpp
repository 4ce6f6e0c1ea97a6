// The silent network: an unshared network namespace per thread, set up with `ip`.
#include "SilentNetwork.h"

#include <sched.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace testing_support {

std::string RunInSilentNetwork(const std::function<void()>& body) {
  std::string why;
  std::thread runner([&] {
    // Only this thread moves; programs it starts are born in its namespace.
    if (::unshare(CLONE_NEWNET) != 0) {
      why = std::string("cannot make a network namespace (needs root or CAP_SYS_ADMIN): ") +
            std::strerror(errno);
      return;
    }
    const std::string script =
        std::string("exec 2>&1; ip link set lo up && ") +
        "ip link add apbsilent0 type veth peer name apbsilent1 && " + "ip addr add " + kSilentLinkLocal +
        "/30 dev apbsilent0 && " + "ip link set apbsilent0 up && ip link set apbsilent1 up && " +
        // A hardware address nobody has: no ARP answer is needed, and
        // the far end drops frames that are not for it.
        "ip neigh replace " + kSilentAddress + " lladdr 02:00:00:00:02:13 dev apbsilent0 nud permanent";
    FILE* pipe = ::popen(script.c_str(), "r");
    if (pipe == nullptr) {
      why = std::string("cannot run ip: ") + std::strerror(errno);
      return;
    }
    std::string output;
    char buf[256];
    while (const size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
    const int status = ::pclose(pipe);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      why = "cannot set up the silent network with ip (iproute2): " + (output.empty() ? "failed" : output);
      return;
    }
    body();
  });
  runner.join();
  return why;
}

}  // namespace testing_support
