// Text order of the keyed string lists.
#include "apb/StringLists.h"

namespace apb {

// Compares bytes as unsigned, folding only A to Z, so bytes above 127 sort after ASCII. If the
// shorter text is a prefix, length decides: "1" against "10" gives -1.
int CompareKeyText(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

}  // namespace apb
