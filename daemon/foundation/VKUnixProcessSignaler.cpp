/*
 * Looks up a process by program name and sends it a signal through an opened process handle. Each
 * lookup rests on scanForProcessNamed, which reads the process table once; findProcessInfoNamed
 * repeats that scan and stops at the first hit. Nothing is kept between calls, so a pid handed to
 * a caller is only a snapshot, and signalling works from the ProcessInfo its own scan found.
 */
#include "daemon/foundation/VKUnixProcessSignaler.h"

#include <signal.h>
#include <unistd.h>

#include "framework/veskregistry/VKLogging.h"

namespace {
// The scans follow each other without a pause, so this bounds the work of a failed lookup and does
// not give a process time to start.
constexpr int kFindAttempts = 5;
}

uid_t VKUnixProcessSignaler::expectedUser() { return geteuid(); }

std::optional<platform::process::ProcessInfo> VKUnixProcessSignaler::scanForProcessNamed(
    const std::string& name) {
  int error = 0;
  auto table = platform::process::listProcesses(&error);
  if (!table) {
    vk_daemon_log()->logError("VKUnixProcessSignaler: Error %d getting process info", error);
    return std::nullopt;
  }
  // The table holds shortened command names, so a longer name must be cut to the same length or it
  // would match nothing; the full name is compared further down.
  const std::string shortName = name.substr(0, platform::process::kShortNameMaximumLength);
  const uid_t user = expectedUser();
  for (const auto& entry : *table) {
    if (entry.shortName != shortName || entry.uid != user) continue;
    // The command name is truncated and any process may set it; the program's file name
    // is the kernel's own record of what runs.
    if (platform::process::executableName(entry.pid) != name) continue;
    vk_daemon_log()->logDefault("VKUnixProcessSignaler: Found process %@ PID %ld", name,
                                static_cast<long>(entry.pid));
    return entry;
  }
  vk_daemon_log()->logDefault("VKUnixProcessSignaler: Did not find process %@", name);
  return std::nullopt;
}

std::optional<platform::process::ProcessInfo> VKUnixProcessSignaler::findProcessInfoNamed(
    const std::string& name, int attempts) {
  for (int i = 0; i < attempts; ++i) {
    if (auto info = scanForProcessNamed(name)) return info;
  }
  return std::nullopt;
}

pid_t VKUnixProcessSignaler::_findProcessNamed(const std::string& name) {
  auto info = scanForProcessNamed(name);
  return info ? info->pid : -1;
}

pid_t VKUnixProcessSignaler::findProcessNamed(const std::string& name) {
  auto info = findProcessInfoNamed(name, kFindAttempts);
  return info ? info->pid : -1;
}

bool VKUnixProcessSignaler::signalProcessNamed_withSignal(const std::string& name, int signal) {
  auto info = findProcessInfoNamed(name, kFindAttempts);
  if (!info) {
    vk_daemon_log()->logError("VKUnixProcessSignaler: Did not find process named %@", name);
    return false;
  }
  int error = 0;
  auto handle = platform::process::ProcessHandle::open(*info, &error);
  // A failed open and a failed send both report through error, so one branch below logs either.
  if (handle) error = handle->sendSignal(signal);
  if (error != 0) {
    vk_daemon_log()->logError(
        "VKUnixProcessSignaler: Failed to kill pid %lu for process named %@, error %d",
        static_cast<unsigned long>(info->pid), name, error);
    return false;
  }
  return true;
}

void VKUnixProcessSignaler::killProcessNamed(const std::string& name) {
  signalProcessNamed_withSignal(name, SIGKILL);
}
