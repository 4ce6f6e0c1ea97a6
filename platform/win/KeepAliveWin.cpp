// The keepalive options on Windows: SIO_KEEPALIVE_VALS through WSAIoctl, which sets
// the idle time and the interval in milliseconds; the probe count is the system's
// (10 since Vista), so the interval is scaled to end the probes where Linux's end.
// MinGW's headers have no TCP_MAXRT, the bound on retransmissions of sent data:
// unacknowledged data is left to the system's retransmission limit.
#include "platform/KeepAlive.h"

#include <cerrno>

// clang-format off
#include "platform/SocketApi.h"  // winsock2.h, which mstcpip.h needs first
#include <mstcpip.h>
// clang-format on
#include "platform/SystemError.h"

namespace platform {
namespace {

constexpr unsigned long kSystemProbes = 10;

}  // namespace

bool SetKeepAlive(int socket, const KeepAlive& options, std::string& error) {
  if (!options.On()) return true;
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<u_long>(options.idleSeconds) * 1000;
  const unsigned long probingMs = static_cast<unsigned long>(options.probes) * options.intervalSeconds * 1000;
  values.keepaliveinterval = probingMs / kSystemProbes > 0 ? probingMs / kSystemProbes : 1;
  DWORD returned = 0;
  if (::WSAIoctl(static_cast<SOCKET>(static_cast<unsigned int>(socket)), SIO_KEEPALIVE_VALS, &values,
                 sizeof values, nullptr, 0, &returned, nullptr, nullptr) != 0) {
    error =
        "cannot set SIO_KEEPALIVE_VALS: " + SystemErrorText(sockets::ErrnoFromSocketError(WSAGetLastError()));
    return false;
  }
  return true;
}

}  // namespace platform
