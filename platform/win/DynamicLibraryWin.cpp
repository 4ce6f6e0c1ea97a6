// Libraries through LoadLibraryA and GetProcAddress.
#include "platform/DynamicLibrary.h"

#include "WinApi.h"

namespace platform {
namespace {

// The system's own words for a loader error ("The specified module could not be found.").
std::string LoaderErrorText(DWORD code) {
  char buffer[512] = {};
  DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                             buffer, sizeof buffer, nullptr);
  while (n > 0 &&
         (buffer[n - 1] == '\r' || buffer[n - 1] == '\n' || buffer[n - 1] == ' ' || buffer[n - 1] == '.'))
    --n;
  std::string text = "Windows error " + std::to_string(code);
  if (n > 0) text += ": " + std::string(buffer, n);
  return text;
}

}  // namespace

std::unique_ptr<DynamicLibrary> DynamicLibrary::Open(const std::string& name, std::string* error) {
  // No dialog box for a library that is missing or broken: a service never waits for a person.
  const UINT previous = ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE handle = ::LoadLibraryA(name.c_str());
  const DWORD code = ::GetLastError();
  ::SetErrorMode(previous);
  if (handle == nullptr) {
    if (error != nullptr) *error = LoaderErrorText(code);
    return nullptr;
  }
  return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(reinterpret_cast<void*>(handle), name));
}

DynamicLibrary::~DynamicLibrary() { ::FreeLibrary(reinterpret_cast<HMODULE>(handle_)); }

void* DynamicLibrary::Symbol(const char* symbol) const {
  return reinterpret_cast<void*>(::GetProcAddress(reinterpret_cast<HMODULE>(handle_), symbol));
}

std::vector<std::string> DatabaseClientLibraryNames() { return {"gds32.dll", "fbclient.dll"}; }

}  // namespace platform
