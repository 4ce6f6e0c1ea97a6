// The keepalive options on Linux: SO_KEEPALIVE with TCP_KEEPIDLE, TCP_KEEPINTVL and
// TCP_KEEPCNT, and TCP_USER_TIMEOUT. With a user timeout set the kernel also ends a
// connection whose probes go unanswered once that much time has passed since the
// peer was last heard, so both roads end at about deadLinkSeconds.
#include "platform/KeepAlive.h"

#include <cerrno>

#include "platform/SocketApi.h"
#include "platform/SystemError.h"

namespace platform {

bool SetKeepAlive(int socket, const KeepAlive& options, std::string& error) {
  if (!options.On()) return true;
  struct Option {
    int level;
    int name;
    const char* text;
    int value;
  };
  const Option all[] = {
      {SOL_SOCKET, SO_KEEPALIVE, "SO_KEEPALIVE", 1},
      {IPPROTO_TCP, TCP_KEEPIDLE, "TCP_KEEPIDLE", static_cast<int>(options.idleSeconds)},
      {IPPROTO_TCP, TCP_KEEPINTVL, "TCP_KEEPINTVL", static_cast<int>(options.intervalSeconds)},
      {IPPROTO_TCP, TCP_KEEPCNT, "TCP_KEEPCNT", static_cast<int>(options.probes)},
      {IPPROTO_TCP, TCP_USER_TIMEOUT, "TCP_USER_TIMEOUT", static_cast<int>(options.userTimeoutMs)},
  };
  for (const Option& o : all) {
    if (::setsockopt(socket, o.level, o.name, &o.value, sizeof o.value) != 0) {
      error =
          std::string("cannot set ") + o.text + "=" + std::to_string(o.value) + ": " + SystemErrorText(errno);
      return false;
    }
  }
  return true;
}

}  // namespace platform
