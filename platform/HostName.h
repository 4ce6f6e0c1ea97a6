// This computer's name as the system reports it.
#pragma once

#include <string>

namespace platform {

// Linux: the host name up to its first dot. Windows: the NetBIOS computer name
// (GetComputerNameA). False when the system does not tell. No length check and no
// case change: common::LocalComputerName applies the installation's rules.
// Thread rule: any thread.
bool SystemComputerName(std::string& name);

}  // namespace platform
