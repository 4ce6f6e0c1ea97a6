// apb-admin commands: scramble and unscramble a VTR.ini credential; print and write
// a state file.
#include "tools/AdminCommands.h"

#include <istream>
#include <ostream>

#include "common/Scramble.h"
#include "platform/Terminal.h"
#include "platform/WipeMemory.h"
#include "tools/ControlCommands.h"
#include "tools/StateCommands.h"

namespace tools {
namespace {

// Runs one apb-admin command per call: the first argument picks a row of a table and that row's
// handler does the work. The scramble and unscramble handlers live here and take their value from
// standard input; the state and control handlers come from the other tools files. The help text is
// built from the same table, so dispatch and help cannot disagree about which commands exist.
// Results go to io.out, prompts and errors to io.err, and each handler's return value becomes the
// exit status.
constexpr size_t kMaxValue = 4096;

// The value on standard input: everything up to the first line break (which is not
// part of it), at most kMaxValue bytes. False when the input is longer.
bool ReadValue(AdminIo& io, const char* prompt, bool hide, std::string& value) {
  // The prompt goes to err so that redirected output holds the result alone.
  if (io.inIsTerminal) io.err << prompt << std::flush;
  platform::NoEcho noEcho(io.inIsTerminal && hide);
  value.clear();
  char c;
  while (io.in.get(c)) {
    // Tested before the size, so exactly 4096 bytes followed by a line break still pass. End of
    // input ends the value too, and empty input gives an empty value and true.
    if (c == '\n') break;
    if (value.size() == kMaxValue) return false;
    value += c;
  }
  // Drops the one carriage return a CRLF line leaves: "abc\r\n" gives "abc".
  if (!value.empty() && value.back() == '\r') value.pop_back();
  // With echo off the typed Enter does not show, so the cursor is moved off the prompt line here.
  if (io.inIsTerminal) io.err << '\n';
  return true;
}

void Wipe(std::string& s) { platform::WipeString(s); }

int Scramble(const std::vector<std::string>& args, AdminIo& io) {
  // Arguments can show up in process listings and shell history, so a value given there is
  // refused, not used.
  if (!args.empty()) {
    io.err << "apb-admin scramble: the value is read from standard input, not from the command line\n";
    return 2;
  }
  std::string value;
  if (!ReadValue(io, "Value to scramble: ", true, value)) {
    io.err << "apb-admin scramble: the value is longer than " << kMaxValue << " bytes\n";
    // After a failed read, value still holds the first 4096 bytes of the secret.
    Wipe(value);
    return 1;
  }
  io.out << common::EncodeText(value) << '\n';
  Wipe(value);
  return io.out.good() ? 0 : 1;
}

int Unscramble(const std::vector<std::string>& args, AdminIo& io) {
  if (!args.empty()) {
    io.err << "apb-admin unscramble: the stored value is read from standard input\n";
    return 2;
  }
  std::string stored;
  if (!ReadValue(io, "Stored value: ", false, stored)) {
    io.err << "apb-admin unscramble: the value is longer than " << kMaxValue << " bytes\n";
    return 1;
  }
  std::string plain = common::DecodeText(stored);
  io.out << plain << '\n';
  Wipe(plain);
  return io.out.good() ? 0 : 1;
}

// Declared ahead because the table needs its address, while its body reads the table through
// Usage.
int Help(const std::vector<std::string>&, AdminIo& io);

// Row order is the order shown in the help. Names must be unique, as the first match wins. A
// command without arguments has "" as usage, never null, because Usage reads its first character.
const std::vector<AdminCommand> kCommands = {
    {"scramble", "", "read a value from standard input and print it scrambled for VTR.ini ([LN] L and P)",
     Scramble},
    {"unscramble", "", "read a scrambled VTR.ini value from standard input and print the plain value",
     Unscramble},
    {"state-dump", "[--state-only] FILE",
     "print what a server would load from FILE (Torvane.dat) and the journal beside it (Torvane.jnl) as "
     "key,stamp,mark lines; --state-only: the state file alone",
     StateDump},
    {"state-build", "FILE",
     "write a state file from key,stamp,mark lines on standard input (all lines checked first); refused "
     "while a "
     "server uses the folder; a journal beside it is set aside",
     StateBuild},
    {"status", "[--json] [--socket PATH]",
     "print what the running server does: its configuration, last save and every client", Status},
    {"save", "[--socket PATH]", "have the running server save its state file now (for a backup)", Save},
    {"help", "", "show this help", Help},
};

void Usage(std::ostream& os) {
  os << "Usage: apb-admin COMMAND [ARGUMENTS]\n\nCommands:\n";
  for (const AdminCommand& c : kCommands) {
    std::string head = std::string(c.name) + (c.usage[0] != '\0' ? std::string(" ") + c.usage : "");
    os << "  " << head;
    // "state-build FILE" is exactly 16 characters and keeps its summary beside it; "save [--socket
    // PATH]" has 20 and pushes it to the next line.
    if (head.size() > 16) {
      os << "\n    " << std::string(16, ' ');  // a long head takes its own line
    } else {
      for (size_t i = head.size(); i < 16; ++i) os << ' ';
    }
    os << "  " << c.summary << '\n';
  }
#ifdef _WIN32
  os << "\nSecrets are never taken from the command line. Examples (Command Prompt):\n"
        "  apb-admin scramble                          & rem asks for the value, not shown\n"
        "  apb-admin state-dump Torvane.dat > register.txt\n"
        "  apb-admin state-build Torvane.dat < register.txt  & rem stop the service first\n"
        "\nstatus and save talk to the running server over its control pipe (\\\\.\\pipe\\apb-server-\n"
        "and a hash of the state folder: APB_STATE_DIR, else this program's folder), which\n"
        "admits the server's account, LocalSystem and elevated administrators. For the\n"
        "service RUR_APB_Server, from a prompt opened with \"Run as administrator\":\n"
        "  apb-admin status            & rem apb-admin.exe beside apb-server.exe\n"
        "  set APB_STATE_DIR=D:\\APB\\state\n"
        "  apb-admin status            & rem the service's APB_STATE_DIR names another folder\n";
#else
  // printf '%s' adds no line break and leaves percent signs and backslashes in the password as
  // they are.
  os << "\nSecrets are never taken from the command line. Examples:\n"
        "  printf '%s' \"$DB_PASSWORD\" | apb-admin scramble\n"
        "  apb-admin state-dump Torvane.dat > register.txt\n"
        "  apb-admin state-build Torvane.dat < register.txt   # the server must not be running\n"
        "\nstatus and save talk to the running server over its control socket, which only the\n"
        "user the server runs as may use (root too is refused unless the server runs as root):\n"
        "  sudo -u apb-server apb-admin status      # the installed service\n";
#endif
}

int Help(const std::vector<std::string>&, AdminIo& io) {
  Usage(io.out);
  return 0;
}

}  // namespace

// Hands out the table itself, not a copy; the reference stays valid until the program ends.
const std::vector<AdminCommand>& AdminCommands() { return kCommands; }

int RunAdmin(const std::vector<std::string>& args, AdminIo& io) {
  if (args.empty()) {
    Usage(io.err);
    return 2;
  }
  const std::string& name = args[0];
  // These two spellings are not rows, so they are matched before the search. Further arguments are
  // ignored.
  if (name == "--help" || name == "-h") return Help({}, io);
  for (const AdminCommand& c : kCommands) {
    // The handler gets only what follows the name: "state-dump --state-only F" passes
    // "--state-only" and "F".
    if (name == c.name) return c.run(std::vector<std::string>(args.begin() + 1, args.end()), io);
  }
  io.err << "apb-admin: unknown command \"" << name << "\"\n\n";
  Usage(io.err);
  return 2;
}

}  // namespace tools
