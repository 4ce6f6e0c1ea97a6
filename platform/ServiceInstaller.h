// Installation and removal of the service as a systemd unit: the unit file naming
// this executable, then systemctl daemon-reload and enable (disable on removal).
#pragma once

#include <string>
#include <vector>

namespace platform {

struct UnitDescription {
  std::string name;         // unit name without ".service"
  std::string description;  // Description=
  std::string execPath;     // absolute path of the executable
};

// Where the unit goes and how systemd is reached. The program uses
// DefaultInstallPlace(); tests point the fields elsewhere.
struct InstallPlace {
  std::string unitDir;                                    // APB_UNIT_DIR, else /etc/systemd/system
  std::string systemdRuntimeDir = "/run/systemd/system";  // present while systemd runs
  std::string systemctl = "systemctl";                    // looked up in PATH
};
InstallPlace DefaultInstallPlace();

// The unit file's text: Type=notify, no restart, WantedBy=multi-user.target. False
// with the reason when the path cannot be written into a unit safely (relative,
// control characters).
bool BuildUnitText(const UnitDescription& unit, std::string& text, std::string& error);

struct InstallResult {
  bool ok = false;
  std::string message;             // success text, or the failure
  std::vector<std::string> notes;  // informative lines (systemctl skipped, ...)
};

// Thread rule: any thread; runs systemctl as a child process and waits for it.
InstallResult InstallService(const UnitDescription& unit, const InstallPlace& place);
InstallResult UninstallService(const UnitDescription& unit, const InstallPlace& place);

}  // namespace platform
