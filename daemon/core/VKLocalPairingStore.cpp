/*
 * Creates and deletes per-pairing directories by walking down from an open parent descriptor, so
 * that each check and change applies to a name inside a directory already held open. Creation goes
 * library, root, store, with the same ownership and type check for the last two; removal opens the
 * root, empties the store depth first and then removes the store itself. Failures go through one
 * helper that fills the optional error. No state is kept between calls.
 */
#include "daemon/core/VKLocalPairingStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/files/files.h"
#include "platform/files/paths.h"

namespace {

using platform::ErrorRef;
using platform::GeneralError::kDomain;

// Returns false so that a caller can report and return in one statement. An err of 0 marks a
// refusal with no system error behind it; otherwise its text is added, as in "cannot remove:
// Permission denied (/a/b)". With a null error only the description is lost.
bool fail(ErrorRef* error, int64_t code, const std::string& path, std::string what, int err) {
  if (error) {
    if (err != 0) {
      what += ": ";
      what += std::strerror(err);
    }
    *error = platform::Error::withDescription(kDomain, code, what + " (" + path + ")");
  }
  return false;
}

// A closing file descriptor.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// An owner-only directory of ours at `name` in `parentFd`, made when missing.
bool ensureOwnDirectory(int parentFd, const char* name, const std::string& path, ErrorRef* error) {
  // EEXIST does not settle the matter: the name may belong to a file, a link or another user's
  // directory, so the checks below run for new and old entries alike.
  if (::mkdirat(parentFd, name, 0700) != 0 && errno != EEXIST)
    return fail(error, platform::GeneralError::kWriteFailed, path, "cannot create directory", errno);
  struct stat st {};
  if (::fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(error, platform::GeneralError::kWriteFailed, path, "cannot inspect directory", errno);
  if (S_ISLNK(st.st_mode)) return fail(error, platform::GeneralError::kInvalidArgument, path, "is a symbolic link", 0);
  if (!S_ISDIR(st.st_mode)) return fail(error, platform::GeneralError::kFileExists, path, "is not a directory", 0);
  if (st.st_uid != ::geteuid())
    return fail(error, platform::GeneralError::kInvalidArgument, path, "belongs to another user", 0);
  // The mask takes in the setuid, setgid and sticky bits, so 02700 is reset to 0700 just as 0755
  // is.
  if ((st.st_mode & 07777) != 0700 && ::fchmodat(parentFd, name, 0700, 0) != 0)
    return fail(error, platform::GeneralError::kWriteFailed, path, "cannot make directory owner-only", errno);
  return true;
}

// Empties the directory open at `fd` without following any link.
bool removeContents(int fd, const std::string& path, ErrorRef* error) {
  // closedir closes the descriptor it was given, so the listing gets a duplicate and fd stays
  // usable for the calls below. The two share a read position, so fd must be freshly opened, as
  // both callers do.
  const int listFd = ::dup(fd);
  if (listFd < 0) return fail(error, platform::GeneralError::kWriteFailed, path, "cannot list directory", errno);
  DIR* dir = ::fdopendir(listFd);
  if (!dir) {
    ::close(listFd);
    return fail(error, platform::GeneralError::kWriteFailed, path, "cannot list directory", errno);
  }
  // Names are gathered first because deleting entries while readdir is running may upset the
  // listing.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    const std::string child = path + "/" + name;
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that vanished since the listing is already in the wanted state; the ENOENT tests
      // below follow the same rule.
      if (errno == ENOENT) continue;
      return fail(error, platform::GeneralError::kWriteFailed, child, "cannot inspect", errno);
    }
    if (S_ISDIR(st.st_mode)) {
      // If the entry was replaced by a link after the check above, O_NOFOLLOW makes this fail
      // instead of leading outside the store.
      Fd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.fd < 0) return fail(error, platform::GeneralError::kWriteFailed, child, "cannot open directory", errno);
      // Children go first, since AT_REMOVEDIR takes only an empty directory. The first failure
      // ends the whole removal, and what was deleted by then stays deleted.
      if (!removeContents(sub.fd, child, error)) return false;
      if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return fail(error, platform::GeneralError::kWriteFailed, child, "cannot remove directory", errno);
    } else if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return fail(error, platform::GeneralError::kWriteFailed, child, "cannot remove", errno);
    }
  }
  return true;
}

}  // namespace

std::string VKLocalPairingStore::rootPath() { return platform::paths::libraryDirectory() + "/" + kRootName; }

std::string VKLocalPairingStore::pathForPairingID(const platform::UUID& pairingID) {
  return rootPath() + "/" + pairingID.string();
}

std::optional<std::string> VKLocalPairingStore::make(const platform::UUID& pairingID, ErrorRef* error) {
  const std::string library = platform::paths::libraryDirectory();
  if (!platform::files::createDirectories(library, 0700, error)) return std::nullopt;
  // A library path that is itself a link is followed here; links are refused from the root
  // downwards.
  Fd libraryFd(::open(library.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (libraryFd.fd < 0) {
    fail(error, platform::GeneralError::kWriteFailed, library, "cannot open directory", errno);
    return std::nullopt;
  }
  const std::string root = rootPath();
  if (!ensureOwnDirectory(libraryFd.fd, kRootName, root, error)) return std::nullopt;
  // From here the store is made relative to this descriptor, so renaming the root does not
  // redirect it.
  Fd rootFd(::openat(libraryFd.fd, kRootName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (rootFd.fd < 0) {
    fail(error, platform::GeneralError::kWriteFailed, root, "cannot open directory", errno);
    return std::nullopt;
  }
  const std::string name = pairingID.string();
  const std::string path = root + "/" + name;
  if (!ensureOwnDirectory(rootFd.fd, name.c_str(), path, error)) return std::nullopt;
  return path;
}

bool VKLocalPairingStore::remove(const platform::UUID& pairingID, ErrorRef* error) {
  const std::string root = rootPath();
  Fd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (rootFd.fd < 0) {
    // A missing root, or a missing library above it, means there is no store to remove. A link or
    // a file in the root's place fails with another errno and is refused.
    if (errno == ENOENT) return true;
    return fail(error, platform::GeneralError::kInvalidArgument, root, "cannot open store root", errno);
  }
  const std::string name = pairingID.string();
  const std::string path = root + "/" + name;
  struct stat st {};
  if (::fstatat(rootFd.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    return fail(error, platform::GeneralError::kWriteFailed, path, "cannot inspect", errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    // A link or a file in the store's place goes; what a link points at stays.
    if (::unlinkat(rootFd.fd, name.c_str(), 0) != 0 && errno != ENOENT)
      return fail(error, platform::GeneralError::kWriteFailed, path, "cannot remove", errno);
    return true;
  }
  Fd storeFd(::openat(rootFd.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (storeFd.fd < 0) return fail(error, platform::GeneralError::kWriteFailed, path, "cannot open directory", errno);
  if (!removeContents(storeFd.fd, path, error)) return false;
  // Fails if something was added to the store after it was listed.
  if (::unlinkat(rootFd.fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return fail(error, platform::GeneralError::kWriteFailed, path, "cannot remove directory", errno);
  return true;
}
