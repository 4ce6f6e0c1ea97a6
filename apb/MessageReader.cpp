// Whole lines and whole messages from a connection's byte stream.
#include "apb/MessageReader.h"

namespace apb {

void MessageReader::Append(std::string_view bytes, std::vector<LineList>& messages) {
  size_t i = 0;
  while (i < bytes.size()) {
    const char ch = bytes[i];
    if (ch == '\0') {
      // Ends the text of this read: a line begun is complete, the rest is dropped.
      if (!line_.empty() || discarding_) EndLine(messages);
      afterCR_ = false;
      return;
    }
    if (ch == '\n' && afterCR_) {  // the LF of a CR LF, possibly in the next read
      afterCR_ = false;
      ++i;
      continue;
    }
    afterCR_ = false;
    if (ch == '\r' || ch == '\n') {
      EndLine(messages);
      afterCR_ = ch == '\r';
      ++i;
      continue;
    }
    // A run of ordinary bytes up to the next ending or NUL.
    size_t end = i;
    while (end < bytes.size() && bytes[end] != '\r' && bytes[end] != '\n' && bytes[end] != '\0') ++end;
    if (!discarding_) {
      const size_t room = kMaxLineBytes - line_.size();
      const size_t take = end - i < room ? end - i : room;
      line_.append(bytes.data() + i, take);
      if (take < end - i) discarding_ = true;  // cut here; skip the rest of the line
    }
    i = end;
  }
}

void MessageReader::EndLine(std::vector<LineList>& messages) {
  std::string line;
  line.swap(line_);
  discarding_ = false;
  if ((line == "BEGIN" || line == "ANSWER") && !lines_.empty()) Yield(messages);
  bufferedBytes_ += line.size();
  lines_.push_back(std::move(line));
  if (lines_.back() == "END" || lines_.size() >= kMaxMessageLines || bufferedBytes_ >= kMaxMessageBytes) {
    Yield(messages);
  }
}

void MessageReader::Yield(std::vector<LineList>& messages) {
  LineList message;
  message.swap(lines_);
  bufferedBytes_ = 0;
  messages.push_back(std::move(message));
}

void MessageReader::Reset() {
  lines_.clear();
  bufferedBytes_ = 0;
  line_.clear();
  discarding_ = false;
  afterCR_ = false;
}

}  // namespace apb
