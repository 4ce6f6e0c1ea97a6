// The metrics endpoint over civetweb, on both systems (the Windows build compiles
// civetweb from Debian's source: cmake/CivetwebWindows.cmake).
#include "platform/MetricsHttp.h"

#include <civetweb.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/SocketApi.h"

namespace platform {
namespace {

// civetweb reports why mg_start failed through the log callback on the calling
// thread; the text lands here while a Start runs on this thread.
thread_local std::string* startError = nullptr;

int LogMessage(const mg_connection*, const char* message) {
  if (startError != nullptr && message != nullptr && startError->empty()) *startError = message;
  // Everything else (a client's malformed request, say) is the client's business:
  // it must not fill the log. 1 keeps civetweb from writing it anywhere itself.
  return 1;
}

// Connects to the address (a wildcard one through loopback) and closes at once.
void WakeListener(const HttpListenAddress& address) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(address.port);
    if (::inet_pton(AF_INET6, address.host.c_str(), &a->sin6_addr) != 1) return;
    if (IN6_IS_ADDR_UNSPECIFIED(&a->sin6_addr)) a->sin6_addr = in6addr_loopback;
    length = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(address.port);
    if (::inet_pton(AF_INET, address.host.c_str(), &a->sin_addr) != 1) return;
    if (a->sin_addr.s_addr == htonl(INADDR_ANY)) a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(sockaddr_in);
  }
  sockets::KnockAndClose(storage, length);
}

}  // namespace

MetricsHttpServer::~MetricsHttpServer() { Stop(); }

bool MetricsHttpServer::SupportsIpv6() { return mg_check_feature(MG_FEATURES_IPV6) != 0; }

bool MetricsHttpServer::Start(const HttpListenAddress& address, Render render, std::string& error) {
  Stop();
  static std::once_flag initOnce;
  std::call_once(initOnce, [] { mg_init_library(0); });
  render_ = std::move(render);
  address_ = address;
  const std::string ports = address.Text();
  const std::string threads = std::to_string(kThreads);
  const std::string requestBytes = std::to_string(kMaxRequestBytes);
  const std::string timeout = std::to_string(kRequestTimeoutMs);
  const std::string queue = std::to_string(kConnectionQueue);
  // No document_root: civetweb then serves no file and lists no directory.
  // clang-format off
  const char* options[] = {
      "listening_ports", ports.c_str(),
      "num_threads", threads.c_str(),
      "max_request_size", requestBytes.c_str(),
      "request_timeout_ms", timeout.c_str(),
      "connection_queue", queue.c_str(),
      "listen_backlog", queue.c_str(),
      "enable_keep_alive", "no",
      nullptr};
  // clang-format on
  mg_callbacks callbacks{};
  callbacks.log_message = LogMessage;
  std::string reason;
  startError = &reason;
  context_ = mg_start(&callbacks, this, options);
  startError = nullptr;
  if (context_ == nullptr) {
    render_ = nullptr;
    error = "cannot serve metrics at " + ports + (reason.empty() ? std::string() : ": " + reason);
    return false;
  }
  // The port bound, which differs from the one asked for when that was 0: Stop wakes
  // the listener there.
  mg_server_port bound{};
  if (mg_get_server_ports(context_, 1, &bound) == 1 && bound.port > 0 && bound.port <= 65535) {
    address_.port = static_cast<uint16_t>(bound.port);
  }
  mg_set_request_handler(context_, "/", &MetricsHttpServer::HandleRequest, this);
  return true;
}

// civetweb's listening thread looks at its stop flag only between polls of up to two
// seconds; a connection to the address wakes it at once. So while mg_stop waits for
// the threads, this thread connects now and then.
void MetricsHttpServer::Stop() {
  if (context_ == nullptr) return;
  std::atomic<bool> stopped{false};
  std::thread stopper([this, &stopped] {
    mg_stop(context_);
    stopped = true;
  });
  while (!stopped) {
    WakeListener(address_);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stopper.join();
  context_ = nullptr;
  render_ = nullptr;
}

int MetricsHttpServer::HandleRequest(mg_connection* connection, void* self) {
  const mg_request_info* request = mg_get_request_info(connection);
  const char* uri = request != nullptr && request->local_uri != nullptr ? request->local_uri : "";
  const char* method =
      request != nullptr && request->request_method != nullptr ? request->request_method : "";
  if (std::strcmp(uri, kPath) != 0) {
    mg_send_http_error(connection, 404, "%s", "Not found: metrics are at /metrics\n");
    return 404;
  }
  const bool head = std::strcmp(method, "HEAD") == 0;
  if (!head && std::strcmp(method, "GET") != 0) {
    mg_printf(connection,
              "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\nContent-Type: text/plain\r\n"
              "Content-Length: 0\r\nConnection: close\r\n\r\n");
    return 405;
  }
  std::string body;
  try {
    body = static_cast<MetricsHttpServer*>(self)->render_();
  } catch (const std::exception&) {
    mg_send_http_error(connection, 500, "%s", "metrics unavailable\n");
    return 500;
  }
  // The head made here, not by mg_printf's format: the Windows C runtime's printf
  // knows no %zu.
  const std::string header = std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + kContentType +
                             "\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  mg_write(connection, header.data(), header.size());
  if (!head) mg_write(connection, body.data(), body.size());
  return 200;
}

}  // namespace platform
