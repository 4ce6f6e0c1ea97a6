// Test helpers for programs run as child processes: start, signal and reap one; its
// memory, descriptors and CPU time; temporary folders, whole files and waiting for
// text in a log.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// A temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadWholeFile(const std::string& path);  // "" when missing
void WriteWholeFile(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);
// The paths of the files in `dir` whose name starts with `prefix`, sorted.
std::vector<std::string> FilesNamedFrom(const std::string& dir, const std::string& prefix);

// A program run as a child process. Killed (SIGKILL) if still running at destruction.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `program` with `args` and this process's environment, in which the `env`
  // entries ("NAME=value") replace variables of the same name. Standard output is captured into a file when
  // asked.
  bool Start(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& env = {}, const std::string& stdoutFile = "",
             const std::string& stderrFile = "");
  pid_t Pid() const { return pid_; }
  // False once the process has ended; an end found here is kept for Wait().
  bool Running();
  void Signal(int sig);
  // Waits for the end; true with its exit status (128+signal when killed), false on timeout.
  bool Wait(int timeoutMs, int& status);

 private:
  // Takes the end of the process if it has come; true when it has (status kept).
  bool Reap(bool block);

  pid_t pid_ = -1;
  bool ended_ = false;  // reaped: pid_ is no longer ours to signal
  int status_ = 0;
};

// For a child started as another user, who may not enter the folders of the
// checkout or the build (a clone inside a 0700 folder, root's home): copies `program`
// and the files that this process's sanitizer options name (suppressions=...) into
// `folder`, readable and executable by everyone, and appends to `env` the options
// naming the copies. Returns the copy of the program, or "" when a copy failed.
// `folder` must be reachable for that user.
std::string CopyForAnotherUser(const std::string& program, const std::string& folder,
                               std::vector<std::string>& env);

// Resident memory of a process in KiB (VmRSS), or -1.
long ResidentKiB(pid_t pid);
// Memory bounds of the tests are multiplied by this: 1, or 16 in a sanitizer build,
// whose processes hold shadow memory, redzones and a quarantine of freed blocks.
long MemoryBoundScale();
// CPU-time bounds of the tests are multiplied by this: 1, or 4 in a sanitizer build,
// whose instrumented code runs several times slower.
long CpuBoundScale();
// An environment entry that keeps AddressSanitizer's quarantine of freed blocks small
// (this process's ASAN_OPTIONS, with a 4 MiB quarantine), for a child whose resident
// set a test compares over many allocations: with the default 256 MiB quarantine the
// set grows by every block freed until the quarantine is full. No effect elsewhere.
std::string SmallQuarantineEnv();
// Open descriptors of a process, or -1.
long OpenDescriptors(pid_t pid);
// User plus system CPU time a process has used so far, in milliseconds, or -1.
long CpuTimeMs(pid_t pid);
// The TCP ports a process listens on (IPv4 and IPv6, from its descriptors and
// /proc/<pid>/net), each once; empty when it listens on none or cannot be read.
std::vector<uint16_t> ListeningTcpPorts(pid_t pid);

// How often `needle` occurs in the file (0 when it is missing).
size_t CountInFile(const std::string& path, const std::string& needle);
// Waits until the file holds `needle` at least `times` times; false on timeout.
bool WaitForText(const std::string& path, const std::string& needle, int timeoutMs, size_t times = 1);

// The port a server under test listens on, from its log: the number of the
// `occurrence`th "listening on port N" line (1: the first), once that line is
// complete; 0 when it has not come within timeoutMs. Servers under test listen on
// port 0, so that the system picks a free port at the bind, and tell it this way.
uint16_t WaitForListeningPort(const std::string& path, int timeoutMs, size_t occurrence = 1);
// For a server just started with "--port <port>": waits for it to listen (its log
// `path`) and sets `port` to the port it listens on. A server started on a port other
// than 0 (a restart on the port of the run before) must listen on that port. False
// when it does not listen within timeoutMs, or elsewhere.
bool TakeListeningPort(const std::string& path, uint16_t& port, int timeoutMs = 20000);

}  // namespace testing_support
