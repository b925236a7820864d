#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

namespace platform::process::testing {

// A child running a copy of sleep(1) under a file name of the test's choosing, so that
// a test can look for a process that surely nobody else runs. Killed and reaped at
// destruction.
class ChildProcess {
 public:
  // With `runAsUser`, the child switches to that user before it runs the program (the
  // test must be privileged, and the directory reachable by that user).
  ChildProcess(const std::string& directory, const std::string& programName,
               std::optional<uid_t> runAsUser = std::nullopt) {
    const std::string path = directory + "/" + programName;
    std::error_code error;
    std::filesystem::copy_file("/bin/sleep", path,
                               std::filesystem::copy_options::overwrite_existing, error);
    if (error) return;
    ::chmod(path.c_str(), 0755);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipeFds[0]);
      if (runAsUser && (::setgid(*runAsUser) != 0 || ::setuid(*runAsUser) != 0)) ::_exit(126);
      ::execl(path.c_str(), programName.c_str(), "1000", static_cast<char*>(nullptr));
      const char failed = 1;
      (void)!::write(pipeFds[1], &failed, 1);
      ::_exit(127);
    }
    ::close(pipeFds[1]);
    if (pid < 0) {
      ::close(pipeFds[0]);
      return;
    }
    pid_ = pid;
    // The pipe closes on exec: after EOF the child runs the copied program.
    char byte;
    const ssize_t n = ::read(pipeFds[0], &byte, 1);
    ::close(pipeFds[0]);
    started_ = n == 0;
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap();
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return started_; }
  pid_t pid() const { return pid_; }

  // Waits for the child to end and returns the signal that ended it, if one did.
  std::optional<int> reap() {
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    const pid_t pid = pid_;
    pid_ = -1;
    if (::waitpid(pid, &status, 0) != pid) return std::nullopt;
    if (WIFSIGNALED(status)) return WTERMSIG(status);
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  bool started_ = false;
};

}  // namespace platform::process::testing
