// errno as text: the one place where a system error number becomes words.
#pragma once

#include <string>

namespace platform {

// "<strerror text> (errno N)". Thread rule: any thread.
std::string SystemErrorText(int err);

}  // namespace platform
