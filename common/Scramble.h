// The connection settings file's scrambled values (digit-triplet text), the protocol
// kind and the database connection string built from server, path and protocol.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace common {

// The scrambling constant shared by every program of the installation that writes or
// reads the "L" and "P" values of VTR.ini (see docs/operating.md).
constexpr uint8_t kScrambleKey = 0x4B;

// Protocol kinds of the connection string.
constexpr int kProtocolTcp = 0;
constexpr int kProtocolNetbeui = 1;
constexpr int kProtocolIpx = 2;

// Unscrambles a stored value: one byte per whole triplet of characters (its decimal
// digits, others skipped, modulo 256; no digits = 0); characters after the last whole
// triplet are ignored. Never fails. Pure; thread rule: any (all functions here).
std::string DecodeText(std::string_view stored);

// Scrambles a plain value into digit-triplet text; DecodeText(EncodeText(p)) == p.
std::string EncodeText(std::string_view plain);

// 1 for "NETBEUI", 2 for "IPX" (any letter case), 0 (TCP) for anything else.
int ProtocolKind(std::string_view protocol);

// The database name for a server location, a path and a protocol kind: the path alone
// when the location is "LOCAL" (any case); "\\location\path" for NETBEUI and
// "location@path" for IPX (slashes become backslashes); "location:path" for TCP
// (backslashes become slashes).
std::string ConnectionString(std::string_view location, std::string_view path, int kind);

}  // namespace common
