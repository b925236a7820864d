#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The Linux process table, read from /proc, and signalling through process file
// descriptors so that a signal never reaches a process that merely reuses a pid.
namespace platform::process {

struct ProcessInfo {
  pid_t pid = -1;
  uid_t uid = static_cast<uid_t>(-1);  // real user
  std::string shortName;               // the kernel's command name, at most 15 bytes
  // Start time in clock ticks since boot: together with the pid it names one process.
  uint64_t startTime = 0;
};

// Every process, in ascending pid order. On failure returns nullopt and sets *errorNumber.
std::optional<std::vector<ProcessInfo>> listProcesses(int* errorNumber);

// The file name of the program a process runs (the last component of /proc/<pid>/exe),
// or nullopt when it cannot be read (another user's process, a kernel thread, a zombie).
std::optional<std::string> executableName(pid_t pid);

// Reads one process's entry afresh; nullopt when it has gone.
std::optional<ProcessInfo> processInfo(pid_t pid);

// The readers of /proc/<pid>/stat (the command name, which the process itself picks, and
// the start time) and of /proc/<pid>/status (the real user); false when the text does
// not hold them.
bool parseStat(const std::string& stat, std::string& name, uint64_t& startTime);
bool parseRealUid(const std::string& status, uid_t& uid);

// The longest command name the kernel keeps.
inline constexpr size_t kShortNameMaximumLength = 15;

// An open process file descriptor. It keeps naming the process it was opened for, even
// after that process has exited and its pid has been given to another.
class ProcessHandle {
 public:
  // Opens a handle for `expected` and then checks that the pid still names that same
  // process (same start time), so the handle is known to refer to it. On failure
  // returns nullopt and sets *errorNumber (ESRCH when the process has gone or changed).
  static std::optional<ProcessHandle> open(const ProcessInfo& expected, int* errorNumber);

  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ~ProcessHandle();

  // 0 on success, otherwise the error number.
  int sendSignal(int signal) const;
  pid_t pid() const { return pid_; }

 private:
  ProcessHandle(int fd, pid_t pid) : fd_(fd), pid_(pid) {}
  int fd_ = -1;
  pid_t pid_ = -1;
};

}  // namespace platform::process
