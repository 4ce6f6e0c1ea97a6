// The credential folder under %ProgramData%, unless the environment names one.
#include "platform/Credentials.h"

#include <cstdlib>

#include "WinApi.h"

namespace platform {

std::string CredentialsDirectory() {
  if (const char* dir = std::getenv("CREDENTIALS_DIRECTORY"); dir != nullptr && *dir != '\0') return dir;
  wchar_t programData[MAX_PATH + 1] = {};
  const DWORD n = ::GetEnvironmentVariableW(L"ProgramData", programData, MAX_PATH + 1);
  const std::string base = n == 0 || n > MAX_PATH ? std::string("C:\\ProgramData") : win::Narrow(std::wstring(programData, n));
  return base + "\\RUR_APB_Server";
}

}  // namespace platform
