// Helpers shared by the Windows halves of platform/: text between the project's UTF-8
// and the wide (UTF-16) Win32 API, and Win32 error codes as errno values (the seams
// report errno, as on Linux). Internal to platform/win/.
#pragma once

#include <windows.h>

#include <string>

namespace platform::win {

// UTF-8 to UTF-16; invalid sequences become U+FFFD. Thread rule: any thread.
std::wstring Widen(const std::string& utf8);

// UTF-16 to UTF-8. Thread rule: any thread.
std::string Narrow(const std::wstring& wide);

// The errno value closest to a Win32 error code (GetLastError); EIO for codes
// without one. Thread rule: any thread.
int ErrnoFromWinError(DWORD code);

// Sets errno from GetLastError() and returns -1, the failure result of the seams.
int FailFromLastError();

}  // namespace platform::win
