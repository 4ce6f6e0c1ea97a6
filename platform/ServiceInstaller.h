// Installation and removal of the service. Linux: a systemd unit naming this
// executable, then systemctl daemon-reload and enable (disable on removal).
// Windows: a service of the service control manager (win/ServiceInstallerWin.cpp):
// own process, automatic start, normal error control, the local system account, no
// dependencies, the binary path quoted; restarted by the manager 5 s, 10 s and 30 s
// after a failure (a crash, or a stop reported with a non-zero exit code; the count
// starts again after a day without one). It takes only the name, the description (as
// the display name), the summary (the service's description) and the executable path
// of UnitDescription, and registers an event-log source of the service's name whose
// messages the executable holds.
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
  // Windows: the service's description, as the Services console shows it; empty:
  // none. Not used on Linux.
  std::string summary{};
  // The locked-down run: an unprivileged user allocated at each start
  // (DynamicUser=), its state and runtime folders under /var/lib and /run, and the
  // credentials. Empty names leave the folders out.
  std::string user{};              // User= with DynamicUser=yes; empty: derived from the unit name
  std::string stateDirectory{};    // StateDirectory= (a single name)
  std::string stateVariable{};     // set to the state folder's path when not empty
  std::string runtimeDirectory{};  // RuntimeDirectory= (a single name)
  std::vector<UnitCredential> credentials{};
  std::string credentialsVariable{};  // set to the credentials folder's path when not empty
  unsigned watchdogSeconds = 60;      // WatchdogSec=; 0: no watchdog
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

// Thread rule: any thread; runs systemctl as a child process and waits for it
// (Windows: calls the service control manager; the place is not used).
InstallResult InstallService(const UnitDescription& unit, const InstallPlace& place);
InstallResult UninstallService(const UnitDescription& unit, const InstallPlace& place);

// Tells the person who asked for INSTALL or UNINSTALL how it went and returns the
// exit status (0 success, 1 failure). Linux: the notes and the message on standard
// output unless silent; a failure on standard error as "<program>: <message>".
// Windows: a message box captioned `program` (for a success only unless silent; a
// failure always), and the same lines on the console when one is attached.
int ShowInstallResult(const InstallResult& result, bool silent, const std::string& program);

}  // namespace platform
