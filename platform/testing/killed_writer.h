#pragma once

// Crash tests of a store: the test program runs itself again as a writer (one test of it,
// chosen by filter) and kills it with SIGKILL in the middle of its work.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace platform::testing {

inline constexpr const char* kKilledWriterPipeVariable = "VESK_KILLED_WRITER_PIPE";

// In the writer: true when this process was started as one (the writer test skips otherwise).
inline bool isKilledWriter() { return std::getenv(kKilledWriterPipeVariable) != nullptr; }

// In the writer: tells the parent that one more write completed.
inline void reportWriteCompleted() {
  static const int fd = std::atoi(std::getenv(kKilledWriterPipeVariable));
  const char byte = 1;
  if (::write(fd, &byte, 1) != 1) std::_Exit(3);
}

struct KilledWriterRound {
  int completedWrites = 0;  // reported before the kill
  bool killed = false;      // ended by the signal, not on its own
};

// Starts the writer with `environment` (NAME=value entries added to this process's),
// waits until it reported `writes` completed writes, then `delayMicroseconds` more, so that
// the kill lands anywhere in the next write, and kills it. The wait is bounded by the writer: it
// ends (and the pipe closes) if it stops writing.
inline KilledWriterRound runAndKillWriter(const std::string& gtestFilter,
                                          const std::vector<std::string>& environment, int writes,
                                          long delayMicroseconds) {
  KilledWriterRound round;
  int fds[2];
  if (::pipe(fds) != 0) return round;
  // Everything the child needs is made before fork: after it only exec is safe.
  std::vector<std::string> childEnvironment;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = entry.rfind(std::string(kKilledWriterPipeVariable) + "=", 0) == 0;
    for (const auto& added : environment) {
      replaced = replaced || entry.rfind(added.substr(0, added.find('=') + 1), 0) == 0;
    }
    if (!replaced) childEnvironment.push_back(std::move(entry));
  }
  for (const auto& added : environment) childEnvironment.push_back(added);
  childEnvironment.push_back(std::string(kKilledWriterPipeVariable) + "=" + std::to_string(fds[1]));
  std::vector<char*> envp;
  for (auto& entry : childEnvironment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string arg0 = "killed-writer", arg1 = "--gtest_filter=" + gtestFilter;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);

  const pid_t pid = ::fork();
  if (pid < 0) return round;
  if (pid == 0) {
    ::dup2(devnull, STDOUT_FILENO);
    ::dup2(devnull, STDERR_FILENO);
    ::close(fds[0]);
    ::execve("/proc/self/exe", argv, envp.data());
    ::_exit(127);
  }
  ::close(devnull);
  ::close(fds[1]);
  char byte;
  while (round.completedWrites < writes && ::read(fds[0], &byte, 1) == 1) ++round.completedWrites;
  // Only spreads the kills over the write; no outcome depends on the delay.
  const timespec delay{delayMicroseconds / 1000000, (delayMicroseconds % 1000000) * 1000};
  ::nanosleep(&delay, nullptr);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fds[0]);
  round.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  return round;
}

}  // namespace platform::testing
