#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/process/process.h"

// Finds a process of this user by its program's name and signals it. A process counts
// only when both its command name and the file name of the program it runs equal the
// name, and it belongs to the daemon's own user; the signal goes through a process
// file descriptor, so a process that took over a pid in the meantime is never hit.
class VKUnixProcessSignaler {
 public:
  static bool signalProcessNamed_withSignal(const std::string& name, int signal);
  static void killProcessNamed(const std::string& name);
  // Up to five scans; the pid or -1.
  static pid_t findProcessNamed(const std::string& name);
  // One scan; the pid or -1.
  static pid_t _findProcessNamed(const std::string& name);

  // The user whose processes count: the effective user of this process.
  static uid_t expectedUser();

 private:
  static std::optional<platform::process::ProcessInfo> findProcessInfoNamed(
      const std::string& name, int attempts);
  static std::optional<platform::process::ProcessInfo> scanForProcessNamed(
      const std::string& name);
};
