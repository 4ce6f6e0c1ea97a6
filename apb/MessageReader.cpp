// Whole lines and whole messages from a connection's byte stream.
#include "apb/MessageReader.h"

namespace apb {

void MessageReader::Append(std::string_view bytes, std::vector<LineList>& messages) {
  size_t i = 0;
  if (endingOwed_ && !bytes.empty()) {
    // The "END" that ended the last read was taken as a whole line; the CR and/or LF
    // that start this read are its ending.
    endingOwed_ = false;
    if (bytes[0] == '\n') {
      i = 1;
    } else if (bytes[0] == '\r') {
      afterCR_ = true;
      i = 1;
    }
  }
  while (i < bytes.size()) {
    const char ch = bytes[i];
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
    // A run of ordinary bytes up to the next ending.
    size_t end = i;
    while (end < bytes.size() && bytes[end] != '\r' && bytes[end] != '\n') ++end;
    if (!cut_) {
      const size_t room = kMaxLineBytes - line_.size();
      const size_t take = end - i < room ? end - i : room;
      line_.append(bytes.data() + i, take);
      if (take < end - i) cut_ = true;  // too long: skip the rest of the line
    }
    i = end;
  }
  if (!cut_ && line_ == "END") {
    EndLine(messages);
    endingOwed_ = true;
  }
}

void MessageReader::EndLine(std::vector<LineList>& messages) {
  std::string line;
  line.swap(line_);
  if (cut_) line.push_back(kInvalidLineMark);
  cut_ = false;
  if ((line == "BEGIN" || line == "ANSWER") && !lines_.empty()) Drop();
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

void MessageReader::Drop() {
  lines_.clear();
  bufferedBytes_ = 0;
}

void MessageReader::Reset() {
  Drop();
  line_.clear();
  cut_ = false;
  afterCR_ = false;
  endingOwed_ = false;
}

}  // namespace apb
