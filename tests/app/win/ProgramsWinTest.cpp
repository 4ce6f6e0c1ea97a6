// The Windows programs as Explorer, an installer and an administrator meet them: the
// version resource and manifest of each .exe, and apb-server's help speaking of the
// service control manager, the event log and the registry, not of systemd.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ProcessInfo.h"

namespace {

std::wstring Wide(const std::string& s) {
  return std::wstring(s.begin(), s.end());
}  // ASCII paths of the build

std::string Narrow(const std::wstring& s) {
  std::string out;
  for (const wchar_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

std::string ProgramPath(const std::string& name) { return platform::ExecutableDirectory() + name + ".exe"; }

// A string of the version resource's US English, Unicode table; "" when absent.
std::string VersionString(const std::vector<BYTE>& info, const std::string& name) {
  void* value = nullptr;
  UINT length = 0;
  const std::wstring path = L"\\StringFileInfo\\040904B0\\" + Wide(name);
  if (!::VerQueryValueW(info.data(), path.c_str(), &value, &length) || length == 0) return "";
  return Narrow(std::wstring(static_cast<const wchar_t*>(value), length - 1));
}

// The program's resource of `type` and `id` as bytes; "" when absent.
std::string Resource(const std::string& program, LPCWSTR type, WORD id) {
  const HMODULE module = ::LoadLibraryExW(Wide(program).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (module == nullptr) return "";
  std::string bytes;
  if (const HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(id), type)) {
    if (const HGLOBAL loaded = ::LoadResource(module, found)) {
      bytes.assign(static_cast<const char*>(::LockResource(loaded)), ::SizeofResource(module, found));
    }
  }
  ::FreeLibrary(module);
  return bytes;
}

TEST(ProgramResources, EveryProgramCarriesItsVersionAndManifest) {
  struct Case {
    const char* program;
    const char* descriptionStart;
    bool messageTable;  // the event log's texts: the service program only
  };
  const Case cases[] = {
      {"apb-server", "Kelvor APB Service", true},
      {"apb-admin", "Kelvor APB administration", false},
      {"apb-client", "Kelvor APB client", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const std::string path = ProgramPath(c.program);
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(Wide(path).c_str(), &ignored);
    ASSERT_GT(size, 0u) << "no version resource: " << ::GetLastError();
    std::vector<BYTE> info(size);
    ASSERT_TRUE(::GetFileVersionInfoW(Wide(path).c_str(), 0, size, info.data())) << ::GetLastError();
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    ASSERT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // The project's one version number, as the status report shows it.
    const std::string version = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                                std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                                std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." +
                                std::to_string(LOWORD(fixed->dwFileVersionLS));
    EXPECT_EQ(version.rfind(std::string(APB_VERSION) + ".", 0), 0u) << version;
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
    EXPECT_EQ(VersionString(info, "FileVersion"), APB_VERSION);
    EXPECT_EQ(VersionString(info, "ProductVersion"), APB_VERSION);
    EXPECT_EQ(VersionString(info, "ProductName"), "Kelvor APB");
    EXPECT_EQ(VersionString(info, "OriginalFilename"), std::string(c.program) + ".exe");
    EXPECT_EQ(VersionString(info, "FileDescription").rfind(c.descriptionStart, 0), 0u)
        << VersionString(info, "FileDescription");

    const std::string manifest = Resource(path, MAKEINTRESOURCEW(24), 1);  // RT_MANIFEST, the process's
    EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos) << manifest;
    for (const char* os :
         {"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
          "{1f676c76-80e1-4239-95bb-83d0f6d0da78}", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}) {
      EXPECT_NE(manifest.find(os), std::string::npos) << "supportedOS " << os;
    }
    // The version resource must not have pushed the message table out.
    EXPECT_EQ(!Resource(path, MAKEINTRESOURCEW(11), 1).empty(), c.messageTable);  // RT_MESSAGETABLE
  }
}

// apb-server --help, its output through a file (a process Wine starts on the way may
// inherit the handle and keep a pipe open).
std::string ServerHelp(DWORD& exitCode) {
  const std::string outputPath = platform::ExecutableDirectory() + "ProgramsWinTest.help";
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const HANDLE file =
      ::CreateFileA(outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = file;
  si.hStdError = file;
  std::wstring commandLine = L"\"" + Wide(ProgramPath("apb-server")) + L"\" --help";
  PROCESS_INFORMATION pi{};
  const BOOL created =
      ::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  ::CloseHandle(file);
  exitCode = 0xFFFFFFFF;
  if (created) {
    if (::WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) ::TerminateProcess(pi.hProcess, 0xDEAD);
    ::GetExitCodeProcess(pi.hProcess, &exitCode);
    ::CloseHandle(pi.hProcess);
    ::CloseHandle(pi.hThread);
  }
  std::ifstream in(outputPath, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  in.close();
  ::DeleteFileA(outputPath.c_str());
  return ss.str();
}

TEST(ProgramHelp, ServerHelpSpeaksOfTheServiceControlManager) {
  DWORD exitCode = 0;
  const std::string help = ServerHelp(exitCode);
  EXPECT_EQ(exitCode, 0u);
  const char* const present[] = {"-INSTALL",
                                 "UNINSTALL",
                                 "SILENT",
                                 "service control manager",
                                 "services.msc",
                                 "sc query RUR_APB_Server",
                                 "net start RUR_APB_Server",
                                 "Event Viewer",
                                 "wevtutil qe Application",
                                 "Provider[@Name='RUR_APB_Server']",
                                 "HKLM\\SYSTEM\\CurrentControlSet\\Services\\RUR_APB_Server",
                                 "/v Environment",
                                 "REG_MULTI_SZ",
                                 "APB_JOURNAL=sync\\0APB_DISPATCH=tick",
                                 "C:\\Windows",
                                 "%ProgramData%\\RUR_APB_Server",
                                 "icacls",
                                 "\\\\.\\pipe\\",
                                 "Ctrl-C",
                                 "APB_STATE_DIR",
                                 "APB_OUTPUT_BUDGET",
                                 "APB_DEAD_LINK_SECONDS",
                                 "APB_TIME_EVERY",
                                 "APB_CATCH_UP_RECORDS",
                                 "APB_CATCH_UP_SECONDS",
                                 "Torvane.dat",
                                 "VTR.ini"};
  for (const char* word : present) EXPECT_NE(help.find(word), std::string::npos) << word;
  const char* const absent[] = {"systemd",        "systemctl",    "SIGPWR",        "SIGTERM",
                                "SIGHUP",         "/run",         "/etc",          "sudo",
                                "unit",           "--print-unit", "NOTIFY_SOCKET", "WATCHDOG_USEC",
                                "JOURNAL_STREAM", "DynamicUser",  "APB_UNIT_DIR"};
  for (const char* word : absent) EXPECT_EQ(help.find(word), std::string::npos) << word;
}

}  // namespace
