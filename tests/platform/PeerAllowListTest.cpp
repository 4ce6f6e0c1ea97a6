/*
 * Tests the list of addresses and ranges that peers are checked against. Parse turns
 * comma-separated text into a list, Text() writes it back in canonical form, and Allows() compares
 * a peer with it. Peers are built by the Peer() helper, which fills a socket address and sends it
 * through PeerAddressOf, so matching is tested together with that conversion. The tests share no
 * state: each case starts from its own list, and most are rows of a table.
 */
#include "platform/PeerAllowList.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <string>
#include <vector>

namespace {

using platform::PeerAddress;
using platform::PeerAllowList;

// The peer address of a socket address built from text, as accept() would give it.
PeerAddress Peer(const std::string& text) {
  PeerAddress out{};
  // sockaddr_storage is large enough and aligned for either family, so one buffer serves both
  // branches. Zeroing it leaves the port and the IPv6 scope id at 0.
  sockaddr_storage ss{};
  socklen_t length = 0;
  if (text.find(':') == std::string::npos) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(ss);
    v4.sin_family = AF_INET;
    // EXPECT is used because the ASSERT macros return without a value, which a function returning
    // PeerAddress cannot do.
    EXPECT_EQ(::inet_pton(AF_INET, text.c_str(), &v4.sin_addr), 1) << text;
    length = sizeof v4;
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(ss);
    v6.sin6_family = AF_INET6;
    EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr), 1) << text;
    length = sizeof v6;
  }
  EXPECT_TRUE(platform::PeerAddressOf(reinterpret_cast<sockaddr*>(&ss), length, out)) << text;
  return out;
}

TEST(PeerAllowListTest, ParsesAddressesAndRangesIntoCanonicalForm) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  // The prefix tells how many leading bits survive: 2001:db8::1/127 loses only its last bit and
  // becomes 2001:db8::, while fe80::1/10 keeps just the first ten. An address without a prefix
  // gets the full length of its family, 32 or 128.
  const std::vector<Case> cases = {
      {"127.0.0.2", "127.0.0.2/32"},
      {" 10.1.2.3/8 ,\t192.168.0.0/16", "10.0.0.0/8,192.168.0.0/16"},  // blanks; host bits dropped
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"::1", "::1/128"},
      {"2001:db8::/32,fe80::1/10", "2001:db8::/32,fe80::/10"},
      {"::/0", "::/0"},
      {"::ffff:10.0.0.7", "10.0.0.7/32"},  // a mapped IPv6 entry is the IPv4 address
      {"10.0.0.1/32", "10.0.0.1/32"},
      {"2001:db8::1/127", "2001:db8::/127"},
  };
  for (const auto& c : cases) {
    PeerAllowList list;
    std::string error;
    ASSERT_TRUE(PeerAllowList::Parse(c.text, list, error)) << c.text << ": " << error;
    EXPECT_EQ(list.Text(), c.canonical) << c.text;
  }
}

TEST(PeerAllowListTest, MalformedTextIsRefusedWithAReasonAndChangesNothing) {
  struct Case {
    std::string text;
    const char* reason;  // part of the error
  };
  const std::vector<Case> cases = {
      {"", "names no address"},
      {"   ", "names no address"},
      {"127.0.0.1,", "empty entry"},
      {",127.0.0.1", "empty entry"},
      {"127.0.0.1,,::1", "empty entry"},
      {"localhost", "not an IPv4 or IPv6 address"},
      {"127.0.0.256", "not an IPv4 or IPv6 address"},
      {"127.1", "not an IPv4 or IPv6 address"},         // no shorthand forms
      {"010.0.0.1", "not an IPv4 or IPv6 address"},     // no octal-looking parts
      {"fe80::1%eth0", "not an IPv4 or IPv6 address"},  // no zone ids
      {"10.0.0.0/33", "prefix length from 0 to 32"},
      {"::/129", "prefix length from 0 to 128"},
      {"10.0.0.0/", "prefix length"},
      {"10.0.0.0/+8", "prefix length"},
      {"10.0.0.0/-1", "prefix length"},
      {"10.0.0.0/0008", "prefix length"},
      {"10.0.0.0/8/8", "prefix length"},
      {"10.0.0.0 /8", "not an IPv4 or IPv6 address"},
      {"10.0.0.1 10.0.0.2", "not an IPv4 or IPv6 address"},  // blanks do not separate
      {std::string("10.0.0.1\0", 9), "not an IPv4 or IPv6 address"},
  };
  for (const auto& c : cases) {
    PeerAllowList list;
    std::string error;
    // The list first gets a known entry, so the last check of the loop can show that a refused
    // text neither clears nor partly replaces it.
    ASSERT_TRUE(PeerAllowList::Parse("192.0.2.1", list, error));
    EXPECT_FALSE(PeerAllowList::Parse(c.text, list, error)) << "accepted \"" << c.text << "\"";
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.text << ": " << error;
    EXPECT_EQ(list.Text(), "192.0.2.1/32") << c.text;
  }
}

