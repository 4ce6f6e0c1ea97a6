// Turns the byte stream of one client connection into whole messages: keeps an
// unterminated line until its ending arrives, collects lines until one that is
// exactly "END", and yields that message's lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "apb/Lines.h"

namespace apb {

// Line endings: CR LF, lone CR, lone LF, also when CR and LF arrive in different
// reads. A line that is exactly "END" when a read ends completes its message at once
// (no valid line begins with "END" and goes on; a controller may send its last line
// without an ending): a CR and/or LF that then starts the next read is that line's
// ending, not an empty line.
// Lines that cannot be valid are marked, never shortened into other text: a NUL byte
// received inside a line stays in it, and a line longer than kMaxLineBytes keeps its
// first kMaxLineBytes bytes followed by a NUL (the rest, up to its ending, is
// discarded). No valid line holds a NUL, and Feed refuses a message with such a line.
// Bounds: a message that reaches kMaxMessageLines lines or kMaxMessageBytes bytes of
// line text without "END" is yielded as it stands (Feed refuses it as too long). So one
// reader holds at most kMaxMessageBytes + kMaxLineBytes + 1 bytes of text whatever
// arrives, and each byte costs a bounded amount of work.
// A line that is exactly "BEGIN" or "ANSWER" always starts a new message: lines
// collected before it (stray bytes after an "END", a message the client abandoned)
// are dropped, so they cannot spoil the next one. A message that never reached its
// "END" is thus never handed on and never answered, and junk made of such fragments
// ("BEGIN", id, "BEGIN", id, ...) costs no more than any other junk line.
// Thread rule: one reader per connection, used by one thread at a time.
class MessageReader {
 public:
  static constexpr size_t kMaxLineBytes = 1024;
  static constexpr size_t kMaxMessageLines = 5004;
  // The largest valid message (5000 record lines of at most 36 bytes) has about
  // 180,000 bytes; only lines padded with blanks could be longer.
  static constexpr size_t kMaxMessageBytes = 256 * 1024;
  // Marks a line that cannot be valid (see above).
  static constexpr char kInvalidLineMark = '\0';

  // Feeds the bytes of one read; appends every message completed by them to `messages`.
  void Append(std::string_view bytes, std::vector<LineList>& messages);
  // Bytes held for lines and messages not yet yielded.
  size_t BufferedBytes() const { return bufferedBytes_ + line_.size(); }
  // Drops everything held.
  void Reset();

 private:
  void EndLine(std::vector<LineList>& messages);
  void Yield(std::vector<LineList>& messages);
  void Drop();

  LineList lines_;            // complete lines of the message being collected
  size_t bufferedBytes_ = 0;  // bytes in lines_
  std::string line_;          // the line being received (at most kMaxLineBytes)
  bool cut_ = false;          // the current line was too long; skip to its ending
  bool afterCR_ = false;      // the last byte was a CR: a following LF belongs to it
  bool endingOwed_ = false;   // an "END" ended the last read: its CR/LF may follow
};

}  // namespace apb
