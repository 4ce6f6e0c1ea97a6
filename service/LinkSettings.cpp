// The link settings: dead-link detection and the heartbeat.
#include "service/LinkSettings.h"

#include <optional>

#include "common/Setting.h"
#include "common/Text.h"
#include "platform/Environment.h"

namespace service {

std::string LinkSettings::Text() const {
  const std::string heartbeat =
      timeEveryMs == 0 ? std::string("off")
                       : "a TIME message after " + std::to_string(timeEveryMs / 1000) + " s without output";
  return "dead links: " + keepAlive.Text() + "; heartbeat: " + heartbeat;
}

// Works on local copies in seconds and writes `settings` only after both variables have passed, so
// a false return leaves it as the caller had it.
bool ReadLinkSettings(LinkSettings& settings, std::string& error) {
  using platform::KeepAlive;
  // Starts from the current value, so an unset variable writes the same number of seconds back
  // below.
  uint64_t deadLink = settings.keepAlive.deadLinkSeconds;
  if (const std::optional<std::string> text = platform::EnvironmentValue(LinkSettings::kDeadLinkVariable)) {
    // The parser's range starts at 0 to let "off" through; the second test then refuses the gap
    // from 1 to kMinSeconds - 1, which a single range cannot express.
    if (!common::ParseWholeNumber(*text, 0, KeepAlive::kMaxSeconds, deadLink) ||
        (deadLink != 0 && deadLink < KeepAlive::kMinSeconds)) {
      error = std::string(LinkSettings::kDeadLinkVariable) + "=\"" + common::ShownValue(*text) +
              "\" is not 0 (off) or a whole number from " + std::to_string(KeepAlive::kMinSeconds) + " to " +
              std::to_string(KeepAlive::kMaxSeconds);
      return false;
    }
  }
  uint64_t timeEvery = settings.timeEveryMs / 1000;
  if (const std::optional<std::string> text = platform::EnvironmentValue(LinkSettings::kTimeEveryVariable)) {
    if (!common::ParseWholeNumber(*text, 0, LinkSettings::kMaxTimeEverySeconds, timeEvery)) {
      error = std::string(LinkSettings::kTimeEveryVariable) + "=\"" + common::ShownValue(*text) +
              "\" is not 0 (off) or a whole number from 1 to " +
              std::to_string(LinkSettings::kMaxTimeEverySeconds);
      return false;
    }
  }
  settings.keepAlive = KeepAlive::ForDeadLinkSeconds(static_cast<uint32_t>(deadLink));
  // The largest accepted value, 86400 s, gives 86400000 ms, well inside 32 bits.
  settings.timeEveryMs = static_cast<uint32_t>(timeEvery * 1000);
  return true;
}

}  // namespace service
