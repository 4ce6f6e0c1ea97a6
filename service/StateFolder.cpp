// The state folder: where it is (APB_STATE_DIR, else beside the executable), and the
// lock that keeps a second server from using it at the same time.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/Log.h"
#include "platform/FileSystem.h"
#include "platform/ProcessInfo.h"
#include "service/ApbServer.h"

namespace service {

std::string TSKD_APB_Server::StateFolderFromEnvironment() {
  const char* dir = std::getenv(kStateDirVariable);
  if (dir == nullptr || *dir == '\0') return platform::ExecutableDirectory();
  return platform::WithTrailingSeparator(dir);
}

bool TSKD_APB_Server::OpenStateFolder() {
  const char* fromEnv = std::getenv(kStateDirVariable);
  const std::string origin = fromEnv != nullptr && *fromEnv != '\0' && stateDirectory_.rfind(fromEnv, 0) == 0
                                 ? std::string(" (") + kStateDirVariable + ")"
                                 : std::string();
  const std::string& dir = stateDirectory_;
  if (dir.empty() || !std::filesystem::path(dir).is_absolute()) {
    platform::LogError("the state folder \"" + dir + "\"" + origin +
                       " is not an absolute path; the service does not start");
    return false;
  }
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(dir, ec);
  const bool found = std::filesystem::exists(st);
  if (!found || !std::filesystem::is_directory(st)) {
    const std::string why = found ? std::string("not a folder") : ec ? ec.message() : std::string("no such folder");
    platform::LogError("the state folder " + dir + origin + " cannot be used: " + why +
                       "; the service does not start");
    return false;
  }
  const std::string path = dir + kLockFileName;
  pid_t holder = 0;
  std::string error;
  switch (stateLock_.Acquire(path, holder, error)) {
    case platform::LockFile::Result::Acquired:
      platform::LogInfo("state folder " + dir + " (lock " + path + ")");
      return true;
    case platform::LockFile::Result::HeldByOther:
      platform::LogError("another server (" + (holder > 0 ? "pid " + std::to_string(holder) : std::string("pid unknown")) +
                         ") uses the state folder " + dir + ": it holds " + path + "; the service does not start");
      return false;
    case platform::LockFile::Result::Failed:
      break;
  }
  platform::LogError(error + "; the service does not start");
  return false;
}

}  // namespace service
