// Helpers shared by the Windows halves of platform/: text between the project's UTF-8
// and the wide (UTF-16) Win32 API, and Win32 error codes as errno values (the seams
// report errno, as on Linux). Internal to platform/win/.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace platform::win {

// UTF-8 to UTF-16, for paths and every other text handed to the system as a name.
// False, `wide` emptied, when `utf8` is not UTF-8: nothing is guessed, since a
// guess would name another file. Thread rule: any thread.
bool ToWide(std::string_view utf8, std::wstring& wide);

// UTF-16 to UTF-8, for paths and names the system hands back. False, `utf8`
// emptied, for a text with an unpaired surrogate (which Windows allows in file
// names). Thread rule: any thread.
bool ToUtf8(std::wstring_view wide, std::string& utf8);

// The same for text shown to people (log lines, messages, account names): what
// cannot be converted becomes U+FFFD. Thread rule: any thread.
std::wstring Widen(const std::string& utf8);
std::string Narrow(const std::wstring& wide);

// The errno value closest to a Win32 error code (GetLastError); EIO for codes
// without one. Thread rule: any thread.
int ErrnoFromWinError(DWORD code);

// Sets errno from GetLastError() and returns -1, the failure result of the seams.
int FailFromLastError();

}  // namespace platform::win
