// The start-up connection routine: a fresh master module, logged in as "SYSTEM" with
// the administrator password setting.
#pragma once

#include <memory>
#include <string>

#include "database/ServerProbe.h"

namespace database {

class TdmMaster;

constexpr const char* kAdminLogin = "SYSTEM";
constexpr const char* kAdminPasswordFile = "apb-admin-password";
constexpr size_t kMaxAdminPasswordSize = 4096;

// The administrator password: the file apb-admin-password in the credential folder
// (platform::CredentialsDirectory: systemd's LoadCredential= folder on Linux,
// %ProgramData%\RUR_APB_Server on Windows) when the file is there and readable (one
// trailing line break and a leading UTF-8 byte-order mark removed), else
// $APB_ADMIN_PASSWORD, else empty. A file over kMaxAdminPasswordSize bytes counts as
// unreadable. Never logged or shown, never taken from a command line.
std::string AdminPassword();

// Creates a new TdmMaster into dmMaster, the caller's reference to the live master
// module (an earlier module still there is freed first), and logs in as "SYSTEM". On
// a registration error the connection is closed and the event listener stopped. True
// when XSTART_APP accepted the login; the module stays in dmMaster in every case, for
// the caller to free. `wait` says what ends the wait for a server that does not
// answer and what to call meanwhile (the service's stop and watchdog; IBDB.cpp).
// Thread rule: worker thread.
bool StartupConnect(std::unique_ptr<TdmMaster>& dmMaster, const ConnectWait& wait = {});

}  // namespace database
