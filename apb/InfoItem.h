// The passage record with its send bookkeeping, and the key text helpers shared by
// the passage register and the client registry.
#pragma once

#include <cstdint>
#include <string>

namespace apb {

// One passage record. Key, Stamp and Mark travel on the wire and in the state file;
// SendId and SendTick are the send bookkeeping of a send queue (0 = not outstanding).
struct TAPBInfoItem {
  int64_t Key = 0;
  int32_t Stamp = 0;   // of two records of one key the larger stamp is the later
  uint8_t Mark = 0;    // compared only for equality
  uint16_t SendId = 0;
  uint32_t SendTick = 0;
};

// Decimal text of a 64-bit key (leading "-" when negative, no leading zeros).
std::string KeyToText(int64_t key);

// An unsigned number whose order is the byte order of KeyToText(key): negative keys
// first ("-" sorts before every digit), "10" before "9", a prefix before its
// extensions. Lets the registers keep key-text order without storing any text.
using KeyOrder = unsigned __int128;
KeyOrder KeyTextOrder(int64_t key);

// The resend window of a send queue, in milliseconds.
constexpr uint32_t kResendWindowMs = 5000;

// True while a record needs no resend: not outstanding (SendId 0), or sent less
// than 5000 ms before `now` (elapsed time by the tick-wrap rule of TickDiff).
bool IsFresh(const TAPBInfoItem& item, uint32_t now);

}  // namespace apb
