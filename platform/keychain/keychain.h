#pragma once

// The keychain: a store of its own for secrets (generic-password items in access groups),
// never kept in preferences and never logged. The default backend is one file in the
// registry state directory, readable by the owner only, written atomically.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.h"
#include "platform/runtime/data.h"
#include "platform/runtime/slot.h"

namespace platform::keychain {

// Posted (platform/notify) after every change of the store.
inline constexpr const char* kChangedNotification = "com.orvix.keychain.changed";

// Results of every call.
inline constexpr int32_t kStatusOK = 0;
inline constexpr int32_t kStatusItemNotFound = 1;
inline constexpr int32_t kStatusDuplicateItem = 2;
inline constexpr int32_t kStatusInteractionNotAllowed = 3;  // the item's protection forbids it now
inline constexpr int32_t kStatusBadParameter = 4;
inline constexpr int32_t kStatusIOError = 5;

enum class Accessibility {
  WhenUnlocked,       // only while the device is unlocked
  AfterFirstUnlock,   // once unlocked since boot
  Always,
};

// The attributes of one generic-password item. Account, access group and the
// synchronizable flag together name an item: a second item with the same three is a
// duplicate. An item without account differs from every item with one.
struct Attributes {
  std::string label;
  std::string accessGroup;
  std::optional<std::string> account;
  bool synchronizable = false;
  Accessibility accessible = Accessibility::WhenUnlocked;
};

// Which items a call addresses: every field that is set must match; an unset field
// matches anything, except that `noAccount` asks for items without an account.
struct Query {
  std::optional<std::string> label;
  std::optional<std::string> accessGroup;
  std::optional<std::string> account;
  bool noAccount = false;
};

class Keychain : public SlotAccessors<Keychain> {
 public:
  virtual ~Keychain() = default;

  // The keychain in force: by default the file backend at defaultStorePath(), made at
  // the first call.
  // Installs a backend in place of the current one (nullptr: back to the default, made
  // again at the next call); returns the one it replaces.
  static Slot<Keychain>& slot();

  // "<state directory>/Keychain/keychain.db".
  static std::string defaultStorePath();

  virtual int32_t add(const Attributes& attributes, const Data& value) = 0;
  // The value of the first matching item in the order of adding.
  virtual int32_t copyMatching(const Query& query, Data* value) = 0;
  // Removes every matching item; kStatusItemNotFound when there was none.
  virtual int32_t deleteMatching(const Query& query) = 0;
};

// One file; created with the first item, its directory with owner-only permissions.
// A damaged file counts as empty (logged) and is kept beside as "<path>.damaged" before
// the next write replaces it.
class FileKeychain : public Keychain {
 public:
  explicit FileKeychain(std::string path);
  ~FileKeychain() override;

  int32_t add(const Attributes& attributes, const Data& value) override;
  int32_t copyMatching(const Query& query, Data* value) override;
  int32_t deleteMatching(const Query& query) override;

  const std::string& path() const;

  class Store;

 private:
  std::unique_ptr<Store> store_;
};

// The store file's format, for the file backend and its fuzz target. Decoding yields
// nullopt for anything that is not a well-formed store.
struct StoredItem {
  Attributes attributes;
  Data value;
};
std::optional<std::vector<StoredItem>> decodeStore(const Data& bytes);
Data encodeStore(const std::vector<StoredItem>& items);

platform::LogRef keychainLog();

}  // namespace platform::keychain
