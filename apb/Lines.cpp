// Joining and splitting protocol text lines.
#include "apb/Lines.h"

namespace apb {

// Joins lines with CR LF and splits text back into lines; the round trip is exact only if no line
// holds a CR, LF or NUL.
std::string JoinLines(const LineList& lines) {
  size_t size = 0;
  for (const std::string& l : lines) size += l.size() + 2;
  std::string text;
  text.reserve(size);
  for (const std::string& l : lines) {
    text += l;
    text += "\r\n";
  }
  return text;
}

void SplitLines(std::string_view text, LineList& out) {
  out.clear();
  const size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  size_t p = 0;
  while (p < text.size()) {
    size_t end = text.find_first_of("\r\n", p);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(p, end - p));
    p = end;
    // Skips at most one CR, then one LF, so "a\n\nb" gives "a", "" and "b".
    if (p < text.size() && text[p] == '\r') ++p;
    if (p < text.size() && text[p] == '\n') ++p;
  }
}

}  // namespace apb
