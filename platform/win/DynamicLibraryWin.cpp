// Libraries through LoadLibraryA and GetProcAddress.
#include "platform/DynamicLibrary.h"

#include "WinApi.h"
#include "platform/SystemError.h"

namespace platform {

std::unique_ptr<DynamicLibrary> DynamicLibrary::Open(const std::string& name, std::string* error) {
  // No dialog box for a library that is missing or broken: a service never waits for a person.
  const UINT previous = ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE handle = ::LoadLibraryA(name.c_str());
  const DWORD code = ::GetLastError();
  ::SetErrorMode(previous);
  if (handle == nullptr) {
    if (error != nullptr) *error = "Windows error " + std::to_string(code) + ": " + SystemErrorText(win::ErrnoFromWinError(code));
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
