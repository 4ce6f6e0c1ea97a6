// The probe of the database server's port, and where the client library connects.
#include "database/ServerProbe.h"

#include <algorithm>

#include "platform/TcpClient.h"

namespace database {
namespace {

constexpr const char* kDefaultPort = "3050";
constexpr const char* kDefaultService = "gds_db";  // the library's name for port 3050

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string ServerAddress::Text() const {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

std::optional<ServerAddress> ServerAddressOf(std::string_view name) {
  // Forms the library reads before "node:path", and whose port is not ours to guess.
  if (const size_t scheme = name.find("://"); scheme != std::string_view::npos && scheme == name.find(':')) {
    return std::nullopt;
  }
  if (name.substr(0, 2) == "\\\\") return std::nullopt;
  // The node ends at the first colon; after a bracketed IPv6 address, at the first one
  // after the bracket. No colon, or nothing before it or after it: a local database.
  size_t colon = std::string_view::npos;
  if (!name.empty() && name.front() == '[') {
    const size_t close = name.find(']');
    if (close == std::string_view::npos || close + 1 == name.size()) return std::nullopt;
    colon = name.find(':', close + 1);
  } else {
    colon = name.find(':');
  }
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == name.size()) return std::nullopt;
  const std::string_view node = name.substr(0, colon);
  if (node.size() == 1) return std::nullopt;
  // The port or service follows the first slash of the node.
  const size_t slash = node.find('/');
  std::string_view host = node.substr(0, slash);
  const std::string_view service =
      slash == std::string_view::npos ? std::string_view() : node.substr(slash + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::nullopt;
  ServerAddress server;
  server.host = std::string(host);
  if (service.empty() || service == kDefaultService) {
    server.port = kDefaultPort;
  } else if (AllDigits(service) && service.size() <= 5 && std::stoi(std::string(service)) >= 1 &&
             std::stoi(std::string(service)) <= 65535) {
    server.port = std::to_string(std::stoi(std::string(service)));
  } else {
    return std::nullopt;
  }
  return server;
}

ProbeOutcome ProbeServer(const ServerAddress& server, const ConnectWait& wait,
                         std::chrono::milliseconds bound, std::string& error) {
  platform::TcpClient client;
  // TcpClient asks this at least every 200 ms while it waits.
  const auto stopped = [&wait] {
    if (wait.waiting) wait.waiting();
    return wait.stopAsked && wait.stopAsked();
  };
  std::string why;
  if (client.Connect(server.host, server.port, "", static_cast<int>(bound.count()), stopped, why))
    return ProbeOutcome::Answered;
  switch (client.LastConnectEnd()) {
    case platform::TcpClient::ConnectEnd::NoAnswer:
      error = "no answer from " + server.Text() + " within " +
              (bound.count() % 1000 == 0 ? std::to_string(bound.count() / 1000) + " s"
                                         : std::to_string(bound.count()) + " ms");
      return ProbeOutcome::NoAnswer;
    case platform::TcpClient::ConnectEnd::Stopped:
      error = "the wait for " + server.Text() + " was given up: the service is stopping";
      return ProbeOutcome::Stopped;
    case platform::TcpClient::ConnectEnd::Connected:
    case platform::TcpClient::ConnectEnd::Failed:
      break;
  }
  error = why;
  return ProbeOutcome::Failed;
}

}  // namespace database
