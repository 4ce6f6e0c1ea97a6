// apb-server: the process entry of the anti-passback service. Handles the INSTALL,
// UNINSTALL and SILENT switches, otherwise runs the service in the foreground until
// it has stopped.
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/IBDB.h"
#include "database/StartupConnect.h"
#include "exchange/FrameInterface.h"
#include "platform/Allocator.h"
#include "platform/ControlSocket.h"
#include "platform/Environment.h"
#include "platform/ProcessInfo.h"
#include "platform/ProfileFile.h"
#include "platform/ServiceApplication.h"
#include "platform/ServiceInstaller.h"
#include "platform/ThreadMessages.h"
#include "service/ApbServer.h"

namespace {

// The text of --help: the part of each system, then the environment the program reads
// and the files it keeps, from the tables below, which both systems' helps share.
#ifdef _WIN32
constexpr const char* kHelpHead =
    "Usage: apb-server [-INSTALL | -UNINSTALL] [-SILENT] | --help\n"
    "\n"
    "Kelvor APB Service: the anti-passback server, the Windows service RUR_APB_Server.\n"
    "Started by the service control manager it runs as that service. Started from a\n"
    "console it runs in the foreground until Ctrl-C, Ctrl-Break or the console closes\n"
    "(stop). The exit status is 0 after a normal stop and 1 when a failure ended the\n"
    "service.\n"
    "\n"
    "Switches (\"-\" or \"/\", any letter case), from an administrator's prompt:\n"
    "  INSTALL    register the service RUR_APB_Server (\"Kelvor APB Service\") with the\n"
    "             service control manager: this program's path, automatic start, the\n"
    "             LocalSystem account, restarted 5 s, 10 s and 30 s after a failure (the\n"
    "             count starts again after a day without one); and the event-log\n"
    "             source RUR_APB_Server\n"
    "  UNINSTALL  remove the service (stop it first) and its event-log source\n"
    "  SILENT     with INSTALL or UNINSTALL: no message box for a success (a failure\n"
    "             is always shown)\n"
    "\n"
    "Start, stop and look: net start RUR_APB_Server, net stop RUR_APB_Server,\n"
    "sc query RUR_APB_Server, sc qfailure RUR_APB_Server, or the Services console\n"
    "(services.msc). A failure stops the service with a non-zero exit code and the\n"
    "service control manager restarts it; when the installation designates another\n"
    "computer the service stops normally and is not restarted.\n"
    "\n"
    "Event log: the service writes to the Application log under the source\n"
    "RUR_APB_Server: Event Viewer, Windows Logs > Application, or\n"
    "  wevtutil qe Application /c:50 /rd:true /f:text\n"
    "    /q:\"*[System[Provider[@Name='RUR_APB_Server']]]\"\n"
    "\n"
    "Settings: the service takes the variables below from the Environment value of its\n"
    "registry key (REG_MULTI_SZ, one NAME=value a line), read at each start:\n"
    "  reg add HKLM\\SYSTEM\\CurrentControlSet\\Services\\RUR_APB_Server /v Environment\n"
    "    /t REG_MULTI_SZ /d \"APB_JOURNAL=sync\\0APB_DISPATCH=tick\" /f\n"
    "Every local user can read that key: the password belongs in its file (below).\n";
#else
// Printed exactly as written: nothing wraps these lines later, so each must be kept short enough
// for a terminal by hand. The text ends with a single newline, which HelpText relies on to get one
// blank line before the "Environment:" heading.
constexpr const char* kHelpHead =
    "Usage: apb-server [-INSTALL | -UNINSTALL] [-SILENT] | --print-unit[=PATH] | --help\n"
    "\n"
    "Kelvor APB Service: the anti-passback server. Without a switch it runs the service\n"
    "RUR_APB_Server in the foreground until SIGTERM or SIGINT (stop), SIGPWR (system\n"
    "shutdown); SIGHUP reports its status. The exit status is 0 after a normal stop and\n"
    "1 when a failure ended the service.\n"
    "\n"
    "Switches (\"-\" or \"/\", any letter case):\n"
    "  INSTALL    write the systemd unit RUR_APB_Server.service naming this executable,\n"
    "             then systemctl daemon-reload and enable (skipped without systemd)\n"
    "  UNINSTALL  systemctl disable, remove the unit, systemctl daemon-reload\n"
    "  SILENT     with INSTALL or UNINSTALL: no success message (failures are still\n"
    "             reported on standard error)\n"
    "  --print-unit[=PATH]\n"
    "             print the unit INSTALL would write, for the executable PATH\n"
    "             (default: this executable), and do nothing else\n"
    "\n"
    "The unit runs the service as a user systemd allocates at each start\n"
    "(DynamicUser=), in a sandbox, with the state folder /var/lib/apb-server\n"
    "(APB_STATE_DIR) and the runtime folder /run/apb-server. VTR.ini (read from\n"
    "APB_SYSTEM_DIR at install time, default /etc) and the administrator password\n"
    "file /etc/apb-server/admin-password reach it as credentials, so both can stay\n"
    "readable by root alone. A failure restarts it; so does a watchdog timeout.\n";
#endif

// A row of the help's two-column lists: the name from column 2, the text (lines
// parted by '\n') from column 25, beginning on the name's line when the name leaves
// room for it. A row without a name continues the one above.
struct HelpRow {
  // Must not be null, because AppendRows looks at its first character. An empty string marks a
  // continuation row. Names of up to 21 characters share a line with their text; a longer one gets
  // a line to itself.
  const char* name;
  const char* text;
};

// Every variable the server reads, described once; where the systems differ, the
// row says what holds on the one this program is built for.
constexpr HelpRow kEnvironment[] = {
#ifndef _WIN32
    {"APB_UNIT_DIR", "directory of the unit file (default /etc/systemd/system)"},
#endif
    {"APB_STATE_DIR",
     "folder of the state file, its journal and the lock file\n"
     "apb-server.lock (an existing absolute path; default:\n"
     "the folder of this executable)"},
#ifdef _WIN32
    {"APB_SYSTEM_DIR",
     "folder of VTR.ini (default: the Windows folder, normally\n"
     "C:\\Windows)"},
    {"APB_COMPUTER_NAME",
     "this computer's name as the installation knows it\n"
     "(default: the computer name, as \"hostname\" shows it)"},
    {"CREDENTIALS_DIRECTORY",
     "folder of the file apb-admin-password, the administrator\n"
     "password of the start-up login (default\n"
     "%ProgramData%\\RUR_APB_Server; give only SYSTEM and\n"
     "Administrators access to it, with icacls)"},
#else
    {"APB_SYSTEM_DIR", "folder of VTR.ini (default /etc)"},
    {"APB_COMPUTER_NAME",
     "this computer's name as the installation knows it\n"
     "(default: the host name up to its first dot)"},
    {"CREDENTIALS_DIRECTORY",
     "with the file apb-admin-password: the administrator\n"
     "password of the start-up login (systemd LoadCredential=)"},
#endif
    {"APB_ADMIN_PASSWORD", "that password when there is no such file"},
    {"APB_DISPATCH",
     "tick (default): socket events once a second; immediate:\n"
     "as they arrive, accepted records passed on at once"},
    {"APB_ALLOWED_CLIENTS",
     "addresses and CIDR ranges clients may connect from,\n"
     "comma-separated (default: any address)"},
    {"APB_MAX_CONNECTIONS_PER_ADDRESS",
     "simultaneous connections from one address (default 64;\n"
     "0: no cap); more are closed at once"},
    {"APB_ACK_TIMEOUT",
     "seconds records may wait for a client's acknowledgement\n"
     "before the client is closed (default 300; 1-86400)"},
    {"APB_QUEUE_BUDGET",
     "records all send queues may hold together; past it the\n"
     "client with the largest queue is closed (default\n"
     "4000000; 1-1000000000)"},
    {"APB_OUTPUT_BUDGET",
     "MiB of unsent output all client connections may hold\n"
     "together; past it no connection with output waiting is\n"
     "handed a batch, and a quarter above it the one holding\n"
     "the most is closed (default 256; 1-1048576, 1-2048 in\n"
     "a 32-bit build)"},
    {"APB_DEAD_LINK_SECONDS",
     "seconds a client connection's peer may give no sign of\n"
     "life (keepalive probes, sent data unacknowledged) before\n"
     "the system closes it (default 60; 0: off, 5-86400)"},
    {"APB_TIME_EVERY",
     "seconds without anything sent to a client after which\n"
     "it is sent a \"TIME\" message (default 0: never; 0-86400)"},
    {"APB_CATCH_UP",
     "off (default): a connection receives what is passed on\n"
     "after it came; missed: first what its address missed\n"
     "since it stopped taking deliveries; register: first\n"
     "the whole register"},
    {"APB_CATCH_UP_RECORDS",
     "records passed on that a position of missed may lie\n"
     "behind, else the whole register (default 1000000;\n"
     "1-100000000)"},
    {"APB_CATCH_UP_SECONDS",
     "seconds an address's position is kept, else the whole\n"
     "register (default 3600; 1-604800)"},
    {"",
     "A malformed value of one of these from\n"
     "APB_ALLOWED_CLIENTS on stops the start, with the reason"},
#ifdef _WIN32
    {"APB_CONTROL_SOCKET",
     "the named pipe of apb-admin status and save, \\\\.\\pipe\\NAME\n"
     "(default: \\\\.\\pipe\\apb-server- and a hash of the state\n"
     "folder); the server's account, LocalSystem and elevated\n"
     "administrators may connect"},
#else
    {"APB_CONTROL_SOCKET",
     "path of the control socket of apb-admin status and save\n"
     "(default: apb-server.sock in RUNTIME_DIRECTORY when\n"
     "systemd sets it, else in the state folder); only the\n"
     "user the server runs as may connect"},
#endif
    {"APB_JOURNAL",
     "sync (default): accepted records are written to the\n"
     "journal Torvane.jnl and flushed to the disk before their\n"
     "batch is acknowledged; write: written, not flushed\n"
     "(survives a crash of the process, not a power cut);\n"
     "off: no journal, only the state file. Any other value\n"
     "stops the start"},
    {"APB_METRICS_LISTEN",
     "host:port where Prometheus metrics are served over HTTP\n"
     "at /metrics: an IPv4 address, localhost, or [IPv6\n"
     "address] where supported (default: not served; prefer\n"
     "127.0.0.1). A malformed value stops the start; an\n"
     "endpoint that cannot start is logged and the server\n"
     "runs on"},
#ifndef _WIN32
    {"NOTIFY_SOCKET", "status reports to the service manager (set by systemd)"},
    {"WATCHDOG_USEC",
     "the service manager's watchdog interval: the supervision\n"
     "loop reports at about half of it (set by systemd)"},
    {"JOURNAL_STREAM",
     "log lines with priority prefixes when it names standard\n"
     "error (set by systemd)"},
#endif
};

// Laid out by the same rules as kEnvironment, with file names in the name column. The rows differ
// by system: the control socket is a file only outside Windows, and the password file is listed
// here only for Windows because the other help head already gives its path.
constexpr HelpRow kFiles[] = {
    {"Torvane.dat", "the passage register, in the state folder"},
    {"Torvane.jnl", "the records accepted since Torvane.dat was last saved"},
    {"apb-server.lock",
     "held while a server uses the state folder; a second\n"
     "server on the same folder does not start"},
#ifndef _WIN32
    {"apb-server.sock", "the control socket (see APB_CONTROL_SOCKET), 0600"},
#endif
    {"VTR.ini", "the database connection settings, in APB_SYSTEM_DIR"},
#ifdef _WIN32
    {"apb-admin-password", "the administrator password, in CREDENTIALS_DIRECTORY"},
#endif
};

// Appends to out without clearing it, so the caller can put headings between tables. Each row
// gives one output line per line of its text, plus one more when the name is too long to share the
// first. Taking a span lets tables of different lengths use the same code.
void AppendRows(std::string& out, std::span<const HelpRow> rows) {
  constexpr size_t kTextColumn = 25;
  for (const HelpRow& row : rows) {
    // A continuation row starts from an empty line, so the padding below turns it into 25 spaces
    // and its text lines up under the row above.
    std::string line = row.name[0] == '\0' ? "" : std::string("  ") + row.name;
    // The 2 is the smallest gap between name and text. CREDENTIALS_DIRECTORY has 21 characters: 2
    // + 21 + 2 is 25, so it just fits. APB_MAX_CONNECTIONS_PER_ADDRESS has 31, which makes 35, so
    // it is written alone.
    if (line.size() + 2 > kTextColumn) {
      out += line + "\n";
      // Empties the line so that the first line of text below is indented with spaces instead of
      // following the long name.
      line.clear();
    }
    std::string_view text = row.text;
    for (;;) {
      // On the last line of the text this is npos, and substr(0, npos) then takes all that
      // remains, so a text needs no closing newline. One that had it would add a line of bare
      // padding.
      const size_t end = text.find('\n');
      // This can only lengthen the line, never cut a name: whatever is left in it at this point
      // has at most 23 characters. From the second pass on it is empty and becomes pure
      // indentation.
      line.resize(kTextColumn, ' ');
      line += text.substr(0, end);
      out += line + "\n";
      line.clear();
      // Has to come before remove_prefix: npos + 1 wraps round to 0, so nothing would be removed
      // and the last line would repeat without end.
      if (end == std::string_view::npos) break;
      text.remove_prefix(end + 1);
    }
  }
}

// Joins the head chosen for this system with the two tables. The newline that opens each heading
// makes the blank line before it, since both the head and AppendRows end their output with a
// newline.
std::string HelpText() {
  std::string text = kHelpHead;
  text += "\nEnvironment:\n";
  AppendRows(text, kEnvironment);
  text += "\nFiles:\n";
  AppendRows(text, kFiles);
  return text;
}

// Used in two places that must agree: main matches the argument against it, and PrintUnit uses its
// length to find where the path starts.
constexpr const char* kPrintUnit = "--print-unit";

// The unit of the service for the executable at execPath: the one INSTALL writes and
// the package installs.
platform::UnitDescription ServerUnit(const service::TSKD_APB_Server& module, const std::string& execPath) {
  // The first three members are filled by position, so their order matters: service name, display
  // name, then executable path. The rest are set by name below.
  platform::UnitDescription unit{module.Name(), module.DisplayName(), execPath};
  unit.summary =
      "Anti-passback server of the access-control installation: keeps the latest passage of each key and "
      "passes accepted passages on to the door controllers.";
  unit.user = "apb-server";
  // A bare name, not a path. The help text gives the resulting folder as /var/lib/apb-server, so a
  // change here has to be made there too.
  unit.stateDirectory = "apb-server";
  unit.stateVariable = "APB_STATE_DIR";
  // apb-admin looks for the control socket in this folder under /run.
  unit.runtimeDirectory = platform::kInstalledRuntimeDirectory;
  // Each pair is the credential's name and the file it is taken from. The VTR.ini path is worked
  // out now, while the unit is being described, so the APB_SYSTEM_DIR of the installing or
  // printing process decides it, not that of the running service.
  unit.credentials = {{"VTR.ini", platform::SystemConfigDir() + "/VTR.ini"},
                      {database::kAdminPasswordFile, "/etc/apb-server/admin-password"}};
  // The same variable plays a second part here: at install time it says where VTR.ini is taken
  // from, while in the unit it is tied to the credentials, through which the service receives that
  // file.
  unit.credentialsVariable = "APB_SYSTEM_DIR";
  // By the help text the supervision loop reports at about half the interval, so 60 means a report
  // roughly every 30 seconds. A lower value leaves less room for a slow pass before the service is
  // restarted.
  unit.watchdogSeconds = 60;
  return unit;
}

// Expects arg to be the bare switch or the switch followed by "=", which main has checked. The
// path is passed on as given, without a test here that it exists, so a unit can be printed for a
// program installed elsewhere.
int PrintUnit(const service::TSKD_APB_Server& module, const std::string& arg) {
  // The switch has 12 characters, so for "--print-unit=/opt/apb" the path starts at 13, just past
  // the "=". With "--print-unit=" the argument is still longer than the switch, so the path is
  // empty and this executable is not used instead.
  const std::string path = arg.size() > std::string(kPrintUnit).size()
                               ? arg.substr(std::string(kPrintUnit).size() + 1)
                               : platform::ExecutablePath();
  std::string text, error;
  // Standard output stays empty on failure: the reason goes to standard error and the status is 1,
  // so a script that redirects the unit to a file can tell.
  if (!platform::BuildUnitText(ServerUnit(module, path), text, error)) {
    std::fprintf(stderr, "apb-server: %s\n", error.c_str());
    return 1;
  }
  // fputs adds no newline of its own, so the output is exactly the text that was built.
  std::fputs(text.c_str(), stdout);
  return 0;
}

// Call it for Install or Uninstall only: every action other than Install takes the uninstall
// branch. main keeps to this by returning earlier for Help and Invalid and by testing for Run
// before the call.
int InstallOrUninstall(const platform::CommandLine& cl, const service::TSKD_APB_Server& module) {
  // Both directions use the same description and place, so an uninstall looks for the service
  // under the name an install gave it.
  const platform::UnitDescription unit = ServerUnit(module, platform::ExecutablePath());
  const platform::InstallPlace place = platform::DefaultInstallPlace();
  const platform::InstallResult r = cl.action == platform::CommandLine::Action::Install
                                        ? platform::InstallService(unit, place)
                                        : platform::UninstallService(unit, place);
  // Gives the process its exit status as well as telling the user the outcome; cl.silent carries
  // the SILENT switch.
  return platform::ShowInstallResult(r, cl.silent, "apb-server");
}

}  // namespace

