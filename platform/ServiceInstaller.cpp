// Unit file writing (temp file, fsync, rename) and systemctl calls without a shell.
#include "platform/ServiceInstaller.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/SystemError.h"

// Writes, enables and removes the systemd unit file of a service. Installing builds the complete
// text in memory first, so a refused value stops it before the disk is touched; then it puts the
// file in place and calls systemctl. Removal goes the other way: disable, delete, reload. Both
// leave systemctl out when systemd's runtime folder is absent and say so in a note. The helpers
// return false with the reason in a string, which the callers pass on as the result's message.
extern char** environ;

namespace platform {
namespace {

// Trailing slashes are dropped first: "/srv/units/" and the name "demo" give
// "/srv/units/demo.service". A lone "/" is kept.
std::string UnitPath(const UnitDescription& unit, const InstallPlace& place) {
  std::string dir = place.unitDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/" + unit.name + ".service";
}

// A value for ExecStart=: double-quoted, with the characters systemd would take
// as escapes, specifiers or variables written literally.
bool QuoteExecPath(const std::string& path, std::string& out, std::string& error) {
  // Checked before `out` is touched. A control character found later leaves a partial value in
  // `out`, so callers use it only after true.
  if (path.empty() || path[0] != '/') {
    error = "the executable path is not absolute: " + path;
    return false;
  }
  out = "\"";
  for (const char c : path) {
    // Without the cast, the bytes of UTF-8 letters would be negative where char is signed and
    // would count as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      error = "the executable path holds a control character";
      return false;
    }
    // The extra character goes in front of the copied one: /opt/50%/a"b becomes "/opt/50%%/a\"b"
    // with the outer quotes.
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  out += '"';
  return true;
}

// The text goes to a neighbour file that then replaces `path` in one step, so a reader finds
// either the old unit or the complete new one. The temporary file sits in the same folder because
// rename cannot cross file systems. Any failure after the open removes it and leaves the old unit
// as it was.
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string& error) {
  const std::string tmp = path + ".tmp";
  // O_TRUNC empties a leftover from an interrupted run, O_NOFOLLOW makes the open fail if the name
  // is a symbolic link, and O_CLOEXEC keeps the descriptor out of child processes.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    error = "cannot create " + tmp + ": " + SystemErrorText(errno);
    return false;
  }
  const char* failed = nullptr;
  int err = 0;
  size_t done = 0;
  // The mode given to open is cut by the umask and ignored for an existing file: under umask 077 a
  // new file would get 0600 instead of 0644.
  if (::fchmod(fd, 0644) != 0) failed = "set the mode of";
  // A write may take only part of the text, so `done` advances by what was taken and the next call
  // continues there. An interrupted call is repeated without advancing.
  while (failed == nullptr && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = "write";
    } else {
      done += static_cast<size_t>(n);
    }
  }
  // The data must be on disk before the rename; otherwise a crash could leave the final name on an
  // incomplete file.
  if (failed == nullptr && ::fsync(fd) != 0) failed = "flush";
  // Saved before close, which may overwrite errno. The first failure is the one reported; a close
  // error counts only when nothing failed earlier.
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
  // `words` owns the strings that argv points into, so it must stay unchanged and alive until the
  // spawn. Its first entry becomes the child's argv[0], and the list must end with a null pointer.
  std::vector<std::string> words{place.systemctl};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::string what = "systemctl";
  for (const auto& a : args) what += " " + a;
  pid_t pid = 0;
  // posix_spawnp returns the error number instead of setting errno, so the message is made from
  // rc.
  const int rc = ::posix_spawnp(&pid, place.systemctl.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    error = what + " could not be run: " + SystemErrorText(rc);
    return false;
  }
  int status = 0;
  // A signal may interrupt the wait; giving up then would lose the exit status and leave the child
  // unreaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      error = what + ": " + SystemErrorText(errno);
      return false;
    }
  }
  // A child ended by a signal has no exit status, so its message stops at "failed". A status of 1
  // gives, for example, "systemctl daemon-reload failed with exit status 1".
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = what + " failed" +
            (WIFEXITED(status) ? " with exit status " + std::to_string(WEXITSTATUS(status)) : std::string());
    return false;
  }
  return true;
}

// Any stat failure counts as not running, so the callers carry on without systemctl instead of
// failing.
bool SystemdRunning(const InstallPlace& place) {
  struct stat st{};
  return ::stat(place.systemdRuntimeDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Title(const UnitDescription& unit) { return "Service " + unit.name + " (" + unit.description + ")"; }

}  // namespace

InstallPlace DefaultInstallPlace() {
  InstallPlace place;
  const char* dir = std::getenv("APB_UNIT_DIR");
  // A variable that is set but empty counts as unset.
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
  text = "[Unit]\n"
         "Description=" + unit.description + "\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" + exec + "\n"
         "Restart=no\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
  return true;
}

// The steps run in order and the first failure ends them, with `ok` still false. If systemctl
// fails, the unit file stays in place, and another install overwrites it. The service is enabled
// for the next boot but not started here.
InstallResult InstallService(const UnitDescription& unit, const InstallPlace& place) {
  InstallResult r;
  std::string text;
  if (!BuildUnitText(unit, text, r.message)) return r;
  const std::string path = UnitPath(unit, place);
  if (!WriteFileAtomically(path, text, r.message)) return r;
  if (SystemdRunning(place)) {
    // The reload makes the running systemd read the file just written before the unit is enabled.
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
  struct stat st{};
  // lstat looks at the entry itself, so a unit path that is a dangling symbolic link still counts
  // as installed and can be removed.
  if (::lstat(path.c_str(), &st) != 0) {
    r.message = Title(unit) + " is not installed: " + path + ": " + SystemErrorText(errno);
    return r;
  }
  const bool systemd = SystemdRunning(place);
  // Disabled while the unit file still exists, because its [Install] section names the links to
  // remove. If this fails the file is kept, so the removal can be repeated. Disabling does not
  // stop a running service.
  if (systemd && !RunSystemctl(place, {"disable", unit.name + ".service"}, r.message)) return r;
  if (::unlink(path.c_str()) != 0) {
    r.message = "cannot remove " + path + ": " + SystemErrorText(errno);
    return r;
  }
  if (systemd) {
    // Makes systemd forget the definition it loaded from the deleted file.
    if (!RunSystemctl(place, {"daemon-reload"}, r.message)) return r;
  } else {
    r.notes.push_back("systemd is not running: systemctl disable and daemon-reload were skipped");
  }
  r.ok = true;
  r.message = Title(unit) + " uninstalled: " + path + " removed";
  return r;
}

}  // namespace platform