TEST(PeerAllowListTest, TooManyEntriesAreRefused) {
  std::string text;
  for (size_t i = 0; i <= PeerAllowList::kMaxEntries; ++i) {
    if (!text.empty()) text += ',';
    text += "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
  }
  PeerAllowList list;
  std::string error;
  EXPECT_FALSE(PeerAllowList::Parse(text, list, error));
  EXPECT_NE(error.find("more than"), std::string::npos) << error;
  // Cutting from the last comma removes the separator along with the entry; a comma left behind
  // would be refused as an empty entry instead.
  text.erase(text.rfind(','));  // exactly the maximum
  EXPECT_TRUE(PeerAllowList::Parse(text, list, error)) << error;
}

TEST(PeerAllowListTest, PeersMatchByRangeWithIPv4AndMappedIPv4Alike) {
  struct Case {
    const char* list;
    const char* peer;
    bool allowed;
  };
  // The /15 rows turn on the second part: 20 and 21 differ only in bit 16, outside the prefix,
  // while 22 differs in bit 15. For /33 the deciding bit is the top one of the third group, 0 in
  // 7fff and 1 in 8000. "::/0" also takes IPv4 peers, whose mapped form lies within the IPv6
  // space.
  const std::vector<Case> cases = {
      {"127.0.0.2", "127.0.0.2", true},
      {"127.0.0.2", "127.0.0.1", false},
      {"127.0.0.2", "::ffff:127.0.0.2", true},  // dual-stack listener: IPv4 peers arrive mapped
      {"127.0.0.2", "::ffff:127.0.0.1", false},
      {"::ffff:127.0.0.2", "127.0.0.2", true},
      {"127.0.0.2", "::127.0.0.2", false},  // IPv4-compatible form is another address
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.20.0.0/15", "10.21.1.1", true},
      {"10.20.0.0/15", "10.22.0.0", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "::1", false},  // every IPv4 address, no IPv6 one
      {"::/0", "::1", true},
      {"::/0", "127.0.0.1", true},  // every address
      {"::1", "::1", true},
      {"::1", "127.0.0.1", false},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"192.168.1.0/24,::1", "::1", true},
      {"192.168.1.0/24,::1", "192.168.1.77", true},
      {"192.168.1.0/24,::1", "192.168.2.1", false},
  };
  for (const auto& c : cases) {
    PeerAllowList list;
    std::string error;
    ASSERT_TRUE(PeerAllowList::Parse(c.list, list, error)) << c.list << ": " << error;
    EXPECT_EQ(list.Allows(Peer(c.peer)), c.allowed) << c.peer << " against " << c.list;
  }
}

TEST(PeerAllowListTest, AddressTextShowsMappedPeersAsIPv4) {
  EXPECT_EQ(platform::PeerAddressText(Peer("127.0.0.1")), "127.0.0.1");
  EXPECT_EQ(platform::PeerAddressText(Peer("::ffff:10.1.2.3")), "10.1.2.3");
  EXPECT_EQ(platform::PeerAddressText(Peer("2001:db8::5")), "2001:db8::5");
  // A local socket has no IP address, so PeerAddressOf reports false; callers must check the
  // result before using the address.
  sockaddr_storage local{};
  local.ss_family = AF_UNIX;
  PeerAddress out{};
  EXPECT_FALSE(platform::PeerAddressOf(reinterpret_cast<sockaddr*>(&local), sizeof local, out));
}

}  // namespace
