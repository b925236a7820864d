#include "platform/ipc/peer_process.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace platform::ipc::detail {
namespace {
// Through syscall(): not every C library declares the wrappers usably from C++.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int signalPidfd(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}
}  // namespace

uint64_t PeerProcess::startTimeOf(pid_t pid) {
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name is in parentheses and may hold spaces or ')': fields follow the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  // Field 3 (state) is the first after the name; the start time is field 22.
  for (int index = 3; index <= 22; ++index) {
    if (!(fields >> field)) return 0;
  }
  try {
    return std::stoull(field);
  } catch (...) {
    return 0;
  }
}

PeerProcess::Executable PeerProcess::executableOf(pid_t pid) {
  Executable executable;
  if (pid <= 0) return executable;
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buffer[4096];
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof(buffer) - 1);
  if (n <= 0) return executable;
  struct stat info;
  if (::stat(link.c_str(), &info) != 0) return executable;
  executable.path.assign(buffer, static_cast<size_t>(n));
  executable.device = info.st_dev;
  executable.inode = info.st_ino;
  executable.known = true;
  return executable;
}

PeerProcess::PeerProcess(int fd) {
  ucred kernel{};
  socklen_t length = sizeof(kernel);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &kernel, &length) != 0) return;
  credentials_.pid = kernel.pid;
  credentials_.uid = kernel.uid;
  credentials_.gid = kernel.gid;
  int pidfd = -1;
  length = sizeof(pidfd);
  // The socket's own pidfd names the process that connected, even if its pid was reused.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) != 0) pidfd = -1;
  const bool fromSocket = pidfd >= 0;
  if (!fromSocket) pidfd = openPidfd(kernel.pid);
  pidfd_ = pidfd;
  credentials_.startTime = startTimeOf(kernel.pid);
  executable_ = executableOf(kernel.pid);
  // What was read belongs to the connected process only if it is still alive after the
  // reads (its pid cannot have been given to another process meanwhile).
  if (!alive() || credentials_.startTime == 0) {
    credentials_.startTime = 0;
    executable_ = Executable{};
  }
  credentials_.executablePath = executable_.path;
}

PeerProcess::~PeerProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool PeerProcess::alive() const {
  if (pidfd_ < 0) return false;
  if (signalPidfd(pidfd_, 0) == 0) return true;
  // Not allowed to signal it still means it exists.
  return errno == EPERM;
}

bool PeerProcess::unchanged(std::string* why) const {
  auto fail = [&](const char* text) {
    if (why) *why = text;
    return false;
  };
  if (!executable_.known || credentials_.startTime == 0) return fail("peer process unknown");
  // The pidfd names the accepted process itself: alive after the read means the pid was
  // still its own while /proc was read, so no start-time check is needed here.
  const Executable now = executableOf(credentials_.pid);
  // A process that exited (a zombie too) has no executable left to read.
  if (!alive() || !now.known) return fail("peer process exited");
  if (now.device != executable_.device || now.inode != executable_.inode ||
      now.path != executable_.path) {
    return fail("peer process runs another executable since it connected");
  }
  return true;
}

}  // namespace platform::ipc::detail
