/*
 * Stores a secret by writing it whole to a temporary file and only then switching the path to it.
 * writeSecretFile creates a randomly named file in the target's directory, fills and syncs it, and
 * renames it over the path; a failed write or rename removes it again. somethingAt asks whether a
 * name is taken, and a dangling symlink counts.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/runtime/uuid.h"
#include "tools/vesk-client/client_tool.h"

namespace vesk_client {

bool somethingAt(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

bool writeSecretFile(const std::string& path, const platform::Data& secret, std::string* problem) {
  const auto slash = path.rfind('/');
  // rename cannot cross file systems, so the temporary file sits beside the target: "key" gives
  // ".", "/key" gives "/", "a/key" gives "a".
  const std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string temporary = directory + "/.vesk-client-" + platform::UUID::random().string() + ".tmp";
  auto failed = [&](const char* step) {
    *problem = std::string(step) + " " + path + ": " + std::strerror(errno);
    return false;
  };
  // O_EXCL with O_CREAT never follows a symlink at the name; O_NOFOLLOW says so twice.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failed("cannot create a file beside");
  // The umask may have taken bits from open's mode; this sets exactly 0600.
  bool ok = ::fchmod(fd, 0600) == 0;
  size_t written = 0;
  while (ok && written < secret.size()) {
    const ssize_t n = ::write(fd, secret.data() + written, secret.size() - written);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) written += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  // close and unlink can change errno, which failed reads for its message.
  const int writeErrno = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(temporary.c_str());
    errno = writeErrno;
    return failed("cannot write the key beside");
  }
  // A symlink at `path` is replaced by the file, never followed.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int renameErrno = errno;
    ::unlink(temporary.c_str());
    errno = renameErrno;
    return failed("cannot put the key at");
  }
  return true;
}

}  // namespace vesk_client
