// Byte helpers shared by the frame tests: the local subscriber's name, word patching
// and joining frames into one blob.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace exchange::frametest {

inline constexpr char kOwn[] = "80:0:OWN";

using Bytes = std::vector<uint8_t>;

inline void PutWord(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

}  // namespace exchange::frametest
