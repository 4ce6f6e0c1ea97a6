// Text lines as the protocol sees them: joining a list into one text (every line
// followed by CR LF) and splitting a text into lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace apb {

// A list of text lines in arrival order; duplicates allowed.
using LineList = std::vector<std::string>;

// Every line followed by CR LF, the last one included; "" for an empty list.
std::string JoinLines(const LineList& lines);

// Replaces the content of `out` with the lines of `text`: a line ends at CR LF, at a
// lone CR or at a lone LF; a NUL byte ends the text; a last line without an ending
// is still a line; an empty text gives no line.
void SplitLines(std::string_view text, LineList& out);

}  // namespace apb
