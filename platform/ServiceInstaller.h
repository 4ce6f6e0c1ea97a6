// Installation and removal of the service as a systemd unit: the unit file naming
// this executable, then systemctl daemon-reload and enable (disable on removal).
#pragma once

#include <string>
#include <vector>

namespace platform {

// A file systemd hands to the service as a credential: copied at each start into a
// folder only the service's user can read ($CREDENTIALS_DIRECTORY), so the file
// itself may stay readable by root alone. A missing file gives an empty credential.
struct UnitCredential {
  std::string id;    // file name in the credentials folder
  std::string path;  // absolute path of the file it is loaded from
};

struct UnitDescription {
  std::string name;         // unit name without ".service"
  std::string description;  // Description=
  std::string execPath;     // absolute path of the executable
  // The locked-down run: an unprivileged user allocated at each start
  // (DynamicUser=), its state and runtime folders under /var/lib and /run, and the
  // credentials. Empty names leave the folders out.
  std::string user{};             // User= with DynamicUser=yes; empty: derived from the unit name
  std::string stateDirectory{};   // StateDirectory= (a single name)
  std::string stateVariable{};    // set to the state folder's path when not empty
  std::string runtimeDirectory{}; // RuntimeDirectory= (a single name)
  std::vector<UnitCredential> credentials{};
  std::string credentialsVariable{};  // set to the credentials folder's path when not empty
  unsigned watchdogSeconds = 60;    // WatchdogSec=; 0: no watchdog
};

// Where the unit goes and how systemd is reached. The program uses
// DefaultInstallPlace(); tests point the fields elsewhere.
struct InstallPlace {
  std::string unitDir;                                    // APB_UNIT_DIR, else /etc/systemd/system
  std::string systemdRuntimeDir = "/run/systemd/system";  // present while systemd runs
  std::string systemctl = "systemctl";                    // looked up in PATH
};
InstallPlace DefaultInstallPlace();

// The unit file's text: Type=notify, restart on failure (a stop with exit status 0 is
// not restarted), the watchdog, the sandbox, WantedBy=multi-user.target. False with
// the reason when a path or name cannot be written into a unit safely (relative,
// control characters, a folder name that is not a plain name).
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
