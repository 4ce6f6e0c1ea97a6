// A client's TCP connection to the server, for the command-line client: resolve and
// connect, send whole texts, wait for what arrives. Sockets of the system behind it
// (BSD sockets on Linux, Winsock 2 on Windows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

// Thread rule: one thread at a time.
class TcpClient {
 public:
  TcpClient() = default;
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  // Resolves `host` and `port` and connects to the first address that answers, from
  // the numeric address `bind` when it is not empty. The attempts together take at
  // most `timeoutMs` (negative: as long as the system tries each address, about two
  // minutes on Linux); `stopped`, when given, is asked at least every 200 ms and ends
  // the attempt when it returns true. False with the reason. (The name lookup before
  // is the system's and is not bounded here.)
  bool Connect(const std::string& host, const std::string& port, const std::string& bind, int timeoutMs,
               const std::function<bool()>& stopped, std::string& error);
  // How the last Connect ended: for a caller that acts on a silent peer otherwise than
  // on a refusal or a name that does not resolve (Failed).
  enum class ConnectEnd { Connected, Failed, NoAnswer, Stopped };
  ConnectEnd LastConnectEnd() const { return lastEnd_; }
  // Sends the whole text; false when the connection failed.
  bool SendAll(std::string_view text);
  // Waits at most `waitMs` for bytes and reads what is there into `buf`: the number
  // read, 0 when the server closed the connection, kNothing when nothing came in
  // time (or a signal interrupted the wait), kFailed with the reason.
  static constexpr long kNothing = -2;
  static constexpr long kFailed = -1;
  long Receive(char* buf, size_t size, int waitMs, std::string& error);

 private:
  void Close();
  // Poll slice of a connect: how soon `stopped` is asked again.
  static constexpr int kConnectSliceMs = 200;
  intptr_t handle_ = -1;
  ConnectEnd lastEnd_ = ConnectEnd::Failed;
};

}  // namespace platform
