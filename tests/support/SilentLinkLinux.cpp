// The silent link: two unshared network namespaces, one per thread, and a veth pair
// between them, set up with `ip`.
#include "SilentLink.h"

#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace testing_support {
namespace {

// The ends' own hardware addresses, and one that neither has.
constexpr const char* kServerMac = "02:00:00:00:14:01";
constexpr const char* kClientMac = "02:00:00:00:14:02";
constexpr const char* kNobodysMac = "02:00:00:00:14:99";

// Runs a shell script from the calling thread (so in its namespace); "" when it
// succeeded, else what it printed.
std::string Shell(const std::string& script) {
  FILE* pipe = ::popen(("exec 2>&1; " + script).c_str(), "r");
  if (pipe == nullptr) return std::string("cannot run the shell: ") + std::strerror(errno);
  std::string output;
  char buf[256];
  while (const size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  const int status = ::pclose(pipe);
  if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return output.empty() ? "failed: " + script : output;
}

}  // namespace

// A thread that moves into a network namespace of its own and then runs what it is
// handed, one task at a time.
class SilentLink::Side {
 public:
  Side() : thread_([this] { Loop(); }) {}
  ~Side() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Run(const std::function<void()>& f) {
    std::unique_lock<std::mutex> lock(mutex_);
    task_ = &f;
    cv_.notify_all();
    cv_.wait(lock, [&] { return task_ == nullptr; });
  }
  // The namespace's setup: "" when made, else why not.
  std::string Unshare() {
    std::string why;
    Run([&] {
      if (::unshare(CLONE_NEWNET) != 0) {
        why = std::string("cannot make a network namespace (needs root or CAP_SYS_ADMIN): ") +
              std::strerror(errno);
      }
      tid_ = static_cast<long>(::syscall(SYS_gettid));
    });
    return why;
  }
  long Tid() const { return tid_; }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || task_ != nullptr; });
      if (task_ == nullptr) return;
      (*task_)();
      task_ = nullptr;
      cv_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  const std::function<void()>* task_ = nullptr;
  bool stop_ = false;
  long tid_ = 0;
  std::thread thread_;  // last: starts once the rest is made
};

SilentLink::SilentLink() : server_(std::make_unique<Side>()), client_(std::make_unique<Side>()) {
  error_ = server_->Unshare();
  if (error_.empty()) error_ = client_->Unshare();
  if (!error_.empty()) return;
  const std::string serverSide = std::string("ip link set lo up && ") + "ip link add apbdl0 address " +
                                 kServerMac + " type veth peer name apbdl1 address " + kClientMac +
                                 " && ip link set apbdl1 netns " + std::to_string(client_->Tid()) +
                                 " && ip addr add " + kServerAddress +
                                 "/24 dev apbdl0 && ip link set apbdl0 up";
  const std::string clientSide = std::string("ip link set lo up && ip addr add ") + kClientAddress +
                                 "/24 dev apbdl1 && ip link set apbdl1 up";
  std::string why;
  server_->Run([&] { why = Shell(serverSide); });
  if (why.empty()) client_->Run([&] { why = Shell(clientSide); });
  if (why.empty()) PointAt(kClientMac, kServerMac, why);
  if (!why.empty()) error_ = "cannot set up the link with ip (iproute2): " + why;
}

SilentLink::~SilentLink() = default;

void SilentLink::OnServerSide(const std::function<void()>& f) { server_->Run(f); }

void SilentLink::OnClientSide(const std::function<void()>& f) { client_->Run(f); }

bool SilentLink::Silence(std::string& why) { return PointAt(kNobodysMac, kNobodysMac, why); }

bool SilentLink::Heal(std::string& why) { return PointAt(kClientMac, kServerMac, why); }

// Where each side sends its frames for the other: a permanent neighbour entry, so no
// address resolution runs that could notice or repair anything.
bool SilentLink::PointAt(const char* serverSends, const char* clientSends, std::string& why) {
  server_->Run([&] {
    why = Shell(std::string("ip neigh replace ") + kClientAddress + " lladdr " + serverSends +
                " dev apbdl0 nud permanent");
  });
  if (why.empty()) {
    client_->Run([&] {
      why = Shell(std::string("ip neigh replace ") + kServerAddress + " lladdr " + clientSends +
                  " dev apbdl1 nud permanent");
    });
  }
  return why.empty();
}

}  // namespace testing_support
