// The start-up connection routine and the administrator password setting.
#include "database/StartupConnect.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "database/IBDB.h"
#include "exchange/VTREvents.h"
#include "platform/Credentials.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"
#include "platform/WipeMemory.h"

namespace database {
namespace {

// Says once per process that accounts other than the service's may read the password
// file; the file is used all the same (refusing it would not take the secret back).
void WarnIfOthersCanRead(const std::string& path) {
  static std::atomic<bool> warned{false};
  const std::vector<std::string> others = platform::OtherReadersOf(path);
  if (others.empty() || warned.exchange(true)) return;
  std::string names;
  for (const std::string& name : others) names += (names.empty() ? "" : ", ") + name;
  platform::LogWarning("the administrator password file " + path + " can be read by " + names +
                       ": restrict it to SYSTEM and Administrators");
}

}  // namespace

std::string AdminPassword() {
  if (const std::string dir = platform::CredentialsDirectory(); !dir.empty()) {
    // The path in this system's own text; NativePath for std::filesystem and the stream.
    const std::string file = platform::WithTrailingSeparator(dir) + kAdminPasswordFile;
    const std::filesystem::path path = platform::NativePath(file);
    std::error_code error;
    if (std::filesystem::is_regular_file(path, error) &&
        std::filesystem::file_size(path, error) <= kMaxAdminPasswordSize && !error) {
      std::ifstream in(path, std::ios::binary);
      if (in) {
        std::string text(kMaxAdminPasswordSize + 1, '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        const auto got = static_cast<size_t>(in.gcount());
        if (got <= kMaxAdminPasswordSize) {
          text.resize(got);
          if (!text.empty() && text.back() == '\n') text.pop_back();
          if (!text.empty() && text.back() == '\r') text.pop_back();
          // A byte-order mark, which Windows editors may put first, is not part of it.
          if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
          WarnIfOthersCanRead(file);
          return text;
        }
        platform::WipeString(text);
      }
    }
  }
  // The bytes as the C runtime gives them (the ANSI code page on Windows): a password
  // is sent to the database as it was typed, not as a path is.
  const char* env = std::getenv("APB_ADMIN_PASSWORD");
  return env != nullptr ? std::string(env) : std::string();
}

bool StartupConnect(std::unique_ptr<TdmMaster>& dmMaster, const ConnectWait& wait) {
  bool loggedIn = false;
  bool databaseConnected = false;
  bool fatal = false;
  InstanceNumber = 0;
  try {
    dmMaster.reset();  // a module the caller did not free would hold a connection for ever
    dmMaster = std::make_unique<TdmMaster>();
    dmMaster->SetConnectWait(wait);
    std::string password = AdminPassword();
    loggedIn = dmMaster->Login(kAdminLogin, password, databaseConnected, fatal);
    platform::WipeString(password);
    if (fatal) {
      if (dmMaster->IBD.Connected()) dmMaster->IBD.Disconnect();
      if (exchange::IsListening()) exchange::StopListener();
    }
  } catch (const std::exception& e) {
    platform::LogError(std::string("database start-up: ") + e.what());
    return false;
  }
  return loggedIn;
}

}  // namespace database
