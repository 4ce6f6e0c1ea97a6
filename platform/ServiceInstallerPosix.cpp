// Unit file writing (temp file, fsync, rename) and systemctl calls without a shell.
#include "platform/ServiceInstaller.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/SystemError.h"

extern char** environ;

namespace platform {
namespace {

std::string UnitPath(const UnitDescription& unit, const InstallPlace& place) {
  std::string dir = place.unitDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/" + unit.name + ".service";
}

// A value for ExecStart=: double-quoted, with the characters systemd would take
// as escapes, specifiers or variables written literally.
bool QuoteExecPath(const std::string& path, std::string& out, std::string& error) {
  if (path.empty() || path[0] != '/') {
    error = "the executable path is not absolute: " + path;
    return false;
  }
  out = "\"";
  for (const char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      error = "the executable path holds a control character";
      return false;
    }
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  out += '"';
  return true;
}

bool WriteFileAtomically(const std::string& path, const std::string& text, std::string& error) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    error = "cannot create " + tmp + ": " + SystemErrorText(errno);
    return false;
  }
  const char* failed = nullptr;
  int err = 0;
  size_t done = 0;
  if (::fchmod(fd, 0644) != 0) failed = "set the mode of";
  while (failed == nullptr && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = "write";
    } else {
      done += static_cast<size_t>(n);
    }
  }
  if (failed == nullptr && ::fsync(fd) != 0) failed = "flush";
  if (failed != nullptr) err = errno;
  if (::close(fd) != 0 && failed == nullptr) {
    failed = "close";
    err = errno;
  }
  if (failed == nullptr && ::rename(tmp.c_str(), path.c_str()) != 0) {
    failed = "rename into place";
    err = errno;
  }
  if (failed != nullptr) {
    error = std::string("cannot ") + failed + " " + tmp + ": " + SystemErrorText(err);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// Runs `systemctl <args...>` and waits; false with the reason on failure.
bool RunSystemctl(const InstallPlace& place, const std::vector<std::string>& args, std::string& error) {
  std::vector<std::string> words{place.systemctl};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::string what = "systemctl";
  for (const auto& a : args) what += " " + a;
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, place.systemctl.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    error = what + " could not be run: " + SystemErrorText(rc);
    return false;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      error = what + ": " + SystemErrorText(errno);
      return false;
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = what + " failed" +
            (WIFEXITED(status) ? " with exit status " + std::to_string(WEXITSTATUS(status)) : std::string());
    return false;
  }
  return true;
}

bool SystemdRunning(const InstallPlace& place) {
  struct stat st = {};
  return ::stat(place.systemdRuntimeDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Title(const UnitDescription& unit) {
  return "Service " + unit.name + " (" + unit.description + ")";
}

// A name systemd takes literally: letters, digits, '.', '_', '-', not starting with '.'.
bool PlainName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name[0] == '.' || name[0] == '-') return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool VariableName(const std::string& name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A path for LoadCredential=: absolute, without blanks, quotes, backslashes or
// control characters; '%' written as "%%" so systemd takes it literally.
bool CredentialPath(const std::string& path, std::string& out, std::string& error) {
  if (path.empty() || path[0] != '/') {
    error = "the credential path is not absolute: " + path;
    return false;
  }
  out.clear();
  for (const char c : path) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == '"' || c == '\'' || c == '\\') {
      error = "the credential path holds a blank, quote, backslash or control character: " + path;
      return false;
    }
    if (c == '%') out += '%';
    out += c;
  }
  return true;
}

}  // namespace

InstallPlace DefaultInstallPlace() {
  InstallPlace place;
  const char* dir = std::getenv("APB_UNIT_DIR");
  place.unitDir = dir != nullptr && *dir != '\0' ? dir : "/etc/systemd/system";
  return place;
}

