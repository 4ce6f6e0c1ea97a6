// The socket calls the TCP server shares between its platform halves: the system
// headers (BSD sockets on Linux, Winsock 2 on Windows) and the few calls whose
// error reporting differs, with errors as errno values. A socket is an int on both
// (a Winsock handle fits in 32 bits). Internal to platform/.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <cstdint>

namespace platform::sockets {

// One receive call reads at most this much, through a scratch buffer of this size.
inline constexpr size_t kReadStep = 64 * 1024;

// Sends without blocking: the bytes taken (> 0), 0 when the socket can take none
// now, -1 on failure with the errno value in `err`. Never raises SIGPIPE.
long SendSome(int fd, const char* data, size_t size, int& err);

// Receives without blocking: the bytes read (> 0); 0 at the peer's end of stream;
// -1 with err 0 when nothing waits, -1 with the errno value in `err` on failure.
long ReceiveSome(int fd, char* data, size_t size, int& err);

// The pending error of a socket (SO_ERROR) as an errno value; EIO when it has none.
int PendingError(int fd);

void CloseSocket(int fd);

// Starts a TCP connection to `addr` without waiting for it and closes the socket at
// once: enough to wake a listener that polls for connections.
void KnockAndClose(const sockaddr_storage& addr, socklen_t length);

// The address that listens on every local address of `family` (AF_INET6: dual stack
// wildcard; otherwise IPv4's) at `port`; returns its length.
socklen_t WildcardAddress(int family, uint16_t port, sockaddr_storage& addr);
// The port of an IPv6 or IPv4 address; 0 for any other family.
uint16_t PortOf(const sockaddr_storage& addr);

#ifdef _WIN32
// The errno value closest to a Winsock error code (WSAGetLastError); EIO for codes
// without one.
int ErrnoFromSocketError(int code);
#endif

}  // namespace platform::sockets
