#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/ipc/ipc.h"

// The process behind an accepted socket, pinned by a pidfd so that a later process given
// the same pid is never mistaken for it.
namespace platform::ipc::detail {

class PeerProcess {
 public:
  // Reads the kernel's credentials of the connected socket `fd` and takes the pidfd
  // (the socket's own, else one opened at once and checked against the start time).
  explicit PeerProcess(int fd);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  const PeerCredentials& credentials() const { return credentials_; }
  // Still alive, same start time, same executable file as at accept.
  bool unchanged(std::string* why) const;

  // /proc/<pid>/stat's start time; 0 when the process cannot be read.
  static uint64_t startTimeOf(pid_t pid);

 private:
  struct Executable {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    bool known = false;
  };
  static Executable executableOf(pid_t pid);
  bool alive() const;

  PeerCredentials credentials_;
  Executable executable_;
  int pidfd_ = -1;
};

}  // namespace platform::ipc::detail
