/*
 * Reads, maps, replaces, lists and removes files through POSIX calls and turns failures into
 * errors that carry the path and errno. Both writers share one routine that fills a temporary file
 * beside the target and renames it into place; the sweeping functions recognise such temporaries
 * by parsing their names, so writer and sweeper must agree on the format. Failing functions return
 * false or nullopt and fill the error only if the caller passed one. Apart from the set of
 * directories already swept, nothing is kept between calls.
 */
#include "platform/files/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

namespace platform::files {
namespace {

// An `err` of 0 means the failure did not come from the system: no errno text and no underlying
// error are added. With ENOENT, "Cannot open" and /a/b the description reads "Cannot open: No such
// file or directory (/a/b)".
ErrorRef makeError(int64_t code, const std::string& path, std::string what, int err) {
  Value::Dictionary info;
  info.emplace(Value(GeneralError::kFilePathKey), Value(path));
  if (err != 0) {
    what += ": ";
    what += std::strerror(err);
    info.emplace(Value(ErrorKey::kUnderlyingError),
                 Value(Error::make(GeneralError::kPOSIXDomain, err)));
  }
  info.emplace(Value(ErrorKey::kLocalizedDescription), Value(what + " (" + path + ")"));
  return Error::make(GeneralError::kDomain, code, std::move(info));
}

// Returns false so that a caller can report and leave in one statement; without an error pointer
// the error is dropped.
bool fail(ErrorRef* error, ErrorRef e) {
  if (error) *error = std::move(e);
  return false;
}

// Missing paths, and paths running through a non-directory, are both "no such file".
bool isMissing(int err) { return err == ENOENT || err == ENOTDIR; }

// write may take fewer bytes than offered, so the loop goes on from `done`: if 4,096 of 10,000
// bytes are taken, the next call offers the other 5,904. An interrupted call is repeated. On
// false, errno is still that of the failed write, and the caller reads it.
bool writeAll(int fd, const Data& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and "a" gives ".". "/" and "." are
// their own parents, which is what ends the upward walks below.
std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void syncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // Best effort: the rename already happened; some file systems cannot flush a directory.
  (void)::fsync(fd);
  ::close(fd);
}

// Used both to build a temporary's name and to take it apart; after a change, temporaries with the
// former marker would no longer be recognised.
constexpr std::string_view kTemporaryMarker = ".tmp-";
constexpr size_t kTemporarySuffixLength = 6;  // mkostemp's XXXXXX

// For a name ".<file>.tmp-<pid>-XXXXXX" (or ".<file>.tmp-XXXXXX", written before temporaries
// carried their writer): the file's name and whether its writer may still be running.
struct TemporaryName {
  std::string file;
  // Stays false for the form without a pid, since there is no process to ask about.
  bool writerMayRun = false;
};

std::optional<TemporaryName> parseTemporaryName(std::string_view name) {
  if (name.size() < 2 || name[0] != '.') return std::nullopt;
  // Searched from the right, so that a file name containing the marker itself still parses:
  // ".a.tmp-b.tmp-12-Ab3xYz" gives the file "a.tmp-b" and the pid 12.
  const size_t marker = name.rfind(kTemporaryMarker);
  // Below 2 there is no room for a file name between the leading dot and the marker.
  if (marker == std::string_view::npos || marker < 2) return std::nullopt;
  std::string_view rest = name.substr(marker + kTemporaryMarker.size());
  TemporaryName parsed{std::string(name.substr(1, marker - 1)), false};
  // The form with a pid needs at least eight characters here, a digit, a dash and six more, so six
  // can only be the form without one.
  if (rest.size() == kTemporarySuffixLength) return parsed;
  const size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos || rest.size() - dash - 1 != kTemporarySuffixLength) {
    return std::nullopt;
  }
  // A parsed 0 counts as no running writer and is not passed to kill, where it would mean the
  // caller's own process group. A pid since reused by another process reads as running, so that
  // leftover stays for now.
  long long pid = 0;
  for (char c : rest.substr(0, dash)) {
    // The bound is tested before the multiplication, so the value ends at no more than
    // 10,000,000,009 and a long run of digits cannot overflow it.
    if (c < '0' || c > '9' || pid > 1'000'000'000) return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  // Only "no such process" means the writer is gone; a process of another user still runs.
  parsed.writerMayRun = pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH);
  return parsed;
}

// Without a `file`, every name that parses as a temporary is a candidate. A directory that cannot
// be listed counts as having nothing to remove.
size_t removeTemporaries(const std::string& directory, const std::optional<std::string>& file) {
  auto names = listDirectory(directory);
  if (!names) return 0;
  size_t removed = 0;
  for (const std::string& name : *names) {
    auto parsed = parseTemporaryName(name);
    if (!parsed || parsed->writerMayRun || (file && parsed->file != *file)) continue;
    const std::string path = joinPath(directory, name);
    struct stat st {};
    // lstat does not follow links, so a symbolic link or a directory that happens to have such a
    // name is left alone.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  // One flush after the loop covers all the removals.
  if (removed > 0) syncDirectory(directory);
  return removed;
}

}  // namespace

size_t removeLeftoverTemporaries(const std::string& path) {
  if (path.empty() || path.back() == '/') return 0;
  // Without a slash, npos + 1 wraps to 0, so the whole path is the file name and "." is searched.
  return removeTemporaries(parentOf(path), path.substr(path.find_last_of('/') + 1));
}

size_t removeLeftoverTemporariesIn(const std::string& directory) { return removeTemporaries(directory, std::nullopt); }

size_t removeOwnLeftoverTemporaries(const std::string& path) {
  if (path.empty() || path.back() == '/') return 0;
  static std::mutex mutex;
  static std::set<std::string> swept;
  const std::string directory = parentOf(path);
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The insertion claims the directory before the sweep starts, so only one thread sweeps it.
    // The lock is not held during the sweep, so another caller may return before it has finished.
    if (!swept.insert(directory).second) return 0;
  }
  return removeTemporaries(directory, std::nullopt);
}

namespace {

bool replaceFile(const std::string& path, const Data& data, mode_t mode, bool flush, ErrorRef* error) {
  if (path.empty() || path.back() == '/') {
    return fail(error, makeError(GeneralError::kInvalidArgument, path, "Not a file path", 0));
  }
  const std::string dir = parentOf(path);
  const std::string base = path.substr(path.find_last_of('/') + 1);
  // For /d/a.plist and pid 4321 the template is /d/.a.plist.tmp-4321-XXXXXX, whose last six
  // characters mkostemp replaces in place. It must lie in the target's directory because rename
  // cannot cross file systems.
  std::string tmp = joinPath(dir, "." + base + std::string(kTemporaryMarker) + std::to_string(::getpid()) + "-XXXXXX");

  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return fail(error, makeError(isMissing(err) ? GeneralError::kNoSuchFile
                                                : GeneralError::kWriteFailed,
                                 path, "Cannot create a temporary file", err));
  }
  // Each failure after the temporary exists leaves through here, so that none is left behind and
  // the target keeps its old content. The errno comes in by value, before close and unlink can
  // change it.
  auto abandon = [&](const char* what, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return fail(error, makeError(GeneralError::kWriteFailed, path, what, err));
  };
  // mkostemp creates the file with mode 0600, and fchmod, unlike a mode given at creation, is not
  // cut down by the umask. Done before the rename, so the target's name never shows other
  // permissions.
  if (::fchmod(fd, mode) != 0) return abandon("Cannot set permissions", errno);
  if (!writeAll(fd, data)) return abandon("Cannot write", errno);
  // Before the rename: a power cut must never leave the name on a file whose bytes are not
  // on the disk yet (empty or torn), whatever the file system does on its own.
  if (flush && ::fsync(fd) != 0) return abandon("Cannot flush", errno);
  // close can report a write error that was held back until now, so its result decides whether the
  // rename may happen.
  int closed = ::close(fd);
  // Cleared even if close failed: the descriptor is gone, and a second close in abandon could hit
  // one that another thread has just opened.
  fd = -1;
  if (closed != 0) return abandon("Cannot write", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon("Cannot replace the file", errno);
  // The rename itself outlives a power cut only once the directory is on the disk. Callers
  // act on a saved file at once (a recovery step guards the action that follows, a commit
  // is answered), so it is flushed here; files whose loss is harmless take the unflushed form.
  if (flush) syncDirectory(dir);
  return true;
}

}  // namespace

bool writeFileAtomically(const std::string& path, const Data& data, mode_t mode, ErrorRef* error) {
  return replaceFile(path, data, mode, true, error);
}

bool writeFileAtomicallyUnflushed(const std::string& path, const Data& data, mode_t mode, ErrorRef* error) {
  return replaceFile(path, data, mode, false, error);
}

bool flushFile(const std::string& path, ErrorRef* error) {
  // Read access is enough: fsync flushes the file's data, whichever descriptor wrote it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return fail(error, makeError(isMissing(err) ? GeneralError::kNoSuchFile : GeneralError::kWriteFailed, path,
                                 "Cannot open", err));
  }
  const bool flushed = ::fsync(fd) == 0;
  // Saved before close can overwrite it; it is used only if the flush failed.
  const int err = errno;
  ::close(fd);
  if (!flushed) return fail(error, makeError(GeneralError::kWriteFailed, path, "Cannot flush", err));
  syncDirectory(parentOf(path));
  return true;
}

