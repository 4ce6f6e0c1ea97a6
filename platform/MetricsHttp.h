// A small HTTP endpoint that serves one text document at "/metrics" (the Prometheus
// text exposition) on an address of the operator's choice. The HTTP protocol itself is
// civetweb's; this wrapper only fixes its options and answers the requests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

struct mg_context;
struct mg_connection;

namespace platform {

// Where the endpoint listens: an IPv4 literal, an IPv6 literal (written "[addr]:port"
// in the setting), or "localhost" (127.0.0.1); a port from 1 to 65535.
struct HttpListenAddress {
  std::string host;  // the literal, without brackets
  bool ipv6 = false;
  uint16_t port = 0;
  // "host:port", IPv6 literals in brackets: also the form civetweb expects.
  std::string Text() const;
};

// Parses "host:port" as described above (blanks around it allowed). False, with
// what is wrong in `error` (the value itself is not repeated), for anything else.
// Thread rule: any thread.
bool ParseHttpListenAddress(std::string_view text, HttpListenAddress& out, std::string& error);

// Serves GET and HEAD of "/metrics" with the text the render function returns
// (content type "text/plain; version=0.0.4"), 405 for other methods on it and 404
// for every other path. Nothing is served from the file system. Two civetweb
// threads, requests of at most kMaxRequestBytes, kRequestTimeoutMs per request, no
// keep-alive, at most kConnectionQueue connections waiting for a thread.
// Thread rule: Start and Stop (and destruction) on one thread; `render` is called on
// civetweb's threads, possibly two at once, until Stop returns: it must touch only
// data made safe for that.
class MetricsHttpServer {
 public:
  static constexpr int kThreads = 2;
  static constexpr int kMaxRequestBytes = 8192;
  static constexpr int kRequestTimeoutMs = 5000;
  static constexpr int kConnectionQueue = 16;
  static constexpr const char* kPath = "/metrics";
  static constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

  using Render = std::function<std::string()>;

  MetricsHttpServer() = default;
  ~MetricsHttpServer();  // stops
  MetricsHttpServer(const MetricsHttpServer&) = delete;
  MetricsHttpServer& operator=(const MetricsHttpServer&) = delete;

  // Listens on `address` and serves until Stop. False, with civetweb's reason in
  // `error`, when it cannot (the port is taken, the address is not local). Port 0
  // (never from the setting, which names a port to scrape) lets the system pick one.
  bool Start(const HttpListenAddress& address, Render render, std::string& error);
  // Stops listening and waits for the requests being served; nothing is rendered
  // after it returns. Does nothing when not running.
  void Stop();
  bool Running() const { return context_ != nullptr; }
  // The port it listens on (the one the system picked for port 0); 0 when not running.
  uint16_t BoundPort() const { return Running() ? address_.port : 0; }
  // Whether the HTTP library of this build listens on IPv6 addresses at all.
  static bool SupportsIpv6();

 private:
  static int HandleRequest(mg_connection* connection, void* self);

  mg_context* context_ = nullptr;
  HttpListenAddress address_;
  Render render_;
};

}  // namespace platform
