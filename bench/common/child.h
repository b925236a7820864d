#pragma once

// The benches start the real binaries and read their output and CPU time from /proc.

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

// A started child; `fd` reads what it writes to the pipe, where it has one.
struct Child {
  pid_t pid = -1;
  int fd = -1;
};

enum class Output {
  ErrorOnPipe,  // standard output stays ours
  BothOnPipe,
};

namespace detail {
inline Child spawnWith(const std::vector<std::string>& argv, posix_spawn_file_actions_t& actions) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Child child;
  if (posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(), environ) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return child;
}
}  // namespace detail

inline Child spawn(const std::vector<std::string>& argv, Output output) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output == Output::BothOnPipe) posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  Child child = detail::spawnWith(argv, actions);
  close(fds[1]);
  if (child.pid < 0) {
    close(fds[0]);
    return child;
  }
  child.fd = fds[0];
  return child;
}

// Its standard output and error appended to `file`.
inline Child spawnToFile(const std::vector<std::string>& argv, const std::string& file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  return detail::spawnWith(argv, actions);
}

// CPU time of the process's living threads in milliseconds, from the scheduler's statistics.
inline double threadsCpuMilliseconds(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(base.c_str());
  if (!tasks) return 0;
  double total = 0;
  while (dirent* e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream stat(base + "/" + e->d_name + "/schedstat");
    double nanoseconds = 0;
    if (stat >> nanoseconds) total += nanoseconds / 1e6;
  }
  closedir(tasks);
  return total;
}

}  // namespace bench
