// The connection settings file VTR.ini: where the installation's database is and
// with which account to open it. Read only; read again at every connection.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ProfileFile.h"

namespace database {

constexpr const char* kConnectionSettingsFile = "VTR.ini";

// The values as stored: Login and Password still scrambled (DecodeText unscrambles).
struct ConnectionSettings {
  int32_t ReqTime = 15;          // [NET] ReqTime
  std::string Path;              // [VTR] Path
  std::string Location;          // [VTR] Location ("LOCAL": this computer)
  std::string Login;             // [LN] L, scrambled
  std::string Password;          // [LN] P, scrambled
  std::string Protocol = "TCP";  // [VTR] PROTOCOL
};

// The file's place: VTR.ini in platform::SystemConfigDir() (/etc or $APB_SYSTEM_DIR).
std::string ConnectionSettingsPath();

// The settings of a parsed profile, with the defaults for whatever is missing.
ConnectionSettings ReadConnectionSettings(const platform::ProfileFile& profile);
// Loads the file at ConnectionSettingsPath(); a missing file gives the defaults.
// Thread rule: any thread.
ConnectionSettings ReadConnectionSettings();

// What keeps the file at `path`, read as `settings`, from naming a database, for the
// log: "" when nothing; else that it is missing, unreadable or empty, or which of
// [VTR] Location and Path is empty. Thread rule: any thread.
std::string ConnectionSettingsProblem(const std::string& path, const ConnectionSettings& settings);

}  // namespace database
