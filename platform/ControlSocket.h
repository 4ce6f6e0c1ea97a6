// The local control channel of the server, served without blocking by the thread that
// owns it: on Linux a Unix-domain stream socket that only the server's own user may
// use; on Windows a named pipe for the server's own account (and the system's and
// elevated administrators'), local clients only. A control connection carries one
// request line and gets one reply, then is closed. Also the client side (apb-admin)
// and the rule that both use to find its path (on Windows: the pipe's name).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Overrides the path (Linux: an absolute path that fits a socket address; Windows: a
// pipe name \\.\pipe\NAME).
inline constexpr const char* kControlSocketVariable = "APB_CONTROL_SOCKET";
// The folder systemd makes for the service (RuntimeDirectory=) names itself here.
inline constexpr const char* kRuntimeDirectoryVariable = "RUNTIME_DIRECTORY";
// The socket's file name in that folder or in the state folder.
inline constexpr const char* kControlSocketName = "apb-server.sock";
// RuntimeDirectory= of the installed unit, i.e. the folder /run/apb-server.
inline constexpr const char* kInstalledRuntimeDirectory = "apb-server";

// The path of the control socket: APB_CONTROL_SOCKET when set; else
// $RUNTIME_DIRECTORY/apb-server.sock when that is set (the first folder when systemd
// lists several); else apb-server.sock in `stateFolder`. False, with the reason in
// `error`, when the chosen path is not absolute or does not fit a socket address.
// Windows: APB_CONTROL_SOCKET when set; else \\.\pipe\apb-server-HASH, HASH being
// 16 hex digits computed from the full path of `stateFolder` (case and the kind of
// slash do not count), so that servers with different state folders do not collide.
// `origin` says where the path came from, for messages. Thread rule: any.
bool ControlSocketPath(const std::string& stateFolder, std::string& path, std::string& origin,
                       std::string& error);
// True when `path` is absolute and fits sun_path (with its terminating NUL); Windows:
// when it is \\.\pipe\ and a name of at most 256 characters in all, without a
// further backslash.
bool ValidControlSocketPath(const std::string& path, std::string& error);
// The control socket of the installed service, when something is there: on Linux
// /run/apb-server/apb-server.sock (RuntimeDirectory= of the unit). Always false on
// Windows, where the installed service's pipe follows the state folder's rule.
bool InstalledControlSocket(std::string& path);

// What a control connection's buffered bytes hold so far.
enum class ControlRequestState {
  NeedMore,  // no line end yet, and still within the bound
  Complete,  // `line` holds the request (without its line end)
  Bad,       // longer than the bound, or a byte that has no place in a request
};
// Pure: looks for one request line (ended by LF, optionally CR LF) of at most
// maxBytes bytes before its line end, of printable ASCII only.
ControlRequestState ParseControlRequest(std::string_view buffered, size_t maxBytes, std::string& line);

// The listening side. Thread rule: one thread (the server's worker); nothing blocks.
class ControlSocket {
 public:
  static constexpr size_t kMaxRequestBytes = 256;
  static constexpr size_t kMaxConnections = 8;
  // A reply longer than this is replaced by an error line.
  static constexpr size_t kMaxReplyBytes = size_t{16} << 20;
  // A peer must finish its request line within this...
  static constexpr uint32_t kDefaultRequestTimeoutMs = 5000;
  // ...and take each part of the reply within this (without any progress, closed).
  static constexpr uint32_t kDefaultReplyTimeoutMs = 10000;
  // Refusals of foreign peers and of connections over the cap are logged at most this
  // often (with a count of those not logged).
  static constexpr uint32_t kRefusalLogIntervalMs = 60000;
  static constexpr int kAcceptsPerServe = 32;

  // The request line without its line end; returns the whole reply. Runs inside Serve.
  using Handler = std::function<std::string(const std::string& request)>;

