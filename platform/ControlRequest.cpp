// What the control channel's two halves (the Linux socket, the Windows pipe) share: the
// request line, the step from a request to its reply, and the refusal log.
#include <exception>

#include "platform/ControlSocket.h"
#include "platform/Log.h"
#include "platform/Tick.h"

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

ControlSocket::RequestStep ControlSocket::TakeRequest(Connection& c, const Handler& handler) {
  std::string line;
  switch (ParseControlRequest(c.in, kMaxRequestBytes, line)) {
    case ControlRequestState::NeedMore:
      return RequestStep::NeedMore;
    case ControlRequestState::Bad:
      LogWarning("control connection closed: the request is not one line of at most " +
                 std::to_string(kMaxRequestBytes) + " printable characters");
      c.done = true;
      return RequestStep::Done;
    case ControlRequestState::Complete:
      break;
  }
  std::string reply;
  try {
    reply = handler(line);
  } catch (const std::exception& e) {
    reply = std::string("error: ") + e.what() + "\n";
  }
  if (reply.empty()) {
    // Not a request the handler knows: closed without a word.
    c.done = true;
    return RequestStep::Done;
  }
  if (reply.size() > kMaxReplyBytes) {
    reply = "error: the reply is larger than " + std::to_string(kMaxReplyBytes) + " bytes\n";
  }
  std::string().swap(c.in);
  c.out = std::move(reply);
  c.replying = true;
  c.deadlineFrom = GetTickCount();
  return RequestStep::Replying;
}

void ControlSocket::NoteRefusal(bool foreign, const std::string& why) {
  ++(foreign ? refusedForeign_ : refusedOverCap_);
  const uint32_t now = GetTickCount();
  if (refusalLogged_ && now - refusalLoggedAt_ < kRefusalLogIntervalMs) {
    ++refusalsUnlogged_;
    return;
  }
  LogWarning(why + (refusalsUnlogged_ > 0
                        ? " (and " + std::to_string(refusalsUnlogged_) + " more since the last report)"
                        : std::string()));
  refusalLogged_ = true;
  refusalLoggedAt_ = now;
  refusalsUnlogged_ = 0;
}

void ControlSocket::MarkOverdue() {
  const uint32_t now = GetTickCount();
  for (Connection* c : connections_) {
    if (c->done) continue;
    const uint32_t limit = c->replying ? replyTimeoutMs_ : requestTimeoutMs_;
    if (now - c->deadlineFrom >= limit) {
      LogWarning(std::string("control connection closed: ") +
                 (c->replying ? "the reply was not read" : "no whole request") + " within " +
                 std::to_string(limit / 1000) + " s");
      c->done = true;
    }
  }
}

bool ControlReplyReceived(bool inTime, const std::string& reply, const std::string& path, int timeoutMs,
                          const char* turnedAway, std::string& error) {
  if (!inTime) {
    error = "no reply from the server on " + path + " within " + std::to_string(timeoutMs / 1000) + " s";
    return false;
  }
  if (reply.empty()) {
    error = "the server on " + path +
            " closed the connection without a reply (it refuses requests it does not " + "know, and " +
            turnedAway + ")";
    return false;
  }
  return true;
}

}  // namespace platform
