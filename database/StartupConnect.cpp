// The start-up connection routine and the administrator password setting.
#include "database/StartupConnect.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "database/IBDB.h"
#include "exchange/VTREvents.h"
#include "platform/Log.h"
#include "platform/WipeMemory.h"

namespace database {

std::string AdminPassword() {
  if (const char* dir = std::getenv("CREDENTIALS_DIRECTORY"); dir != nullptr && *dir != '\0') {
    const std::string path = std::string(dir) + "/" + kAdminPasswordFile;
    struct stat st = {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_size) <= kMaxAdminPasswordSize) {
      std::ifstream in(path, std::ios::binary);
      if (in) {
        std::string text(kMaxAdminPasswordSize + 1, '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        const auto got = static_cast<size_t>(in.gcount());
        if (got <= kMaxAdminPasswordSize) {
          text.resize(got);
          if (!text.empty() && text.back() == '\n') text.pop_back();
          if (!text.empty() && text.back() == '\r') text.pop_back();
          return text;
        }
        platform::WipeString(text);
      }
    }
  }
  const char* env = std::getenv("APB_ADMIN_PASSWORD");
  return env != nullptr ? std::string(env) : std::string();
}

bool StartupConnect(std::unique_ptr<TdmMaster>& dmMaster) {
  bool loggedIn = false;
  bool databaseConnected = false;
  bool fatal = false;
  InstanceNumber = 0;
  try {
    dmMaster.reset();  // a module the caller did not free would hold a connection for ever
    dmMaster = std::make_unique<TdmMaster>();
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