// Settles the process-wide setup first, then picks one path: print the unit, show help, reject the
// command line, install or uninstall, or run the service. Status 2 is returned here for a command
// line that could not be understood, apart from the 1 used for a failure.
int main(int argc, char** argv) {
  // Before any thread exists: the control signals reach only the control thread, and
  // a client that vanishes cannot kill the process with SIGPIPE.
  platform::TuneAllocator();
  platform::PrepareProcessSignals();
  // Records the calling thread, so it has to be called from main itself. It is done before the
  // application is made, whose message loop serves this thread.
  platform::SetMainThreadId(platform::CurrentThreadId());

  const std::vector<std::string> args = platform::CommandLineArguments(argc, argv);  // UTF-8 on Windows too
  // rfind with position 0 tests for a prefix without searching further. The switch counts only as
  // the sole argument: "--print-unitX", or the switch together with another argument, goes on to
  // ParseCommandLine.
  if (args.size() == 1 && (args[0] == kPrintUnit || args[0].rfind(std::string(kPrintUnit) + "=", 0) == 0)) {
    // Needed just for the name and display name that ServerUnit reads; it is never handed to a
    // ServiceApplication, so no service is run.
    service::TSKD_APB_Server module;
    return PrintUnit(module, args[0]);
  }
  const platform::CommandLine cl = platform::ParseCommandLine(args);
  switch (cl.action) {
    case platform::CommandLine::Action::Help:
      std::fputs(HelpText().c_str(), stdout);
      return 0;
    case platform::CommandLine::Action::Invalid:
      std::fprintf(stderr, "apb-server: %s\nTry 'apb-server --help'.\n", cl.error.c_str());
      return 2;
    // Install, Uninstall and Run go on below, where a module is needed; help and errors have
    // returned without making one.
    default:
      break;
  }

  // Declared before the application that refers to it, so it is destroyed after it. Swapping the
  // two would leave the application with a module that is already gone.
  service::TSKD_APB_Server module;
  if (cl.action != platform::CommandLine::Action::Run) return InstallOrUninstall(cl, module);
  platform::ServiceApplication application(module);
  // Database events (and the master module's timer) reach the module through the
  // main thread's message loop; a message for a module already gone reaches nothing.
  application.SetMessageHook([](const platform::ThreadMessage& m) {
    // The sweep tick is tried only for messages the database dispatcher did not take, so no
    // message is handled by both.
    if (!database::DispatchAppMessage(m)) exchange::DispatchSweepTick(m);
  });
  return application.Run();
}
