// The credential folder under %ProgramData%, unless the environment names one, and
// who else a credential file's access list lets read it.
#include "platform/Credentials.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstdlib>

#include "WinApi.h"
#include "platform/Environment.h"

namespace platform {
namespace {

// "DOMAIN\name" of an account, or its SID text when it has no name here.
std::string AccountName(PSID sid) {
  wchar_t name[256] = {};
  wchar_t domain[256] = {};
  DWORD nameSize = 256;
  DWORD domainSize = 256;
  SID_NAME_USE use{};
  if (::LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) {
    const std::string d = win::Narrow(domain);
    return d.empty() ? win::Narrow(name) : d + "\\" + win::Narrow(name);
  }
  LPWSTR text = nullptr;
  std::string out = "unknown account";
  if (::ConvertSidToStringSidW(sid, &text)) {
    out = win::Narrow(text);
    ::LocalFree(text);
  }
  return out;
}

// Who, besides the local system account, the administrators and the owner, may read
// what the descriptor guards. A descriptor without an access list ("no DACL") lets
// everyone in.
std::vector<std::string> OtherReaders(PSECURITY_DESCRIPTOR sd) {
  PSID owner = nullptr;
  BOOL ownerDefaulted = FALSE;
  if (!::GetSecurityDescriptorOwner(sd, &owner, &ownerDefaulted)) owner = nullptr;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) return {};
  if (!present || dacl == nullptr) return {"Everyone"};
  std::vector<std::string> readers;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    if ((ace->Mask & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) == 0) continue;
    PSID sid = &ace->SidStart;
    if (::IsWellKnownSid(sid, WinLocalSystemSid) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
        (owner != nullptr && ::EqualSid(sid, owner))) {
      continue;
    }
    readers.push_back(AccountName(sid));
  }
  return readers;
}

}  // namespace

std::string CredentialsDirectory() {
  if (const auto dir = EnvironmentValue("CREDENTIALS_DIRECTORY"); dir && !dir->empty()) return *dir;
  const auto programData = EnvironmentValue("ProgramData");
  const std::string base =
      programData && !programData->empty() ? *programData : std::string("C:\\ProgramData");
  return base + "\\RUR_APB_Server";
}

std::vector<std::string> OtherReadersOf(const std::string& path) {
  std::wstring wide;
  if (!win::ToWide(path, wide)) return {};
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              nullptr, nullptr, &sd) != ERROR_SUCCESS) {
    return {};
  }
  std::vector<std::string> readers = OtherReaders(sd);
  ::LocalFree(sd);
  return readers;
}

std::vector<std::string> OtherReadersOfDescriptor(const std::string& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(win::Widen(sddl).c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr)) {
    return {};
  }
  std::vector<std::string> readers = OtherReaders(sd);
  ::LocalFree(sd);
  return readers;
}

}  // namespace platform
