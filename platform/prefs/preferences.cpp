#include "platform/prefs/preferences.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/log/log.h"
#include "platform/prefs/value_json.h"

namespace platform {
namespace {

LogRef prefsLog() {
  static const LogRef log = Log::create("com.orvix.platform", "prefs");
  return log;
}

ErrorRef posixError(int64_t code, const std::string& what, int err) {
  return Error::withDescription(PreferencesStore::kErrorDomain, code,
                                what + ": " + std::strerror(err));
}

void makeDirectories(const std::string& path) {
  std::string partial;
  std::stringstream parts(path);
  std::string part;
  if (!path.empty() && path[0] == '/') partial = "/";
  while (std::getline(parts, part, '/')) {
    if (part.empty()) continue;
    partial += part;
    ::mkdir(partial.c_str(), 0700);
    partial += "/";
  }
}

}  // namespace

ErrorRef writeFileAtomically(const std::string& path, const std::string& bytes, unsigned mode) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  std::string temp = path + ".tmp.XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return posixError(PreferencesStore::kWriteFailed, "cannot create " + temp, errno);
  bool ok = ::fchmod(fd, mode) == 0;
  size_t written = 0;
  while (ok && written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) { ok = false; break; }
    written += static_cast<size_t>(n);
  }
  int err = errno;
  ok = ok && ::fsync(fd) == 0;
  if (!ok) err = errno;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    if (ok) err = errno;
    ::unlink(temp.c_str());
    return posixError(PreferencesStore::kWriteFailed, "cannot write " + path, err);
  }
  // The rename itself must survive a power loss too.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return nullptr;
}

PreferencesStore::PreferencesStore(std::string directory) : directory_(std::move(directory)) {}

std::string PreferencesStore::preferencesDirectory() {
  if (const char* dir = std::getenv(kPreferencesDirectoryVariable); dir && *dir) return dir;
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::string(home) + "/.local/share/vesk/Preferences";
  }
  return "/var/lib/vesk/Preferences";
}

std::shared_ptr<PreferencesStore> PreferencesStore::shared() {
  static std::mutex mutex;
  static std::shared_ptr<PreferencesStore> store;
  std::lock_guard<std::mutex> lock(mutex);
  const std::string dir = preferencesDirectory();
  if (!store || store->directory() != dir) store = std::make_shared<PreferencesStore>(dir);
  return store;
}

bool PreferencesStore::isValidDomain(const std::string& domain) {
  if (domain.empty() || domain.size() > 200 || domain[0] == '.') return false;
  for (char c : domain) {
    if (c == '/' || c == '\0' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

std::string PreferencesStore::pathForDomain(const std::string& domain) const {
  return directory_ + "/" + domain + ".json";
}

PreferencesStore::Domain& PreferencesStore::loadLocked(const std::string& domain) {
  auto it = domains_.find(domain);
  if (it != domains_.end()) return it->second;
  Domain& d = domains_[domain];
  const std::string path = pathForDomain(domain);
  std::ifstream in(path, std::ios::binary);
  if (!in) return d;  // no file yet: an empty domain
  std::stringstream text;
  text << in.rdbuf();
  Value decoded;
  std::string reason;
  if (!decodeValueJSON(text.str(), decoded, reason) || !decoded.isDictionary()) {
    if (reason.empty()) reason = "not a dictionary";
    prefsLog()->logError("Preferences file %{public}s is damaged (%{public}s); reading it as empty",
                         path, reason);
    return d;
  }
  d.values = *decoded.asDictionary();
  return d;
}

std::optional<Value> PreferencesStore::copyValue(const std::string& domain, const std::string& key) {
  if (!isValidDomain(domain)) return std::nullopt;
  std::lock_guard<std::mutex> lock(mutex_);
  const Domain& d = loadLocked(domain);
  auto it = d.values.find(Value(key));
  if (it == d.values.end()) return std::nullopt;
  return it->second;
}

void PreferencesStore::setValue(const std::string& domain, const std::string& key,
                                const Value& value) {
  if (!isValidDomain(domain)) {
    prefsLog()->logError("Ignoring a preference write to an invalid domain");
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  Domain& d = loadLocked(domain);
  if (value.isNull()) d.values.erase(Value(key));
  else d.values.insert_or_assign(Value(key), value);
  d.dirty = true;
}

void PreferencesStore::removeValues(const std::string& domain, const std::vector<std::string>& keys) {
  if (!isValidDomain(domain) || keys.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  Domain& d = loadLocked(domain);
  for (const auto& key : keys) d.values.erase(Value(key));
  d.dirty = true;
}

std::vector<std::string> PreferencesStore::copyKeyList(const std::string& domain) {
  std::vector<std::string> keys;
  if (!isValidDomain(domain)) return keys;
  std::lock_guard<std::mutex> lock(mutex_);
  const Domain& d = loadLocked(domain);
  for (const auto& [key, value] : d.values) {
    if (const std::string* s = key.asString()) keys.push_back(*s);
  }
  return keys;
}

ErrorRef PreferencesStore::synchronize(const std::string& domain) {
  if (!isValidDomain(domain)) {
    return Error::withDescription(kErrorDomain, kInvalidDomain, "invalid preferences domain");
  }
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = domains_.find(domain);
  if (it == domains_.end()) return nullptr;
  if (!it->second.dirty) {
    domains_.erase(it);
    return nullptr;
  }
  makeDirectories(directory_);
  const std::string path = pathForDomain(domain);
  ErrorRef error = writeFileAtomically(path, encodeValueJSON(Value(it->second.values)), 0600);
  if (error) {
    // Keep the changes in memory: a later synchronize may still write them.
    prefsLog()->logError("Cannot save preferences %{public}s: %{public}s", path,
                         error->safeDescription());
    return error;
  }
  it->second.dirty = false;
  return nullptr;
}

}  // namespace platform
