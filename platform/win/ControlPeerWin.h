// Who may use the control pipe on Windows: the rule over SIDs (pure, so it is tested
// without other accounts), the pipe's access list, and reading a connected client's
// token. Internal to platform/win/ and its tests.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace platform::win {

inline constexpr const char* kLocalSystemSid = "S-1-5-18";
inline constexpr const char* kAdministratorsSid = "S-1-5-32-544";

// What a control client's token says of it.
struct ControlPeerToken {
  bool read = false;    // false: the token could not be read (refused)
  std::string userSid;  // the token's user, as "S-1-..."
  // The groups that count for access checks: enabled, not deny-only. An administrator
  // without elevation (UAC) holds Administrators deny-only, so it is not listed.
  std::vector<std::string> enabledGroups;
};

// Pure: whether a client may use the control channel of a server whose process runs
// as `serverSid`. Allowed: the server's own user; LocalSystem; a token with
// Administrators enabled (an elevated administrator). Those are the accounts the
// pipe's access list lets in, so both checks agree; the rule does not depend on the
// access list being enforced (Wine does not enforce it).
bool ControlPeerAllowed(const std::string& serverSid, const ControlPeerToken& peer);

// The security descriptor (SDDL) of the pipe: a protected DACL with full access for
// `serverSid` (the server creates the pipe's instances) and read and write of data,
// without the right to create instances, for LocalSystem and Administrators. No
// other entry: no Everyone, no network logon, nothing inherited.
std::string ControlPipeSddl(const std::string& serverSid);

// The user SID of this process's token, as "S-1-...". False with the reason in `error`.
bool ProcessUserSid(std::string& sid, std::string& error);

// The token of the process at the client end of the connected pipe instance `pipe`
// (GetNamedPipeClientProcessId, then that process's token); `pid` is set when known
// (0 otherwise). Not read (read false) when any step fails.
ControlPeerToken ReadPipeClient(HANDLE pipe, unsigned long& pid);

}  // namespace platform::win
