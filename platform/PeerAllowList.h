// The addresses a client connection may come from: a list of IPv4 and IPv6
// addresses and CIDR ranges, parsed from one comma-separated text (the setting
// APB_ALLOWED_CLIENTS). IPv4 entries and IPv4 peers are compared as IPv4-mapped IPv6
// addresses, so a peer of the dual-stack listener matches its IPv4 entry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct sockaddr;

namespace platform {

// A peer address in IPv6 form (IPv4 as ::ffff:a.b.c.d).
using PeerAddress = std::array<uint8_t, 16>;

// The peer address of a socket address; false for a family other than IPv4 or IPv6.
bool PeerAddressOf(const sockaddr* addr, size_t length, PeerAddress& out);
// "a.b.c.d" for a mapped IPv4 address, the usual IPv6 text otherwise.
std::string PeerAddressText(const PeerAddress& address);

// Thread rule: immutable once parsed; Allows() may be called from any thread.
class PeerAllowList {
 public:
  // More entries than this make the text malformed (an environment variable is no
  // place for a firewall).
  static constexpr size_t kMaxEntries = 1024;

  // Parses "entry[,entry...]". An entry is an IPv4 or IPv6 address, optionally
  // followed by "/" and a prefix length (0-32 for IPv4, 0-128 for IPv6); blanks
  // around an entry are allowed, an empty entry is not. Host bits below the prefix
  // are ignored ("10.1.2.3/8" is 10.0.0.0/8). False, with the reason in `error`,
  // when the text is malformed or names no entry; `out` is then left unchanged.
  static bool Parse(std::string_view text, PeerAllowList& out, std::string& error);

  bool Allows(const PeerAddress& address) const;
  size_t Size() const { return entries_.size(); }
  // The entries in canonical form, comma-separated ("10.0.0.0/8,::1/128").
  std::string Text() const;

 private:
  struct Entry {
    PeerAddress network;  // host bits cleared
    int prefixBits;       // over the 128 bits of the IPv6 form
  };
  std::vector<Entry> entries_;
};

}  // namespace platform
