// One accepted client connection of the TCP server, as the connection handlers and
// the client registry see it. The server socket layer implements it; tests use an
// in-process stand-in.
#pragma once

#include <string_view>

namespace platform {

// Thread rule: worker thread only (the thread that dispatches the socket events).
class ClientConnection {
 public:
  virtual ~ClientConnection() = default;

  // The socket handle: an integer unique among open connections; the client's key.
  virtual int SocketHandle() const = 0;

  // Sends a text. The connection keeps what the socket cannot take yet and sends it,
  // in order, when the socket can take it, so every text leaves whole. Returns the
  // number of bytes accepted (the whole text), or -1 when the connection is closed
  // (nothing is taken). A connection whose unsent output passes a hard limit far
  // above the congestion bound is closed by the socket layer.
  virtual int SendText(std::string_view text) = 0;

  // Raises a write opportunity at once: the server's write handler for this
  // connection runs before Write() returns.
  virtual void Write() = 0;

  // Raises a write opportunity soon rather than at once: a connection driven by an
  // event loop raises it at the end of the loop's current turn, at most once per turn
  // however often it is asked for, so that what piles up in the turn leaves together.
  // Without such a loop it is Write().
  virtual void ScheduleWrite() { Write(); }

  // True while the output buffer is over its bound: the write handler must not
  // produce new batches for this client until it drains.
  virtual bool OutputCongested() const = 0;
};

}  // namespace platform
