// The address setting of the metrics endpoint, parsed the same way on every system.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/MetricsHttp.h"
#include "platform/SocketApi.h"

namespace platform {
namespace {

constexpr bool IsBlankChar(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Narrows the view without copying, so the result is valid only as long as the caller's text.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlankChar(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlankChar(s.back())) s.remove_suffix(1);
  return s;
}

bool ParsePort(std::string_view text, uint16_t& port) {
  // Five digits give at most 99999, so the sum below cannot overflow; leading zeros pass, as in
  // "00080" for 80.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

std::string HttpListenAddress::Text() const {
  // The brackets keep the colons of an IPv6 host apart from the one before the port, so the parser
  // below can read the text back.
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool ParseHttpListenAddress(std::string_view text, HttpListenAddress& out, std::string& error) {
  text = TrimBlanks(text);
  // Filled in here and moved to `out` only at the end, so a refused text leaves `out` as it was.
  HttpListenAddress parsed;
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    // The length test comes before the index: in "[::1]" the bracket is at 4 and the size is 5, so
    // there is no character to look at.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      error = "is not [IPv6 address]:port";
      return false;
    }
    // In "[::1]:9100" the bracket is at 4: the host is the 3 characters from 1, the port starts at
    // 6.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    parsed.ipv6 = true;
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      error = "has no port (host:port)";
      return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (!ParsePort(port, parsed.port)) {
    error = "does not end in a port from 1 to 65535";
    return false;
  }
  if (host.size() > 64) {
    error = "names no IPv4 or IPv6 address or localhost";
    return false;
  }
  // inet_pton needs a terminated string, which a view into the middle of the text is not.
  const std::string hostText(host);
  unsigned char scratch[16];
  if (parsed.ipv6) {
    if (::inet_pton(AF_INET6, hostText.c_str(), scratch) != 1) {
      error = "names no IPv6 address between the brackets";
      return false;
    }
    parsed.host = hostText;
  } else if (hostText == "localhost") {
    // Stored as a number because WakeListener passes the host to inet_pton, which resolves no
    // names.
    parsed.host = "127.0.0.1";
  } else if (::inet_pton(AF_INET, hostText.c_str(), scratch) == 1) {
    parsed.host = hostText;
  } else {
    error = "names no IPv4 address or localhost (an IPv6 address goes in brackets)";
    return false;
  }
  out = std::move(parsed);
  return true;
}

}  // namespace platform
