// The request line of a control connection: the one piece of the control channel that
// the Linux socket and the Windows pipe share.
#include "platform/ControlSocket.h"

namespace platform {

ControlRequestState ParseControlRequest(std::string_view buffered, size_t maxBytes, std::string& line) {
  const size_t end = buffered.find('\n');
  std::string_view head = buffered.substr(0, end);
  // A CR belongs only right before the LF; at the very end of an unfinished line its
  // LF may still come.
  if (!head.empty() && head.back() == '\r') head.remove_suffix(1);
  // Checked before the line end comes, so a long line is refused as soon as it passes the bound.
  if (head.size() > maxBytes) return ControlRequestState::Bad;
  for (const char ch : head) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E) return ControlRequestState::Bad;
  }
  if (end == std::string_view::npos) return ControlRequestState::NeedMore;
  line.assign(head);
  return ControlRequestState::Complete;
}

}  // namespace platform
