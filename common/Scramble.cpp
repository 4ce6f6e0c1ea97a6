// Scrambling of the connection settings file's credentials and the connection string.
#include "common/Scramble.h"

#include <cstdio>

#include "common/Text.h"

namespace common {
namespace {

std::string Replace(std::string_view s, char from, char to) {
  std::string out(s);
  for (char& c : out) {
    if (c == from) c = to;
  }
  return out;
}

}  // namespace

std::string DecodeText(std::string_view stored) {
  // Integer division drops one or two trailing characters, so input shorter than three gives an
  // empty result.
  const size_t n = stored.size() / 3;
  std::string c(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    unsigned value = 0;
    for (size_t j = 0; j < 3; ++j) {
      const char ch = stored[3 * i + j];
      if (ch >= '0' && ch <= '9') value = value * 10 + static_cast<unsigned>(ch - '0');
    }
    // Three digits can reach 999, so the value wraps: "300" becomes 44.
    c[i] = static_cast<char>(value % 256);
  }
  std::string p(c);
  // Undoes each byte with the stored byte before it, read from c and not from the decoded p; the
  // first has no predecessor and stays as it is. "065078" gives 65, then (78 - 75) ^ 65 = 66:
  // "AB".
  for (size_t i = n; i-- > 1;) {
    const auto ci = static_cast<uint8_t>(c[i]);
    const auto prev = static_cast<uint8_t>(c[i - 1]);
    p[i] = static_cast<char>(static_cast<uint8_t>(ci - kScrambleKey) ^ prev);
  }
  return p;
}

std::string EncodeText(std::string_view plain) {
  std::string out;
  out.reserve(plain.size() * 3);
  uint8_t prev = 0;
  for (size_t i = 0; i < plain.size(); ++i) {
    const auto p = static_cast<uint8_t>(plain[i]);
    // Chains on the previous output byte, which DecodeText also has, not on the plain one; the
    // cast wraps the sum to 0-255, so three digits suffice.
    const uint8_t c = i == 0 ? p : static_cast<uint8_t>((p ^ prev) + kScrambleKey);
    char triplet[4];
    std::snprintf(triplet, sizeof triplet, "%03u", static_cast<unsigned>(c));
    out.append(triplet, 3);
    prev = c;
  }
  return out;
}

int ProtocolKind(std::string_view protocol) {
  if (common::EqualsIgnoreCaseAscii(protocol, "NETBEUI")) return kProtocolNetbeui;
  if (common::EqualsIgnoreCaseAscii(protocol, "IPX")) return kProtocolIpx;
  return kProtocolTcp;
}

std::string ConnectionString(std::string_view location, std::string_view path, int kind) {
  // Tested before kind, so the path's slashes stay as written. TdmMaster::Connect passes "LOCAL"
  // on only when the computer name lookup fails.
  if (common::EqualsIgnoreCaseAscii(location, "LOCAL")) return std::string(path);
  switch (kind) {
    case kProtocolNetbeui:
      return "\\\\" + std::string(location) + "\\" + Replace(path, '/', '\\');
    case kProtocolIpx:
      return std::string(location) + "@" + Replace(path, '/', '\\');
    default:
      return std::string(location) + ":" + Replace(path, '\\', '/');
  }
}

}  // namespace common
