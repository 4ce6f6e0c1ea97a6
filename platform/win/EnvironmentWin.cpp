// The environment and the command line on Windows: the system's wide text, as UTF-8.
// clang-format off
#include "WinApi.h"  // windows.h before shellapi.h
#include <shellapi.h>
// clang-format on

#include "platform/Environment.h"

namespace platform {

std::optional<std::string> EnvironmentValue(const char* name) {
  std::wstring wideName;
  if (!win::ToWide(name, wideName)) return std::nullopt;
  std::wstring value(256, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n =
        ::GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      // Zero is also the length of an empty value.
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      std::string utf8;
      if (!win::ToUtf8(value, utf8)) return std::nullopt;
      return utf8;
    }
    value.assign(n, L'\0');  // n: the size needed, the terminating zero included
  }
  return std::nullopt;  // changed under us at every attempt
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  const std::vector<std::string> given =
      argc < 1 ? std::vector<std::string>() : std::vector<std::string>(argv + 1, argv + argc);
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return given;
  std::vector<std::string> args;
  bool ok = count >= 1;
  for (int i = 1; ok && i < count; ++i) {
    std::string arg;
    ok = win::ToUtf8(wide[i], arg);
    args.push_back(std::move(arg));
  }
  ::LocalFree(wide);
  return ok ? args : given;
}

}  // namespace platform
