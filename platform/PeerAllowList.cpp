// Parsing and matching of the client address allow-list.
#include "platform/PeerAllowList.h"

#include <cstring>

#include "platform/SocketApi.h"

namespace platform {
namespace {

// Turns the allow-list text into networks and tests peers against them. Addresses take one 16-byte
// form before any comparison, IPv4 ones through MappedIPv4, so SameNetwork needs no case for the
// family. Parse builds its entries in a local vector, clears their host bits and hands them over
// only when the whole text is good; Allows then compares a peer, in the form PeerAddressOf
// produces, with one entry after another until one matches.
constexpr int kMappedPrefixBits = 96;  // ::ffff:0:0/96 holds the IPv4 addresses

PeerAddress MappedIPv4(const in_addr& v4) {
  PeerAddress a{};
  a[10] = 0xFF;
  a[11] = 0xFF;
  std::memcpy(a.data() + 12, &v4, 4);
  return a;
}

bool IsMappedIPv4(const PeerAddress& a) {
  for (int i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xFF && a[11] == 0xFF;
}

// Compares the first `bits` bits: whole bytes with memcmp, then the rest under a mask. For 108
// bits, 13 bytes must be equal and the top 4 bits of byte 13 are compared with mask 0xF0.
bool SameNetwork(const PeerAddress& a, const PeerAddress& b, int bits) {
  const int bytes = bits / 8;
  if (std::memcmp(a.data(), b.data(), static_cast<size_t>(bytes)) != 0) return false;
  const int rest = bits % 8;
  // Needed for more than speed: with 128 bits, bytes is 16 and a[16] would lie outside the array.
  // With 0 bits nothing is compared and every address matches.
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a[bytes] & mask) == (b[bytes] & mask);
}

void ClearHostBits(PeerAddress& a, int bits) {
  for (int i = 0; i < 16; ++i) {
    // Number of prefix bits from byte i onwards: 8 or more leaves the byte whole, 0 or less zeroes
    // it. For 108 bits, byte 13 has keep 4 and is masked with 0xF0, while bytes 14 and 15 become
    // 0.
    const int keep = bits - 8 * i;
    if (keep >= 8) continue;
    a[i] = keep <= 0 ? 0 : static_cast<uint8_t>(a[i] & (0xFF << (8 - keep)));
  }
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Shown in error messages: printable and short, whatever the setting holds.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size() && i < 64; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  }
  if (s.size() > 64) out += "...";
  return out + "\"";
}

// A prefix length: 1 to 3 decimal digits, at most `max`.
bool ParsePrefix(std::string_view s, int max, int& bits) {
  // Three digits keep v at 999 or less, so the sum cannot overflow.
  if (s.empty() || s.size() > 3) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > max) return false;
  bits = v;
  return true;
}

}  // namespace

bool PeerAddressOf(const sockaddr* addr, size_t length, PeerAddress& out) {
  if (addr == nullptr) return false;
  if (addr->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(addr);
    std::memcpy(out.data(), &v6->sin6_addr, 16);
    return true;
  }
  if (addr->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    out = MappedIPv4(reinterpret_cast<const sockaddr_in*>(addr)->sin_addr);
    return true;
  }
  return false;
}

std::string PeerAddressText(const PeerAddress& address) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (IsMappedIPv4(address)) {
    in_addr v4{};
    std::memcpy(&v4, address.data() + 12, 4);
    if (::inet_ntop(AF_INET, &v4, buf, sizeof buf) != nullptr) return buf;
  } else {
    in6_addr v6{};
    std::memcpy(&v6, address.data(), 16);
    if (::inet_ntop(AF_INET6, &v6, buf, sizeof buf) != nullptr) return buf;
  }
  return "?";
}

bool PeerAllowList::Parse(std::string_view text, PeerAllowList& out, std::string& error) {
  std::vector<Entry> entries;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string_view raw =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const std::string_view item = Trim(raw);
    if (item.empty()) {
      error = Trim(text).empty() ? "names no address" : "has an empty entry";
      return false;
    }
    if (entries.size() == kMaxEntries) {
      error = "has more than " + std::to_string(kMaxEntries) + " entries";
      return false;
    }
    const size_t slash = item.find('/');
    const std::string host(item.substr(0, slash));
    Entry e{};
    int maxBits = 0;
    in_addr v4{};
    in6_addr v6{};
    const bool plain = host.find_first_not_of("0123456789abcdefABCDEF.:") == std::string::npos;
    if (plain && ::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
      e.network = MappedIPv4(v4);
      maxBits = 32;
    } else if (plain && ::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
      std::memcpy(e.network.data(), &v6, 16);
      maxBits = 128;
    } else {
      error = "entry " + Quoted(item) + " is not an IPv4 or IPv6 address";
      return false;
    }
    int bits = maxBits;
    if (slash != std::string_view::npos && !ParsePrefix(item.substr(slash + 1), maxBits, bits)) {
      error = "entry " + Quoted(item) + " has no prefix length from 0 to " + std::to_string(maxBits);
      return false;
    }
    e.prefixBits = maxBits == 32 ? kMappedPrefixBits + bits : bits;
    ClearHostBits(e.network, e.prefixBits);
    entries.push_back(e);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  out.entries_ = std::move(entries);
  return true;
}

// An empty list allows no address.
bool PeerAllowList::Allows(const PeerAddress& address) const {
  for (const Entry& e : entries_) {
    if (SameNetwork(address, e.network, e.prefixBits)) return true;
  }
  return false;
}

std::string PeerAllowList::Text() const {
  std::string out;
  for (const Entry& e : entries_) {
    if (!out.empty()) out += ',';
    const bool v4 = e.prefixBits >= kMappedPrefixBits && IsMappedIPv4(e.network);
    out += PeerAddressText(e.network) + "/" +
           std::to_string(v4 ? e.prefixBits - kMappedPrefixBits : e.prefixBits);
  }
  return out;
}

}  // namespace platform
