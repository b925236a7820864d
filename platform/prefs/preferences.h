#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/files.h"
#include "platform/runtime/error.h"
#include "platform/runtime/value.h"

namespace platform {

// The per-user preferences store: one file per domain ("<domain>.json" in the
// preferences directory, the tagged JSON of one dictionary). Values live in memory once
// a domain is read; changes are seen at once by every reader in the process and reach
// the file at synchronize(), written atomically. A missing file is an empty domain; a
// damaged one is logged and read as empty. Thread-safe.
class PreferencesStore {
 public:
  explicit PreferencesStore(std::string directory);

  // The process's store, over paths::preferencesDirectory(). A test that moves the
  // directory gets a store of its own.
  static std::shared_ptr<PreferencesStore> shared();

  const std::string& directory() const { return directory_; }

  // nullopt when the key has no value. A domain that cannot name a file (empty, with a
  // '/', starting with '.') holds nothing and takes nothing.
  std::optional<Value> copyValue(const std::string& domain, const std::string& key);
  // A null value removes the key.
  void setValue(const std::string& domain, const std::string& key, const Value& value);
  void removeValues(const std::string& domain, const std::vector<std::string>& keys);
  std::vector<std::string> copyKeyList(const std::string& domain);
  // Whether a domain's file must survive a power cut. A boot-volatile domain is emptied
  // at the first use of each boot, so its file is written without flushes.
  enum class Persistence { kDurable, kBootVolatile };
  // Writes the domain's changes to its file; also forgets what was read, so values that
  // another process stored since are seen next time. nullptr on success.
  ErrorRef synchronize(const std::string& domain, Persistence persistence = Persistence::kDurable);

  static bool isValidDomain(const std::string& domain);
  std::string pathForDomain(const std::string& domain) const;

  // An invalid domain fails with GeneralError::kInvalidArgument; a failed write with
  // the files module's error.

 private:
  struct Domain {
    Value::Dictionary values;
    bool dirty = false;
    // While it is still that file, a synchronize that would write the same bytes need not.
    std::optional<files::KnownFile> onDisk;
  };
  Domain& loadLocked(const std::string& domain);

  std::string directory_;
  std::mutex mutex_;
  std::map<std::string, Domain> domains_;
  bool sweptTemporaries_ = false;
};

using PreferencesStoreRef = std::shared_ptr<PreferencesStore>;

}  // namespace platform
