// Where the service finds its credential files (the administrator password of the
// start-up login): a folder that only the service's account can read.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The folder of the credential files; empty when there is none.
// Linux: $CREDENTIALS_DIRECTORY, which systemd sets for LoadCredential= (the files are
// copies readable by the service's user only); empty when unset.
// Windows: $CREDENTIALS_DIRECTORY when set (console runs, tests); else
// "%ProgramData%\RUR_APB_Server", a folder the administrator makes and restricts to
// SYSTEM and Administrators (the service runs as the local system account).
// Thread rule: any thread.
std::string CredentialsDirectory();

// The accounts, other than the local system account, the administrators and the
// file's owner (who may change its access list anyway), that the file's access list
// lets read `path`, by name ("BUILTIN\Users", "Everyone"); "Everyone" when the file has
// no access list at all. Empty when there are none, or when the system cannot tell.
// Linux: always empty (systemd's credential copies are readable by the service's user
// only). Thread rule: any thread.
std::vector<std::string> OtherReadersOf(const std::string& path);

// The same judgement over a security descriptor in SDDL text ("O:BAD:P(A;;FA;;;SY)..."),
// for tests of the rule; empty for text that does not parse. Linux: always empty.
std::vector<std::string> OtherReadersOfDescriptor(const std::string& sddl);

}  // namespace platform
