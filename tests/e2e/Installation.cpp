// Installations for the end-to-end tests.
#include "Installation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/Scramble.h"
#include "dbapi/IbxDatabase.h"
#include "dbapi/IbxStatement.h"

namespace e2e {

namespace fs = std::filesystem;
using testing_support::ChildProcess;
using testing_support::ReadWholeFile;
using testing_support::WriteWholeFile;

namespace {

// True when the child has ended (a zombie not yet reaped, or gone), without reaping it.
bool Ended(pid_t pid) {
  const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  // The program name in parentheses may itself hold spaces or a ')', so the last ')' is the one
  // that ends it. The state letter comes two characters later: in "42 (sh) Z 1" the ')' is at
  // index 6 and the Z at 8.
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

}  // namespace

ToolResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::string& dir, const std::string& input, int timeoutMs) {
  // Numbers the .in, .out and .err files, so calls sharing one folder don't overwrite each
  // other's. It is a plain int, which fits the one-thread rule.
  static int counter = 0;
  const std::string base = dir + "/tool-" + std::to_string(counter++);
  WriteWholeFile(base + ".in", input);
  // Standard input from a file: the shell-free way to feed a child.
  ToolResult r;
  ChildProcess p;
  // The word after the script becomes $0 and the rest "$@", so arguments with spaces or quotes
  // arrive unchanged. With exec the program takes the shell's place, and the status and process id
  // are its own.
  const std::vector<std::string> shellArgs = {"-c", "exec \"$0\" \"$@\" < \"$APB_E2E_STDIN\"", program};
  std::vector<std::string> all = shellArgs;
  all.insert(all.end(), args.begin(), args.end());
  if (!p.Start("/bin/sh", all, {"APB_E2E_STDIN=" + base + ".in"}, base + ".out", base + ".err")) return r;
  // A timeout gives -1, as a failed start does, but whatever was written so far is still returned.
  if (!p.Wait(timeoutMs, r.status)) r.status = -1;
  r.out = ReadWholeFile(base + ".out");
  r.err = ReadWholeFile(base + ".err");
  return r;
}

Installation::Installation() : target_(dbtest::ServerTarget()) {
  const std::string file = dbtest::UniqueFile("e2e");
  dbFile_ = target_.dir + "/" + file;
  dbName_ = target_.NameOf(file);
  adminPassword_ = "adm-" + std::to_string(getpid()) + "-Pw7";
  fs::create_directories(File("bin"));
  fs::copy_file(APB_SERVER_PATH, File("bin/apb-server"));
}

Installation::~Installation() {
  // The member's own destructor would run only after this body, so the server is ended here,
  // before its database is dropped.
  server_.reset();  // SIGKILL if still running
  if (created_) dbtest::DropDatabase(target_, dbName_);
}

bool Installation::CreateDatabase(const std::vector<std::string>& args, std::string& output) {
  created_ = dbtest::CreateDemoDatabase(target_, dbName_, args, adminPassword_.c_str(), &output);
  return created_;
}

void Installation::SetSetting(const std::string& section, const std::string& key, const std::string& value) {
  database::IbxDatabase db;
  dbtest::ConnectTo(db, target_, dbName_);
  database::IbxTransaction t(db);
  database::IbxStatement s(db, t);
  t.Start();
  // Matching on section and key makes a second call for the same pair replace the value instead of
  // adding a row.
  s.SetSql(
      "UPDATE OR INSERT INTO INIDATA (ID_SECTION, ID_KEY, ID_STRING) VALUES (:S, :K, :V) "
      "MATCHING (ID_SECTION, ID_KEY)");
  s.ParamByName("S").SetString(section);
  s.ParamByName("K").SetString(key);
  s.ParamByName("V").SetString(value);
  s.ExecQuery();
  s.Close();
  t.Commit();
}

void Installation::WriteVtrIni(const std::string& location) {
  // Kept so that Secrets() can list the very strings written to the file; until this call it lists
  // none of them.
  scrambled_ = {common::EncodeText(target_.user), common::EncodeText(target_.password)};
  std::string text = "[VTR]\nLocation=" + location + "\nPath=" + dbFile_ +
                     "\nPROTOCOL=TCP\n[LN]\nL=" + scrambled_[0] + "\nP=" + scrambled_[1] + "\n";
  WriteWholeFile(File("VTR.ini"), text);
  ::chmod(File("VTR.ini").c_str(), 0600);
}

void Installation::UseCredentialsDirectory() {
  fs::create_directories(File("credentials"));
  WriteWholeFile(File("credentials/apb-admin-password"), adminPassword_ + "\n");
  ::chmod(File("credentials/apb-admin-password").c_str(), 0600);
  // Read when StartServer builds the environment, so it affects only later starts.
  credentialsDir_ = true;
}

bool Installation::StartServer() {
  // Raised before the start, so Log() refers to this run even if the start fails; the first run
  // writes server-1.log and server-1.log.err.
  ++runs_;
  server_ = std::make_unique<ChildProcess>();
  std::vector<std::string> env = {"APB_SYSTEM_DIR=" + Dir(),
                                  "APB_COMPUTER_NAME=" + std::string(kComputerName), "NOTIFY_SOCKET="};
  if (credentialsDir_) {
    env.push_back("CREDENTIALS_DIRECTORY=" + File("credentials"));
    env.push_back("APB_ADMIN_PASSWORD=not-the-password");
  } else {
    env.push_back("CREDENTIALS_DIRECTORY=");
    env.push_back("APB_ADMIN_PASSWORD=" + adminPassword_);
  }
  const std::string log = File("server-" + std::to_string(runs_) + ".log");
  return server_->Start(File("bin/apb-server"), {}, env, log, log + ".err");
}

std::string Installation::Log() const {
  if (runs_ == 0) return "";
  const std::string log = File("server-" + std::to_string(runs_) + ".log");
  return ReadWholeFile(log) + ReadWholeFile(log + ".err");
}

std::string Installation::AllLogs() const {
  std::string all;
  for (int i = 1; i <= runs_; ++i) {
    const std::string log = File("server-" + std::to_string(i) + ".log");
    all += ReadWholeFile(log) + ReadWholeFile(log + ".err");
  }
  return all;
}

bool Installation::WaitForLog(const std::string& text, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // The log is checked before the deadline, so text already there is found even with a timeout
    // of 0.
    if (Log().find(text) != std::string::npos) return true;
    if (!server_ || std::chrono::steady_clock::now() > deadline) return false;
    // The server may have written the text between the check above and its end, hence one more
    // look. Ended() doesn't reap the child, which leaves the exit status for StopServer.
    if (Ended(server_->Pid())) return Log().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

uint16_t Installation::ListeningPort(int timeoutMs) {
  if (!WaitForLog("listening on port ", timeoutMs)) return 0;
  const std::string log = File("server-" + std::to_string(runs_) + ".log");
  // The line may be in either output file, so the one that holds it is passed on.
  for (const std::string& path : {log, log + ".err"}) {
    if (ReadWholeFile(path).find("listening on port ") == std::string::npos) continue;
    return testing_support::WaitForListeningPort(path, 5000);  // the line may still be coming
  }
  return 0;
}

int Installation::StopServer(int sig, int timeoutMs) {
  if (!server_) return -1;
  server_->Signal(sig);
  int status = -1;
  return server_->Wait(timeoutMs, status) ? status : -1;
}

std::vector<std::string> Installation::Secrets() const {
  std::vector<std::string> secrets = scrambled_;
  secrets.push_back(adminPassword_);
  // An empty string is found in every text, so an empty password would make any search for leaked
  // secrets match.
  if (!target_.password.empty()) secrets.push_back(target_.password);
  return secrets;
}

}  // namespace e2e

size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // Continues after the whole match, so overlaps aren't counted: "aa" occurs once in "aaa". The
  // needle must not be empty, or the search would never advance.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}
