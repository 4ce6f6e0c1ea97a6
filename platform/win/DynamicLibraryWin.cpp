// Libraries through LoadLibraryA and GetProcAddress; the bitness of a library file
// from its PE header.
#include "platform/DynamicLibrary.h"

#include <cstdint>
#include <cstring>

#include "WinApi.h"

namespace platform {
namespace {

// The system's own words for a loader error ("The specified module could not be
// found."), its inserts filled by hand: "%1" (the file, in "Bad EXE format for %1")
// is the library's name, and no other insert is left standing.
std::string LoaderErrorText(DWORD code, const std::string& name) {
  char buffer[512] = {};
  DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                             buffer, sizeof buffer, nullptr);
  while (n > 0 &&
         (buffer[n - 1] == '\r' || buffer[n - 1] == '\n' || buffer[n - 1] == ' ' || buffer[n - 1] == '.'))
    --n;
  std::string message;
  for (DWORD i = 0; i < n; ++i) {
    if (buffer[i] == '%' && i + 1 < n && buffer[i + 1] >= '1' && buffer[i + 1] <= '9') {
      if (buffer[i + 1] == '1') message += name;
      ++i;
      while (i + 1 < n && buffer[i + 1] >= '0' && buffer[i + 1] <= '9') ++i;
    } else {
      message += buffer[i];
    }
  }
  std::string text = "Windows error " + std::to_string(code);
  if (!message.empty()) text += ": " + message;
  return text;
}

// 32 or 64 for a PE file of a machine this code knows (x86, ARM: 32; x64, ARM64: 64),
// 0 for anything else or a file that cannot be read.
int PeFileBits(const std::wstring& path) {
  HANDLE file =
      ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  const auto readAt = [file](uint32_t offset, void* into, DWORD size) {
    LARGE_INTEGER at;
    at.QuadPart = offset;
    DWORD got = 0;
    return ::SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && ::ReadFile(file, into, size, &got, nullptr) &&
           got == size;
  };
  int bits = 0;
  unsigned char dos[64];
  if (readAt(0, dos, sizeof dos) && dos[0] == 'M' && dos[1] == 'Z') {
    uint32_t peOffset = 0;
    std::memcpy(&peOffset, dos + 0x3C, sizeof peOffset);
    unsigned char pe[6];
    if (peOffset < (1u << 24) && readAt(peOffset, pe, sizeof pe) && std::memcmp(pe, "PE\0\0", 4) == 0) {
      switch (pe[4] | (pe[5] << 8)) {
        case 0x014C:  // IMAGE_FILE_MACHINE_I386
        case 0x01C4:  // IMAGE_FILE_MACHINE_ARMNT
          bits = 32;
          break;
        case 0x8664:  // IMAGE_FILE_MACHINE_AMD64
        case 0xAA64:  // IMAGE_FILE_MACHINE_ARM64
          bits = 64;
          break;
        default:
          break;
      }
    }
  }
  ::CloseHandle(file);
  return bits;
}

bool HasFolder(const std::string& name) { return name.find_first_of("\\/:") != std::string::npos; }

}  // namespace

std::unique_ptr<DynamicLibrary> DynamicLibrary::Open(const std::string& name, std::string* error) {
  // No dialog box for a library that is missing or broken: a service never waits for a person.
  const UINT previous = ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE handle = ::LoadLibraryA(name.c_str());
  const DWORD code = ::GetLastError();
  ::SetErrorMode(previous);
  if (handle == nullptr) {
    if (error != nullptr) *error = LoaderErrorText(code, name);
    return nullptr;
  }
  return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(reinterpret_cast<void*>(handle), name));
}

DynamicLibrary::~DynamicLibrary() { ::FreeLibrary(reinterpret_cast<HMODULE>(handle_)); }

void* DynamicLibrary::Symbol(const char* symbol) const {
  return reinterpret_cast<void*>(::GetProcAddress(reinterpret_cast<HMODULE>(handle_), symbol));
}

int ForeignLibraryBits(const std::string& name) {
  std::wstring wide;
  if (!win::ToWide(name, wide) || wide.empty()) return 0;
  std::vector<std::wstring> candidates;
  // The file the loader's search finds first (a 64-bit loader may pass over one of
  // the other bitness and report it missing; Windows reports "bad EXE format").
  wchar_t found[MAX_PATH];
  const DWORD n = ::SearchPathW(nullptr, wide.c_str(), nullptr, MAX_PATH, found, nullptr);
  if (n > 0 && n < MAX_PATH) candidates.emplace_back(found, n);
  if (!HasFolder(name)) {
    wchar_t folder[MAX_PATH];
    if (ProgramBits() == 64) {
      const UINT m = ::GetSystemWow64DirectoryW(folder, MAX_PATH);
      if (m > 0 && m < MAX_PATH) candidates.push_back(std::wstring(folder, m) + L"\\" + wide);
    } else {
      const UINT m = ::GetWindowsDirectoryW(folder, MAX_PATH);
      if (m > 0 && m < MAX_PATH) candidates.push_back(std::wstring(folder, m) + L"\\Sysnative\\" + wide);
    }
  }
  for (const std::wstring& path : candidates) {
    const int bits = PeFileBits(path);
    if (bits != 0 && bits != ProgramBits()) return bits;
  }
  return 0;
}

std::vector<std::string> DatabaseClientLibraryNames() { return {"gds32.dll", "fbclient.dll"}; }

}  // namespace platform