namespace {
// The file opened to be read, or -1 with kNoSuchFile or kReadFailed.
int openForReading(const std::string& path, ErrorRef* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (isMissing(err)) {
      fail(error, makeError(GeneralError::kNoSuchFile, path, "No such file", err));
    } else {
      fail(error, makeError(GeneralError::kReadFailed, path, "Cannot open", err));
    }
  }
  return fd;
}
}  // namespace

std::optional<MappedFile> MappedFile::map(const std::string& path, ErrorRef* error) {
  const int fd = openForReading(path, error);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  const bool statted = ::fstat(fd, &st) == 0;
  if (!statted || !S_ISREG(st.st_mode)) {
    // A directory can be opened for reading, so it is turned away here with EISDIR; pipes, devices
    // and the like get EINVAL.
    int err = !statted ? errno : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    fail(error, makeError(GeneralError::kReadFailed, path, "Cannot read", err));
    return std::nullopt;
  }
  MappedFile file;
  // mmap refuses a length of zero, so an empty file goes straight to the reading fallback.
  if (st.st_size > 0) {
    // Populated at once: one call instead of a fault for each page read.
    void* base = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (base != MAP_FAILED) {
      // Pointer and size are set together. A null mapped_ is what tells data(), size() and the
      // destructor that the bytes are in read_.
      file.mapped_ = base;
      file.size_ = static_cast<size_t>(st.st_size);
    }
  }
  ::close(fd);
  // A mapping stays valid once its descriptor is closed. The fallback opens the path anew, so it
  // reads whatever file is there by then.
  if (!file.mapped_) {
    // An empty file, one whose size says nothing (the kernel's own files) or a file
    // system that maps no files: read as readFile reads.
    auto bytes = readFile(path, error);
    if (!bytes) return std::nullopt;
    file.read_ = std::move(*bytes);
  }
  return file;
}