  ControlSocket() = default;
  ~ControlSocket();  // Close()
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  // Listens at `path`: the file is made owner-only (0600) before anyone can connect;
  // the folder must exist and is left as it is. A socket file left by a server that no
  // longer runs is replaced; anything else at the path (a live server's socket, a
  // file, a folder, a link) is left alone and the open fails, with the reason in `error`.
  // Windows: creates the pipe with its access list set from the start; a name that
  // another server or program holds is left to it and the open fails.
  bool Open(const std::string& path, std::string& error);
  // Closes the listener and every control connection, and removes the socket file
  // if it is still the one Open made.
  void Close();
  bool IsOpen() const { return listenFd_ >= 0; }
  const std::string& Path() const { return path_; }
  // A descriptor that is readable while a control event waits (an epoll of its own;
  // Windows: a loopback UDP socket that a wait of the system's thread pool sends one
  // byte to whenever a pipe operation completes), for the owner's event loop; -1 when
  // closed.
  int EventDescriptor() const { return epollFd_; }

  // Does what is ready now, without waiting: accepts (refusing peers of another user
  // and connections over kMaxConnections), reads requests, runs `handler` for each
  // complete one, writes replies, and closes connections that are done, malformed or
  // past their time limit. Call it when EventDescriptor() is readable and now and then
  // besides (the time limits are checked here).
  void Serve(const Handler& handler);

  size_t ConnectionCount() const { return connections_.size(); }
  void SetTimeouts(uint32_t requestMs, uint32_t replyMs) {
    requestTimeoutMs_ = requestMs;
    replyTimeoutMs_ = replyMs;
  }
  // Connections refused since Open (another user; over the cap).
  uint64_t RefusedForeign() const { return refusedForeign_; }
  uint64_t RefusedOverCap() const { return refusedOverCap_; }

 private:
  struct Connection {
    int fd = -1;
    std::string in;
    std::string out;
    size_t outHead = 0;
    bool replying = false;
    uint32_t deadlineFrom = 0;  // tick of the last progress
    bool done = false;          // to close at the end of Serve
  };
  void AcceptAll();
  void Refuse(int fd, bool foreign, const std::string& why);
  // Counts a refusal and logs `why`, at most once per kRefusalLogIntervalMs with the
  // number left unlogged since (ControlRequest.cpp).
  void NoteRefusal(bool foreign, const std::string& why);
  // Marks done (and logs) every connection past its request or reply time limit
  // (ControlRequest.cpp).
  void MarkOverdue();
  void ReadRequest(Connection& c, const Handler& handler);
  // What both systems do with a connection's buffered bytes: nothing yet (NeedMore);
  // a malformed request (logged) or one the handler does not know ends it (c.done);
  // else the handler's reply, bounded by kMaxReplyBytes, becomes c.out and the
  // connection starts replying (Replying). ControlRequest.cpp.
  enum class RequestStep { NeedMore, Done, Replying };
  static RequestStep TakeRequest(Connection& c, const Handler& handler);
  void WriteReply(Connection& c);
  void CloseConnection(Connection& c);

  std::string path_;
  dev_t dev_ = 0;  // of the socket file Open made
  ino_t ino_ = 0;
  int listenFd_ = -1;
  int epollFd_ = -1;
  std::vector<Connection*> connections_;  // owned
  uint32_t requestTimeoutMs_ = kDefaultRequestTimeoutMs;
  uint32_t replyTimeoutMs_ = kDefaultReplyTimeoutMs;
  uint64_t refusedForeign_ = 0;
  uint64_t refusedOverCap_ = 0;
  uint64_t refusalsUnlogged_ = 0;
  bool refusalLogged_ = false;
  uint32_t refusalLoggedAt_ = 0;
  // Windows: the pipe instances and the wake socket (ControlSocketWin.cpp); owned,
  // freed by Close(). Unused on Linux.
  struct Pipes;
  Pipes* pipes_ = nullptr;
};

// The client side: connects to the socket at `path`, sends `request` and a line end,
// and reads the reply until the server closes the connection. False, with a reason
// fit for an operator in `error`, when no server answers (no socket, refused, closed
// without a reply) or timeoutMs passes; replies longer than
// ControlSocket::kMaxReplyBytes are cut. Thread rule: any.
bool ControlRequest(const std::string& path, std::string_view request, int timeoutMs, std::string& reply,
                    std::string& error);
// How ControlRequest ends, in the same words on both systems: true when a reply came;
// false with the reason in `error` when none came within timeoutMs (`inTime` false) or
// the server closed without one (`turnedAway` says whom it turns away).
bool ControlReplyReceived(bool inTime, const std::string& reply, const std::string& path, int timeoutMs,
                          const char* turnedAway, std::string& error);

}  // namespace platform
