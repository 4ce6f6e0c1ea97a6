// This computer's name as the installation knows it.
#pragma once

#include <string>

namespace common {

// This computer's name as the installation knows it: APB_COMPUTER_NAME when set,
// otherwise the system's name (platform::SystemComputerName); upper-cased (ASCII). Fails (false)
// when the name is empty or longer than 15 bytes. Thread rule: any thread.
bool LocalComputerName(std::string& name);

}  // namespace common
