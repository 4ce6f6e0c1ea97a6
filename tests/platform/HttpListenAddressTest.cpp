// The metrics endpoint's address setting, parsed alike on every system.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/MetricsHttp.h"

namespace {

using platform::HttpListenAddress;
using platform::ParseHttpListenAddress;

struct GoodAddress {
  const char* text;
  const char* host;
  bool ipv6;
  uint16_t port;
  const char* shown;  // Text(): what civetweb is given
};

TEST(HttpListenAddressTest, GoodValues) {
  const GoodAddress cases[] = {
      {"127.0.0.1:9100", "127.0.0.1", false, 9100, "127.0.0.1:9100"},
      {" localhost:1 ", "127.0.0.1", false, 1, "127.0.0.1:1"},
      {"0.0.0.0:65535", "0.0.0.0", false, 65535, "0.0.0.0:65535"},
      {"10.1.2.3:09100", "10.1.2.3", false, 9100, "10.1.2.3:9100"},
      {"[::1]:9100", "::1", true, 9100, "[::1]:9100"},
      {"[fe80::1:2]:80", "fe80::1:2", true, 80, "[fe80::1:2]:80"},
      {"[::]:8080", "::", true, 8080, "[::]:8080"},
  };
  for (const GoodAddress& c : cases) {
    HttpListenAddress a;
    std::string error;
    ASSERT_TRUE(ParseHttpListenAddress(c.text, a, error)) << c.text << ": " << error;
    EXPECT_EQ(a.host, c.host) << c.text;
    EXPECT_EQ(a.ipv6, c.ipv6) << c.text;
    EXPECT_EQ(a.port, c.port) << c.text;
    EXPECT_EQ(a.Text(), c.shown) << c.text;
  }
}

TEST(HttpListenAddressTest, BadValuesLeaveTheAddressAsItWas) {
  const char* cases[] = {
      "",                                // nothing
      "   ",                             // blanks only
      "9100",                            // no host
      ":9100",                           // empty host
      "127.0.0.1",                       // no port
      "127.0.0.1:",                      // empty port
      "127.0.0.1:0",                     // port 0: nothing could scrape it
      "127.0.0.1:65536",                 // beyond 16 bits
      "127.0.0.1:99999999999999999999",  // beyond 64 bits
      "127.0.0.1:+80",                   // sign
      "127.0.0.1:-1",
      "127.0.0.1:8 0",  // blank inside
      "127.0.0.1:80x",
      "256.0.0.1:80",    // not an address
      "127.1:80",        // shorthand inet_aton would take
      "example.org:80",  // no name lookups
      "LOCALHOST:80",    // only the one spelling
      "::1:9100",        // IPv6 without brackets
      "[::1]9100",       // no colon after the bracket
      "[::1]:",          // no port
      "[::1:9100",       // unclosed
      "[127.0.0.1]:80",  // IPv4 in brackets
      "[]:80",
      "127.0.0.1:80,127.0.0.1:81",  // civetweb would take a list: one address only
      "127.0.0.1:80s",              // civetweb's TLS suffix
  };
  for (const char* text : cases) {
    HttpListenAddress a{"kept", true, 7};
    std::string error;
    EXPECT_FALSE(ParseHttpListenAddress(text, a, error)) << text;
    EXPECT_FALSE(error.empty()) << text;
    EXPECT_EQ(a.host, "kept") << text;
    EXPECT_EQ(a.port, 7) << text;
  }
  // A long value is refused without being copied whole anywhere.
  HttpListenAddress a;
  std::string error;
  EXPECT_FALSE(ParseHttpListenAddress(std::string(100000, '1') + ":80", a, error));
}

}  // namespace
