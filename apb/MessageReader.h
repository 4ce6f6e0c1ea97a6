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

// Bounds: a line keeps at most kMaxLineBytes bytes (the rest of an overlong line, up
// to its ending, is discarded); a message that reaches kMaxMessageLines lines or
// kMaxMessageBytes bytes of line text without "END" is yielded as it stands (Feed
// refuses it as too long). So one reader holds at most kMaxMessageBytes +
// kMaxLineBytes bytes of text whatever arrives.
// Line endings: CR LF, lone CR, lone LF, also when CR and LF arrive in different
// reads. A NUL byte ends the read it is in, as it ends a text for SplitLines: a line
// begun before it is complete, and the rest of that read is dropped.
// A line that is exactly "BEGIN" or "ANSWER" always starts a new message: lines
// collected before it (stray bytes after an "END", a message the client abandoned)
// are yielded first as a message of their own, so they cannot spoil the next one.
// Thread rule: one reader per connection, used by one thread at a time.
class MessageReader {
 public:
  static constexpr size_t kMaxLineBytes = 1024;
  static constexpr size_t kMaxMessageLines = 5004;
  // The largest valid message (5000 record lines of at most 36 bytes) has about
  // 180,000 bytes; only lines padded with blanks could be longer.
  static constexpr size_t kMaxMessageBytes = 256 * 1024;

  // Feeds the bytes of one read; appends every message completed by them to `messages`.
  void Append(std::string_view bytes, std::vector<LineList>& messages);
  // Bytes held for lines and messages not yet yielded.
  size_t BufferedBytes() const { return bufferedBytes_ + line_.size(); }
  // Drops everything held.
  void Reset();

 private:
  void EndLine(std::vector<LineList>& messages);
  void Yield(std::vector<LineList>& messages);

  LineList lines_;             // complete lines of the message being collected
  size_t bufferedBytes_ = 0;   // bytes in lines_
  std::string line_;           // the line being received (at most kMaxLineBytes)
  bool discarding_ = false;    // the current line was cut; skip to its ending
  bool afterCR_ = false;       // the last byte was a CR: a following LF belongs to it
};

}  // namespace apb
