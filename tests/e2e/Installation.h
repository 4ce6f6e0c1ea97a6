// Test helper: one installation for the end-to-end tests. A demo installation
// database of its own on the test's Firebird server, a temporary folder holding a copy
// of apb-server (so its Torvane.dat is its own), VTR.ini and the run logs, and the
// environment the server runs with. The programs run as real processes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "FbTestEnv.h"

namespace e2e {

// The computer name the tests give the server (APB_COMPUTER_NAME) and how the server
// sees it (upper-cased).
constexpr const char* kComputerName = "e2e-Node";
constexpr const char* kComputerNameUpper = "E2E-NODE";

struct ToolResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs one of the programs to its end (at most timeoutMs) with `input` on standard input.
ToolResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::string& dir, const std::string& input = "", int timeoutMs = 30000);

// Thread rule: one test thread.
class Installation {
 public:
  Installation();
  ~Installation();  // kills a server still running, drops the database
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  const dbtest::FbTarget& Target() const { return target_; }
  const std::string& Dir() const { return dir_.Path(); }
  std::string File(const std::string& name) const { return dir_.File(name); }
  std::string StateFile() const { return dir_.File("bin/Torvane.dat"); }
  const std::string& AdminPassword() const { return adminPassword_; }

  // Creates the database with db/create-db.sh and the arguments (--comp, --port...);
  // the operator password is the administrator password. False with the script's output.
  bool CreateDatabase(const std::vector<std::string>& args, std::string& output);
  // Stores (or replaces) a setting of the settings table.
  void SetSetting(const std::string& section, const std::string& key, const std::string& value);

  // Writes VTR.ini for the database at `location` (host or host/port), with the
  // database account scrambled.
  void WriteVtrIni(const std::string& location);
  // The administrator password travels in a credentials folder instead of the
  // environment, where a wrong value is left to show that the file is preferred.
  void UseCredentialsDirectory();

  // Starts the copy of apb-server; its standard error goes to a log of this run.
  bool StartServer();
  testing_support::ChildProcess& Server() { return *server_; }
  // The current run's log, and the logs of every run so far.
  std::string Log() const;
  std::string AllLogs() const;
  // Waits until the current run's log holds `text` (false at timeout or when the
  // server ended without it).
  bool WaitForLog(const std::string& text, int timeoutMs);
  // The port the current run listens on, from its log (it listens on port 0 when
  // TorvanePort's low 16 bits are 0); 0 when it has not said within timeoutMs.
  uint16_t ListeningPort(int timeoutMs);
  // Sends `sig` and waits for the end; the exit status, or -1 when it did not end.
  int StopServer(int sig = 15, int timeoutMs = 30000);

  // Every secret of this installation: the database password, the administrator
  // password and the scrambled values of VTR.ini.
  std::vector<std::string> Secrets() const;

 private:
  testing_support::TempDir dir_;
  dbtest::FbTarget target_;
  std::string dbFile_;
  std::string dbName_;
  bool created_ = false;
  std::string adminPassword_;
  std::vector<std::string> scrambled_;
  bool credentialsDir_ = false;
  int runs_ = 0;
  std::unique_ptr<testing_support::ChildProcess> server_;
};

}  // namespace e2e

// Occurrences of `needle` in `text`.
size_t CountOf(const std::string& text, const std::string& needle);
