/*
 * Starts a program with posix_spawnp and collects its standard output through a pipe, then reaps
 * it with waitpid. The child gets the pipe's write end as its stdout, and its copies of both pipe
 * ends are closed.
 */
#include "RunProgram.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zelvan::test {

int RunProgram(const std::vector<std::string>& args, std::string* out) {
  if (args.empty()) return -1;
  int pipeFds[2] = {-1, -1};
  if (pipe(pipeFds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end before reading, so read sees end of file once the child's end
  // closes. The pipe is read to the end before waitpid, so a child with a lot of output cannot
  // block on a full pipe. After a failed spawn the read ends at once, and -1 is returned.
  close(pipeFds[1]);
  std::string text;
  char buffer[65536];
  ssize_t got = 0;
  while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<size_t>(got));
  }
  close(pipeFds[0]);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  if (out != nullptr) *out = std::move(text);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace zelvan::test
