// RunScript through posix_spawn, with the output read from a pipe.
#include "RunScript.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

// Runs a program with an edited copy of this process's environment and gathers what it prints. The
// strings are copied first, and the pointer arrays for posix_spawn() point into those copies. The
// parent then reads the pipe to its end before it waits for the exit status.
extern char** environ;

namespace dbtest {

bool RunScript(const std::vector<std::string>& argvIn, const std::vector<std::string>& set,
               const std::vector<std::string>& remove, std::string* output) {
  std::vector<std::string> argv = argvIn;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    bool removed = false;
    for (const std::string& name : remove) {
      // The = must follow the name, so removing PATH leaves PATHEXT alone.
      if (std::strncmp(*e, name.c_str(), name.size()) == 0 && (*e)[name.size()] == '=') removed = true;
    }
    if (!removed) env.emplace_back(*e);
  }
  env.insert(env.end(), set.begin(), set.end());
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);

  int pipeFds[2];
  if (pipe(pipeFds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, av[0], &actions, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent holds the write end, read() below never sees the end of the output.
  close(pipeFds[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  if (rc != 0) return false;
  int status = 0;
  // Waiting before reading could hang, with the child blocked on a full pipe.
  waitpid(pid, &status, 0);
  if (output != nullptr) *output = text;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace dbtest