// The source is left without a mapping, so the pages are unmapped once, by the new owner.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : mapped_(std::exchange(other.mapped_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      read_(std::exchange(other.read_, Data())) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  // Without this check a self-move would unmap the pages and then keep the pointer to them.
  if (this != &other) {
    if (mapped_) ::munmap(mapped_, size_);
    mapped_ = std::exchange(other.mapped_, nullptr);
    size_ = std::exchange(other.size_, 0);
    read_ = std::exchange(other.read_, Data());
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (mapped_) ::munmap(mapped_, size_);
}

std::optional<Data> readFile(const std::string& path, ErrorRef* error) {
  const int fd = openForReading(path, error);
  if (fd < 0) return std::nullopt;
  Data out;
  struct stat st {};
  // The size is only a hint that saves reallocations. The loop reads until read returns 0, so a
  // file that grows or reports size 0 is still read to its end.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      fail(error, makeError(GeneralError::kReadFailed, path, "Cannot read", err));
      return std::nullopt;
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

namespace {

// For /a/f/b/c where /a/f is a plain file, the walk passes /a/f/b, which cannot be looked at, and
// stops at /a/f. With an `err` of 0 the path itself is the blocker and the loop does not run.
ErrorRef inTheWay(const std::string& path, int err) {
  // Name the file that blocks, as a reader of the error expects, not the path below it.
  std::string blocker = path;
  for (std::string p = path; err == ENOTDIR;) {
    const std::string parent = parentOf(p);
    if (parent == p) break;
    p = parent;
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      blocker = p;
      break;
    }
  }
  return makeError(GeneralError::kFileExists, blocker, "A file is in the way of a directory", err);
}

// Makes the directory, and its missing parents first where it has none: from the bottom
// up, so that parents already there cost nothing.
bool makeDirectoryAndParents(const std::string& path, mode_t mode, ErrorRef* error) {
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    const std::string parent = parentOf(path);
    // With only /a there, making /a/b/c fails with ENOENT, the recursion makes /a/b, and c is
    // tried again. The comparison ends the recursion at "/" or ".".
    if (err == ENOENT && parent != path) {
      if (!makeDirectoryAndParents(parent, mode, error)) return false;
      err = ::mkdir(path.c_str(), mode) == 0 ? 0 : errno;
    }
    // Another process may have made the directory since the caller looked. That is success too,
    // and returning here leaves its mode alone.
    if (err == EEXIST) {
      if (isDirectory(path)) return true;
      return fail(error, inTheWay(path, 0));
    }
    if (err == ENOTDIR) return fail(error, inTheWay(path, err));
    if (err != 0) return fail(error, makeError(GeneralError::kWriteFailed, path, "Cannot create directory", err));
  }
  // Exactly `mode`: the launcher's umask must neither open nor close what we make.
  if (::chmod(path.c_str(), mode) != 0) {
    return fail(error, makeError(GeneralError::kWriteFailed, path, "Cannot set permissions", errno));
  }
  return true;
}

}  // namespace

