// Reading VTR.ini.
#include "database/ConnectionSettings.h"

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

}  // namespace database