bool BuildUnitText(const UnitDescription& unit, std::string& text, std::string& error) {
  std::string exec;
  if (!QuoteExecPath(unit.execPath, exec, error)) return false;
  for (const char c : unit.description) {
    if (static_cast<unsigned char>(c) < 0x20) {
      error = "the description holds a control character";
      return false;
    }
  }
  for (const std::string* name : {&unit.user, &unit.stateDirectory, &unit.runtimeDirectory}) {
    if (!name->empty() && !PlainName(*name)) {
      error = "not a plain name for the unit: " + *name;
      return false;
    }
  }
  for (const std::string* name : {&unit.stateVariable, &unit.credentialsVariable}) {
    if (!name->empty() && !VariableName(*name)) {
      error = "not an environment variable name: " + *name;
      return false;
    }
  }
  std::string credentials;
  for (const UnitCredential& c : unit.credentials) {
    std::string path;
    if (!PlainName(c.id) || !CredentialPath(c.path, path, error)) {
      if (error.empty()) error = "not a plain name for a credential: " + c.id;
      return false;
    }
    // The empty value is used when the file is missing: the service then starts
    // as it would without the file, instead of failing to start.
    credentials += "LoadCredential=" + c.id + ":" + path +
                   "\n"
                   "SetCredential=" +
                   c.id + ":\\n\n";
  }
  std::string environment;
  if (!unit.stateVariable.empty() && !unit.stateDirectory.empty()) {
    environment += "Environment=" + unit.stateVariable + "=%S/" + unit.stateDirectory + "\n";
  }
  if (!unit.credentialsVariable.empty() && !unit.credentials.empty()) {
    environment += "Environment=" + unit.credentialsVariable + "=%d\n";
  }
  std::string folders;
  if (!unit.stateDirectory.empty()) {
    folders += "StateDirectory=" + unit.stateDirectory + "\nStateDirectoryMode=0700\n";
  }
  if (!unit.runtimeDirectory.empty()) {
    folders += "RuntimeDirectory=" + unit.runtimeDirectory + "\nRuntimeDirectoryMode=0700\n";
  }
  // An executable in a home folder must stay visible to the service.
  const bool inHome = unit.execPath.rfind("/home/", 0) == 0 || unit.execPath.rfind("/root/", 0) == 0 ||
                      unit.execPath.rfind("/run/user/", 0) == 0;
  text =
      "[Unit]\n"
      "Description=" +
      unit.description +
      "\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "NotifyAccess=main\n"
      "ExecStart=" +
      exec +
      "\n"
      // A failure (exit status other than 0, a signal, a missed watchdog ping)
      // restarts the service; a stop that ends with status 0 does not.
      "Restart=on-failure\n"
      "RestartSec=5s\n" +
      (unit.watchdogSeconds > 0 ? "WatchdogSec=" + std::to_string(unit.watchdogSeconds) + "s\n"
                                : std::string()) +
      "\n"
      "# Runs as a user allocated at each start, with its own state and runtime\n"
      "# folders; the settings reach it as credentials.\n"
      "DynamicUser=yes\n" +
      (unit.user.empty() ? std::string() : "User=" + unit.user + "\n") + folders + environment + credentials +
      "UMask=0077\n"
      "LimitNOFILE=65536\n"
      "\n"
      "# The sandbox: it listens on TCP, connects to the database server over TCP,\n"
      "# writes its state folder and talks to systemd; nothing else.\n"
      "CapabilityBoundingSet=\n"
      "AmbientCapabilities=\n"
      "NoNewPrivileges=yes\n"
      "PrivateTmp=yes\n"
      "PrivateDevices=yes\n"
      "PrivateUsers=yes\n"
      "PrivateIPC=yes\n"
      "DevicePolicy=closed\n"
      "ProtectSystem=strict\n"
      "ProtectHome=" +
      std::string(inHome ? "read-only" : "yes") +
      "\n"
      "ProtectHostname=yes\n"
      "ProtectClock=yes\n"
      "ProtectKernelTunables=yes\n"
      "ProtectKernelModules=yes\n"
      "ProtectKernelLogs=yes\n"
      "ProtectControlGroups=yes\n"
      "ProtectProc=invisible\n"
      "ProcSubset=pid\n"
      "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n"
      "RestrictNamespaces=yes\n"
      "RestrictRealtime=yes\n"
      "RestrictSUIDSGID=yes\n"
      "LockPersonality=yes\n"
      "MemoryDenyWriteExecute=yes\n"
      "RemoveIPC=yes\n"
      "KeyringMode=private\n"
      "SystemCallArchitectures=native\n"
      "SystemCallFilter=@system-service\n"
      "SystemCallFilter=~@privileged\n"
      "SystemCallErrorNumber=EPERM\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  return true;
}

InstallResult InstallService(const UnitDescription& unit, const InstallPlace& place) {
  InstallResult r;
  std::string text;
  if (!BuildUnitText(unit, text, r.message)) return r;
  const std::string path = UnitPath(unit, place);
  if (!WriteFileAtomically(path, text, r.message)) return r;
  if (SystemdRunning(place)) {
    if (!RunSystemctl(place, {"daemon-reload"}, r.message)) return r;
    if (!RunSystemctl(place, {"enable", unit.name + ".service"}, r.message)) return r;
  } else {
    r.notes.push_back("systemd is not running: systemctl daemon-reload and enable were skipped");
  }
  r.ok = true;
  r.message = Title(unit) + " installed: " + path;
  return r;
}

InstallResult UninstallService(const UnitDescription& unit, const InstallPlace& place) {
  InstallResult r;
  const std::string path = UnitPath(unit, place);
  struct stat st = {};
  if (::lstat(path.c_str(), &st) != 0) {
    r.message = Title(unit) + " is not installed: " + path + ": " + SystemErrorText(errno);
    return r;
  }
  const bool systemd = SystemdRunning(place);
  if (systemd && !RunSystemctl(place, {"disable", unit.name + ".service"}, r.message)) return r;
  if (::unlink(path.c_str()) != 0) {
    r.message = "cannot remove " + path + ": " + SystemErrorText(errno);
    return r;
  }
  if (systemd) {
    if (!RunSystemctl(place, {"daemon-reload"}, r.message)) return r;
  } else {
    r.notes.push_back("systemd is not running: systemctl disable and daemon-reload were skipped");
  }
  r.ok = true;
  r.message = Title(unit) + " uninstalled: " + path + " removed";
  return r;
}

int ShowInstallResult(const InstallResult& result, bool silent, const std::string& program) {
  if (!result.ok) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), result.message.c_str());
    return 1;
  }
  if (!silent) {
    for (const auto& note : result.notes) std::printf("%s\n", note.c_str());
    std::printf("%s\n", result.message.c_str());
  }
  return 0;
}

}  // namespace platform