bool createDirectories(const std::string& path, mode_t mode, ErrorRef* error) {
  if (path.empty()) {
    return fail(error, makeError(GeneralError::kInvalidArgument, path, "Empty directory path", 0));
  }
  // Most calls find the directory there (callers make it before every file they write):
  // one look instead of a creation attempt.
  if (isDirectory(path)) return true;
  return makeDirectoryAndParents(path, mode, error);
}

bool removeFile(const std::string& path, ErrorRef* error) {
  struct stat st {};
  // lstat, so that a symbolic link is removed itself, even one that points to a directory, and its
  // target stays.
  if (::lstat(path.c_str(), &st) != 0) {
    int err = errno;
    return fail(error, makeError(isMissing(err) ? GeneralError::kNoSuchFile
                                                : GeneralError::kWriteFailed,
                                 path, isMissing(err) ? "No such file" : "Cannot remove", err));
  }
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    // Not atomic: on an error, part of the tree may already be gone.
    std::filesystem::remove_all(path, ec);
    if (ec) return fail(error, makeError(GeneralError::kWriteFailed, path, "Cannot remove", ec.value()));
  } else if (::unlink(path.c_str()) != 0) {
    int err = errno;
    // The file can vanish between the look and the unlink, so "missing" is possible here as well.
    return fail(error, makeError(isMissing(err) ? GeneralError::kNoSuchFile
                                                : GeneralError::kWriteFailed,
                                 path, "Cannot remove", err));
  }
  syncDirectory(parentOf(path));
  return true;
}

