// The Linux status reports of the service application to systemd's notify socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "RecordingService.h"
#include "platform/ServiceApplication.h"

namespace {

using platform::ServiceControl;
using platform::test::RecordingService;
using platform::test::WaitRunning;

// sd_notify to a datagram socket of the test's own.
TEST(ServiceStatusTest, NotifySocketReceivesReadyAndStopping) {
  char dir[] = "/tmp/apb-notify.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/notify";
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // Bound before the service runs, so the reports have an address to go to; the socket queues them
  // until they are read after the run.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);

  RecordingService service;
  platform::ServiceApplication app(service);
  // The stop comes through Control below, so no signal handling is needed.
  app.SetHandleSignals(false);
  std::thread controller([&] {
    WaitRunning(service);
    service.Control(ServiceControl::Stop);
  });
  EXPECT_EQ(app.Run(), 0);
  controller.join();
  ::unsetenv("NOTIFY_SOCKET");

  std::string all;
  char buf[512];
  ssize_t n;
  // One recv takes one datagram, and the bar keeps neighbours apart so that no match can span two
  // reports. MSG_DONTWAIT makes the call fail once the queue is empty, which ends the loop instead
  // of blocking it.
  while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
    all += std::string(buf, static_cast<size_t>(n)) + "|";
  ::close(fd);
  ::unlink(path.c_str());
  ::rmdir(dir);
  const auto ready = all.find("READY=1");
  const auto stopping = all.find("STOPPING=1");
  ASSERT_NE(ready, std::string::npos) << all;
  ASSERT_NE(stopping, std::string::npos) << all;
  // Datagrams were appended in order of arrival, so a smaller offset means an earlier report.
  EXPECT_LT(ready, stopping) << all;
  EXPECT_NE(all.find("STATUS=Test Service: running"), std::string::npos) << all;
}

}  // namespace
