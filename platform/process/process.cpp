/*
 * Builds process entries from the text of /proc and sends signals through descriptors that stay
 * tied to one process. A listing collects the numeric directory names first, then reads the stat
 * and status files of each pid, and an entry exists only if both parse. Opening a handle takes
 * such an earlier entry, opens the descriptor and reads the entry again, so a pid reused in
 * between shows up as another start time or user. The handle owns its descriptor and closes it at
 * destruction.
 */
#include "platform/process/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

namespace platform::process {
namespace {

// The whole name must be a positive decimal number that fits pid_t: "123" gives 123, while "self",
// "12a" and "0" give none.
std::optional<pid_t> parsePid(const char* text) {
  pid_t pid = 0;
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, pid);
  if (ec != std::errc() || ptr != end || pid <= 0) return std::nullopt;
  return pid;
}

// Drains the stream instead of asking for the size first, because files under /proc commonly
// report a length of zero.
bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  out = buffer.str();
  return !in.bad();
}

}  // namespace

// /proc/<pid>/stat: "pid (comm) state ppid ...". The name may itself hold spaces and
// parentheses, so it ends at the last ')'.
bool parseStat(const std::string& stat, std::string& name, uint64_t& startTime) {
  // For "7 (a) b) S 1" the first '(' and the last ')' give the name "a) b".
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  name = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  // Fields after the name start at 3 (state); the start time is field 22.
  for (int index = 3; index <= 22; ++index) {
    // Each read overwrites the field, so the twenty reads from 3 to 22 leave the start time in it.
    // A shorter line is refused.
    if (!(rest >> field)) return false;
  }
  auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), startTime);
  return ec == std::errc() && ptr == field.data() + field.size();
}

bool parseRealUid(const std::string& status, uid_t& uid) {
  std::istringstream lines(status);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    // The line lists several ids with the real one first, so "Uid: 1000 0 0 0" gives 1000.
    unsigned long value = 0;
    if (!(fields >> value)) return false;
    uid = static_cast<uid_t>(value);
    return true;
  }
  return false;
}

std::optional<ProcessInfo> processInfo(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::string stat, status;
  if (!readFile(base + "/stat", stat) || !readFile(base + "/status", status)) return std::nullopt;
  ProcessInfo info;
  info.pid = pid;
  if (!parseStat(stat, info.shortName, info.startTime)) return std::nullopt;
  if (!parseRealUid(status, info.uid)) return std::nullopt;
  return info;
}

std::optional<std::vector<ProcessInfo>> listProcesses(int* errorNumber) {
  DIR* dir = opendir("/proc");
  if (!dir) {
    if (errorNumber) *errorNumber = errno;
    return std::nullopt;
  }
  std::vector<pid_t> pids;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it must
  // be zero beforehand.
  errno = 0;
  while (dirent* entry = readdir(dir)) {
    if (auto pid = parsePid(entry->d_name)) pids.push_back(*pid);
  }
  // Saved before closedir, which may change errno.
  const int readError = errno;
  closedir(dir);
  if (readError != 0) {
    if (errorNumber) *errorNumber = readError;
    return std::nullopt;
  }
  std::sort(pids.begin(), pids.end());
  std::vector<ProcessInfo> table;
  table.reserve(pids.size());
  // A process that exits between the listing and the read is simply not in the table.
  for (pid_t pid : pids) {
    if (auto info = processInfo(pid)) table.push_back(std::move(*info));
  }
  return table;
}

std::optional<std::string> executableName(pid_t pid) {
  char buffer[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t length = readlink(link.c_str(), buffer, sizeof(buffer) - 1);
  if (length <= 0) return std::nullopt;
  // readlink writes no terminating zero, so the returned length has to bound the string.
  std::string path(buffer, static_cast<size_t>(length));
  // A program file replaced on disk still runs; the kernel marks the link.
  constexpr std::string_view kDeleted = " (deleted)";
  // "/opt/tool (deleted)" loses its last ten characters and ends up as "tool".
  if (path.size() > kDeleted.size() &&
      path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    path.resize(path.size() - kDeleted.size());
  }
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<ProcessHandle> ProcessHandle::open(const ProcessInfo& expected, int* errorNumber) {
  auto fail = [&](int error) -> std::optional<ProcessHandle> {
    if (errorNumber) *errorNumber = error;
    return std::nullopt;
  };
  if (expected.pid <= 0) return fail(EINVAL);
  const long fd = syscall(SYS_pidfd_open, expected.pid, 0);
  if (fd < 0) return fail(errno);
  // The handle owns the descriptor from here on, so the mismatch return below closes it through
  // the destructor.
  ProcessHandle handle(static_cast<int>(fd), expected.pid);
  // The descriptor names whatever process had the pid when it was opened. If the entry
  // read now is still the expected one, that process is the one we matched.
  auto now = processInfo(expected.pid);
  if (!now || now->startTime != expected.startTime || now->uid != expected.uid) return fail(ESRCH);
  return handle;
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept : fd_(other.fd_), pid_(other.pid_) {
  other.fd_ = -1;
}

// The self-assignment test matters: without it the handle would close its own descriptor and then
// mark itself empty.
ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    pid_ = other.pid_;
    other.fd_ = -1;
  }
  return *this;
}

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) close(fd_);
}

// A moved-from handle holds -1 and answers EBADF without a system call.
int ProcessHandle::sendSignal(int signal) const {
  if (fd_ < 0) return EBADF;
  if (syscall(SYS_pidfd_send_signal, fd_, signal, nullptr, 0) != 0) return errno;
  return 0;
}

}  // namespace platform::process
