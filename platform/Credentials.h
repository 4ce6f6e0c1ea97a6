// Where the service finds its credential files (the administrator password of the
// start-up login): a folder that only the service's account can read.
#pragma once

#include <string>

namespace platform {

// The folder of the credential files; empty when there is none.
// Linux: $CREDENTIALS_DIRECTORY, which systemd sets for LoadCredential= (the files are
// copies readable by the service's user only); empty when unset.
// Windows: $CREDENTIALS_DIRECTORY when set (console runs, tests); else
// "%ProgramData%\RUR_APB_Server", a folder the administrator makes and restricts to
// SYSTEM and Administrators (the service runs as the local system account).
// Thread rule: any thread.
std::string CredentialsDirectory();

}  // namespace platform
