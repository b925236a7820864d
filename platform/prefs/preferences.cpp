#include "platform/prefs/preferences.h"

#include <cstdio>

#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/log/log.h"
#include "platform/runtime/value_json.h"

namespace platform {
namespace {

LogRef prefsLog() {
  static const LogRef log = Log::create("com.orvix.platform", "prefs");
  return log;
}

}  // namespace

PreferencesStore::PreferencesStore(std::string directory) : directory_(std::move(directory)) {}

std::shared_ptr<PreferencesStore> PreferencesStore::shared() {
  static std::mutex mutex;
  static std::shared_ptr<PreferencesStore> store;
  std::lock_guard<std::mutex> lock(mutex);
  const std::string dir = paths::preferencesDirectory();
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
  if (!sweptTemporaries_) {
    // A writer killed mid-write leaves a whole copy of a domain behind.
    sweptTemporaries_ = true;
    files::removeLeftoverTemporariesIn(directory_);
  }
  Domain& d = domains_[domain];
  const std::string path = pathForDomain(domain);
  // Looked at before the read: a file replaced in between only costs a write that was not needed.
  ErrorRef error;
  auto identity = files::fileIdentity(path, &error);
  std::optional<Data> bytes;
  if (identity || !files::isNoSuchFileError(error)) {
    bytes = files::readFileOrTreatAsAbsent(path, prefsLog());
  } else {
    files::logFileTreatedAsAbsent(prefsLog(), path, "no such file", LogLevel::Debug);
  }
  if (!bytes) return d;  // no file yet: an empty domain
  Value decoded;
  std::string reason;
  if (!decodeValueJSON(stringFromData(*bytes), decoded, reason) || !decoded.isDictionary()) {
    if (reason.empty()) reason = "not a dictionary";
    files::logFileTreatedAsAbsent(prefsLog(), path, "damaged preferences: " + reason,
                                  LogLevel::Error);
    // The next synchronize writes a fresh file; keep the damaged one for a person to read.
    std::rename(path.c_str(), (path + ".damaged").c_str());
    return d;
  }
  d.values = *decoded.asDictionary();
  if (identity) d.onDisk = files::KnownFile{std::move(*bytes), *identity};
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

ErrorRef PreferencesStore::synchronize(const std::string& domain, Persistence persistence) {
  if (!isValidDomain(domain)) {
    return Error::withDescription(GeneralError::kDomain, GeneralError::kInvalidArgument,
                                  "invalid preferences domain");
  }
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = domains_.find(domain);
  if (it == domains_.end()) return nullptr;
  if (!it->second.dirty) {
    domains_.erase(it);
    return nullptr;
  }
  const std::string path = pathForDomain(domain);
  Domain& d = it->second;
  Data encoded = dataFromString(encodeValueJSON(Value(d.values)));
  if (d.onDisk && d.onDisk->bytes == encoded && d.onDisk->stillAt(path)) {
    d.dirty = false;
    return nullptr;
  }
  ErrorRef error;
  const auto write = persistence == Persistence::kBootVolatile ? files::writeFileAtomicallyUnflushed
                                                                : files::writeFileAtomically;
  if (!files::createDirectories(directory_, 0700, &error) || !write(path, encoded, 0600, &error)) {
    // Keep the changes in memory: a later synchronize may still write them.
    prefsLog()->logError("Cannot save preferences %{public}s: %{public}s", path,
                         error->safeDescription());
    return error;
  }
  d.dirty = false;
  d.onDisk = files::KnownFile::afterWrite(path, std::move(encoded));
  return nullptr;
}

}  // namespace platform
