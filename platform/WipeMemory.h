// Overwriting memory that held a secret (a password, a parameter buffer holding one).
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Sets `size` bytes at `data` to zero in a way the optimiser keeps even when the
// memory is not read again (explicit_bzero here, SecureZeroMemory on Windows).
// Thread rule: any thread.
void WipeMemory(void* data, size_t size);

// Wipes the text's bytes, then empties it.
inline void WipeString(std::string& text) {
  if (!text.empty()) WipeMemory(text.data(), text.size());
  text.clear();
}

}  // namespace platform
