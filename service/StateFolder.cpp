// The state folder: where it is (APB_STATE_DIR, else beside the executable), and the
// lock that keeps a second server from using it at the same time.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"
#include "platform/ProcessInfo.h"
#include "service/ApbServer.h"

namespace service {

// An unset variable and an empty one both lead to the executable's folder. A given folder gets its
// trailing separator here because OpenStateFolder() joins folder and lock file name by plain
// concatenation: "/srv/apb" has to become "/srv/apb/" first.
std::string TSKD_APB_Server::StateFolderFromEnvironment() {
  const std::optional<std::string> dir = platform::EnvironmentValue(kStateDirVariable);
  if (!dir || dir->empty()) return platform::ExecutableDirectory();
  return platform::WithTrailingSeparator(*dir);
}

// Checks the name, then the folder, then takes the lock; false means the service must not start,
// and the reason is already logged. The lock is held through the member stateLock_, so it outlasts
// this call.
bool TSKD_APB_Server::OpenStateFolder() {
  const std::optional<std::string> fromEnv = platform::EnvironmentValue(kStateDirVariable);
  // A prefix test, not equality, since the folder may have gained a separator: "/srv/apb" in the
  // environment matches "/srv/apb/" here.
  const std::string origin = fromEnv && !fromEnv->empty() && stateDirectory_.rfind(*fromEnv, 0) == 0
                                 ? std::string(" (") + kStateDirVariable + ")"
                                 : std::string();
  const std::string& dir = stateDirectory_;
  // std::filesystem through NativePath: on Windows the name in the system's wide text.
  const std::filesystem::path native = platform::NativePath(dir);
  // An empty result from a non-empty name means the conversion failed. This has to come before the
  // next test, where an empty path would be reported as not absolute.
  if (!dir.empty() && native.empty()) {
    platform::LogError("the state folder name \"" + dir + "\"" + origin +
                       " is not UTF-8 text; the service does not start");
    return false;
  }
  if (dir.empty() || !native.is_absolute()) {
    platform::LogError("the state folder \"" + dir + "\"" + origin +
                       " is not an absolute path; the service does not start");
    return false;
  }
  std::error_code ec;
  // With an error_code a failed query is reported in ec instead of thrown. Links are followed, so
  // a link to a folder passes.
  const std::filesystem::file_status st = std::filesystem::status(native, ec);
  const bool found = std::filesystem::exists(st);
  if (!found || !std::filesystem::is_directory(st)) {
    const std::string why = found ? std::string("not a folder")
                            : ec  ? ec.message()
                                  : std::string("no such folder");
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
      platform::LogError(
          "another server (" + (holder > 0 ? "pid " + std::to_string(holder) : std::string("pid unknown")) +
          ") uses the state folder " + dir + ": it holds " + path + "; the service does not start");
      return false;
    // The shared message after the switch reports error.
    case platform::LockFile::Result::Failed:
      break;
  }
  platform::LogError(error + "; the service does not start");
  return false;
}

}  // namespace service
