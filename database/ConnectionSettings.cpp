// Reading VTR.ini.
#include "database/ConnectionSettings.h"

#include <filesystem>
#include <fstream>

namespace database {

std::string ConnectionSettingsPath() { return platform::SystemConfigDir() + "/" + kConnectionSettingsFile; }

ConnectionSettings ReadConnectionSettings(const platform::ProfileFile& profile) {
  ConnectionSettings s;
  // This fallback and "TCP" below repeat the struct's initialisers; change both places together.
  s.ReqTime = profile.ReadInteger("NET", "ReqTime", 15);
  s.Path = profile.ReadString("VTR", "Path", "");
  s.Location = profile.ReadString("VTR", "Location", "");
  // TdmMaster::Connect decodes both values and also keeps these scrambled forms.
  s.Login = profile.ReadString("LN", "L", "");
  s.Password = profile.ReadString("LN", "P", "");
  s.Protocol = profile.ReadString("VTR", "PROTOCOL", "TCP");
  return s;
}

ConnectionSettings ReadConnectionSettings() {
  // Without a file, Path and Location are empty and TdmMaster::Connect builds the database name
  // ":".
  return ReadConnectionSettings(platform::ProfileFile::Load(ConnectionSettingsPath()));
}

std::string ConnectionSettingsProblem(const std::string& path, const ConnectionSettings& settings) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (!std::filesystem::exists(status)) return path + " does not exist";
  if (!std::filesystem::is_regular_file(status)) return path + " is not a file";
  if (!std::ifstream(path, std::ios::binary)) return path + " cannot be read";
  const bool noLocation = settings.Location.empty();
  const bool noPath = settings.Path.empty();
  if (noLocation && noPath) {
    const auto size = std::filesystem::file_size(path, error);
    if (!error && size <= 2) return path + " is empty";
    return path + " names no database ([VTR] Location and Path are empty)";
  }
  if (noLocation) return "[VTR] Location is empty in " + path;
  if (noPath) return "[VTR] Path is empty in " + path;
  return "";
}

}  // namespace database
