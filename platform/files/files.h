#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.h"
#include "platform/runtime/data.h"
#include "platform/runtime/error.h"

namespace platform {

// The platform's general error domain, for file and argument failures. Every file error
// carries the failing path under kFilePathKey and, where the system reported one, the
// errno as an underlying error in kPOSIXDomain.
namespace GeneralError {
inline constexpr const char* kDomain = "com.orvix.platform.general";
inline constexpr const char* kPOSIXDomain = "com.orvix.platform.posix";
inline constexpr const char* kFilePathKey = "FilePath";

inline constexpr int64_t kInvalidArgument = 1;
inline constexpr int64_t kReadFailed = 2;
inline constexpr int64_t kWriteFailed = 3;
inline constexpr int64_t kNoSuchFile = 4;
inline constexpr int64_t kFileExists = 516;
}  // namespace GeneralError

namespace files {

// Writes data so that the path holds either its old content or all of the new, never a
// part: a temporary file in the same directory is written, flushed to disk, given `mode`
// and renamed over the path, and the directory is flushed. The directory must exist.
// The temporary is ".<name>.tmp-<writer's pid>-XXXXXX", so that one its writer left by
// dying mid-write can be told from one being written.
bool writeFileAtomically(const std::string& path, const Data& data, mode_t mode = 0600,
                         ErrorRef* error = nullptr);
// The same replacement, whole or not at all for every reader, without flushing file or
// directory: for a file worth nothing once the machine stops (a record of the running boot,
// a boot-volatile domain), where the flushes would only cost time. After a power cut the
// path may hold the old content, nothing or an empty file; its readers treat those as absent.
bool writeFileAtomicallyUnflushed(const std::string& path, const Data& data, mode_t mode = 0600,
                                  ErrorRef* error = nullptr);

// Makes what an unflushed write left at `path` durable: the file's content and its entry
// in the directory are flushed. False (with the reason) when the file cannot be opened or
// flushed.
bool flushFile(const std::string& path, ErrorRef* error = nullptr);

// Removes the temporaries of writeFileAtomically that a writer which no longer runs left
// beside `path` (a store calls it when it opens, since they may hold whole copies of what
// it keeps). Temporaries of a running writer stay. Returns how many were removed.
size_t removeLeftoverTemporaries(const std::string& path);
// The same for every file in `directory`.
size_t removeLeftoverTemporariesIn(const std::string& directory);
// For files that only this program writes, one process at a time, opened one per record
// (a thousand records would otherwise list their directory a thousand times): the first
// call for a directory in this process removes every leftover temporary in it; later calls
// for that directory do nothing, since a writer of this process finishes or dies with it.
size_t removeOwnLeftoverTemporaries(const std::string& path);

// The whole file; nullopt and kNoSuchFile when it does not exist, kReadFailed otherwise.
std::optional<Data> readFile(const std::string& path, ErrorRef* error = nullptr);

// A file's bytes mapped read-only: a large file read with neither a copy nor a buffer of
// its size to fault in. Only for files that are replaced whole, never rewritten in
// place: reading a mapping past the end of a file cut short under it is a crash. Where
// the file cannot be mapped, its bytes are read instead.
class MappedFile {
 public:
  MappedFile() = default;
  // Errors as readFile's.
  static std::optional<MappedFile> map(const std::string& path, ErrorRef* error = nullptr);
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  const uint8_t* data() const { return mapped_ ? static_cast<const uint8_t*>(mapped_) : read_.data(); }
  size_t size() const { return mapped_ ? size_ : read_.size(); }
  std::string_view text() const { return {reinterpret_cast<const char*>(data()), size()}; }

 private:
  void* mapped_ = nullptr;
  size_t size_ = 0;
  Data read_;
};

// Creates the directory and any missing parents with exactly `mode`, whatever the umask
// (owner-only unless asked otherwise). An existing directory is success and keeps its
// mode; a non-directory in the way gives kFileExists.
bool createDirectories(const std::string& path, mode_t mode = 0700, ErrorRef* error = nullptr);
inline bool createDirectories(const std::string& path, ErrorRef* error) {
  return createDirectories(path, 0700, error);
}

// Removes a file, or a directory with everything in it; kNoSuchFile when nothing is there.
bool removeFile(const std::string& path, ErrorRef* error = nullptr);

// What tells one version of a file at a path from another without reading it: a file put
// in its place by a rename is another inode, one written in place has new times or size.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modifiedNanoseconds = 0;
  int64_t changedNanoseconds = 0;
  bool operator==(const FileIdentity&) const = default;
};
// nullopt and kNoSuchFile when nothing is at the path, kReadFailed when it cannot be looked at.
std::optional<FileIdentity> fileIdentity(const std::string& path, ErrorRef* error = nullptr);

// The bytes a file held when this process last read or wrote it, and the file they were in:
// while the path still names that file, comparing with it needs no read and writing the same
// bytes again is not needed. Only for files this process alone writes in place.
struct KnownFile {
  Data bytes;
  FileIdentity identity;
  // Right after this process wrote `bytes` at the path; nullopt when it cannot be looked at.
  static std::optional<KnownFile> afterWrite(const std::string& path, Data bytes);
  bool stillAt(const std::string& path) const { return fileIdentity(path) == identity; }
};

// True when something (a file or a directory) is at the path.
bool fileExists(const std::string& path);
bool isDirectory(const std::string& path);

// The names in a directory, sorted, without "." and "..".
std::optional<std::vector<std::string>> listDirectory(const std::string& path,
                                                      ErrorRef* error = nullptr);

// "a" + "/" + "b", without doubling a separator.
std::string joinPath(std::string_view directory, std::string_view name);

bool isNoSuchFileError(const ErrorRef& error);
bool isFileExistsError(const ErrorRef& error);

// For readers that treat a missing or damaged file as absent: logs why the file at
// `path` counts as absent. `reason` must carry no secret.
void logFileTreatedAsAbsent(const LogRef& log, std::string_view path, std::string_view reason,
                            LogLevel level = LogLevel::Default);

// readFile() for such readers: nullopt when the file is missing or unreadable, with the
// reason logged (a missing file is the ordinary case and is logged at debug level).
std::optional<Data> readFileOrTreatAsAbsent(const std::string& path, const LogRef& log);
// The same through a mapping.
std::optional<MappedFile> mapFileOrTreatAsAbsent(const std::string& path, const LogRef& log);

}  // namespace files
}  // namespace platform