std::optional<FileIdentity> fileIdentity(const std::string& path, ErrorRef* error) {
  struct stat st {};
  // Follows links, so the identity is that of the file a link leads to.
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    fail(error, makeError(isMissing(err) ? GeneralError::kNoSuchFile : GeneralError::kReadFailed, path,
                          isMissing(err) ? "No such file" : "Cannot look at", err));
    return std::nullopt;
  }
  // 2 seconds and 5 nanoseconds become 2,000,000,005.
  const auto nanoseconds = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                      nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

std::optional<KnownFile> KnownFile::afterWrite(const std::string& path, Data bytes) {
  // Pairs the bytes with whatever is at the path now, so call it before anything else can write
  // there.
  auto identity = fileIdentity(path);
  if (!identity) return std::nullopt;
  return KnownFile{std::move(bytes), *identity};
}

bool fileExists(const std::string& path) {
  // Follows links: one whose target is gone counts as nothing there.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::vector<std::string>> listDirectory(const std::string& path, ErrorRef* error) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) {
    int err = errno;
    // Only ENOENT counts as missing here; listing a plain file gives ENOTDIR and so kReadFailed.
    fail(error, makeError(err == ENOENT ? GeneralError::kNoSuchFile : GeneralError::kReadFailed,
                          path, err == ENOENT ? "No such directory" : "Cannot list", err));
    return std::nullopt;
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // must be 0 beforehand.
  errno = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) {
    fail(error, makeError(GeneralError::kReadFailed, path, "Cannot list", err));
    return std::nullopt;
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Drops at most one slash from each side: "/a/" and "/b" give "/a/b", "/" and "b" give "/b". An
// empty name returns the directory unchanged, while an empty directory gives "/b".
std::string joinPath(std::string_view directory, std::string_view name) {
  std::string out(directory);
  if (name.empty()) return out;
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (name.front() == '/') name.remove_prefix(1);
  out += '/';
  out += name;
  return out;
}

bool isNoSuchFileError(const ErrorRef& error) {
  return error && error->is(GeneralError::kDomain, GeneralError::kNoSuchFile);
}

bool isFileExistsError(const ErrorRef& error) {
  return error && error->is(GeneralError::kDomain, GeneralError::kFileExists);
}

void logFileTreatedAsAbsent(const LogRef& log, std::string_view path, std::string_view reason,
                            LogLevel level) {
  if (!log) return;
  log->log(level, "File %{public}s treated as absent: %{public}s", path, reason);
}

namespace {
// `read` must fill the error whenever it returns nothing, because the unreadable case dereferences
// it.
template <typename Read>
auto readOrTreatAsAbsent(const std::string& path, const LogRef& log, Read read) {
  ErrorRef error;
  auto bytes = read(path, &error);
  if (!bytes) {
    bool missing = isNoSuchFileError(error);
    logFileTreatedAsAbsent(log, path,
                           missing ? "no such file" : "unreadable, " + error->safeDescription(),
                           missing ? LogLevel::Debug : LogLevel::Default);
  }
  return bytes;
}
}  // namespace

std::optional<Data> readFileOrTreatAsAbsent(const std::string& path, const LogRef& log) {
  return readOrTreatAsAbsent(path, log, [](const std::string& p, ErrorRef* e) { return readFile(p, e); });
}

std::optional<MappedFile> mapFileOrTreatAsAbsent(const std::string& path, const LogRef& log) {
  return readOrTreatAsAbsent(path, log, [](const std::string& p, ErrorRef* e) { return MappedFile::map(p, e); });
}

}  // namespace platform::files
