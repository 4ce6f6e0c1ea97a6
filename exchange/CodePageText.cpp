// Letter case in Windows-1251.
#include "exchange/CodePageText.h"

#include <algorithm>

namespace exchange {

char UpperChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 'a' && u <= 'z') return static_cast<char>(u - 32);
  if (u >= 0xE0) return static_cast<char>(u - 32);  // Cyrillic а..я
  switch (u) {
    case 0xB8:
      return static_cast<char>(0xA8);  // ё
    case 0x90:
      return static_cast<char>(0x80);  // ђ
    case 0x83:
      return static_cast<char>(0x81);  // ѓ
    case 0x9A:
      return static_cast<char>(0x8A);  // љ
    case 0x9C:
      return static_cast<char>(0x8C);  // њ
    case 0x9D:
      return static_cast<char>(0x8D);  // ќ
    case 0x9E:
      return static_cast<char>(0x8E);  // ћ
    case 0x9F:
      return static_cast<char>(0x8F);  // џ
    case 0xA2:
      return static_cast<char>(0xA1);  // ў
    case 0xBC:
      return static_cast<char>(0xA3);  // ј
    case 0xB4:
      return static_cast<char>(0xA5);  // ґ
    case 0xBA:
      return static_cast<char>(0xAA);  // є
    case 0xBF:
      return static_cast<char>(0xAF);  // ї
    case 0xB3:
      return static_cast<char>(0xB2);  // і
    case 0xBE:
      return static_cast<char>(0xBD);  // ѕ
    default:
      return c;
  }
}

int CompareText(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Unsigned, so bytes from 0x80 up sort after ASCII even where char is signed.
    const auto x = static_cast<unsigned char>(UpperChar(a[i]));
    const auto y = static_cast<unsigned char>(UpperChar(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  // When the common part is equal the shorter text sorts first: "ab" against "ABC" gives -1.
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

}  // namespace exchange
