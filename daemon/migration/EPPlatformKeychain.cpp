/*
 * Stores, finds, deletes and rotates the migration keys as keychain items, turning raw bytes into
 * base64 text on the way in and back on the way out. The items share one label, so access group
 * and account are what tell them apart. Adding goes through the attribute builder and lookup and
 * deletion through the query builder, and the two must describe an item the same way or a stored
 * key can't be found again. Rotation is built from the other operations: it clears both migration
 * groups, then writes a new record and its raw key into the second one.
 */
#include "daemon/migration/EPPlatformKeychain.h"

#include "daemon/bluetooth/EPKey.h"
#include "daemon/foundation/VKQueue.h"
#include "platform/crypto/crypto.h"
#include "platform/runtime/base64.h"
#include "platform/runtime/format.h"

namespace {

std::string itemLabel() {
  return platform::format("%@.%@", EPPlatformKeychain::kLabelPrefix, EPKeychain::kRawKeyName);
}

// Decides whether an item carries an account. A missing or empty name, or the raw key's own name,
// gives an item without one. Both builders ask here, which keeps stored items and later queries in
// step.
bool usesAccount(const std::optional<std::string>& name) {
  return name && !name->empty() && *name != EPKeychain::kRawKeyName;
}

}  // namespace

EPPlatformKeychain::EPPlatformKeychain(std::shared_ptr<platform::keychain::Keychain> keychain)
    : keychain_(std::move(keychain)) {}

std::shared_ptr<EPKeychainOperations> EPPlatformKeychain::install(
    std::shared_ptr<platform::keychain::Keychain> keychain) {
  return EPKeychain::install(std::make_shared<EPPlatformKeychain>(std::move(keychain)));
}

platform::keychain::Attributes EPPlatformKeychain::keyAttributesWithName_keychainGroup(
    const std::optional<std::string>& name, const std::string& group) {
  platform::keychain::Attributes attributes;
  attributes.label = itemLabel();
  attributes.accessGroup = group;
  attributes.synchronizable = false;
  attributes.accessible = platform::keychain::Accessibility::WhenUnlocked;
  if (usesAccount(name)) attributes.account = *name;
  return attributes;
}

platform::keychain::Query EPPlatformKeychain::queryWithName_keychainGroup(const std::string& name,
                                                                          const std::string& group) {
  platform::keychain::Query query;
  query.label = itemLabel();
  query.accessGroup = group;
  if (usesAccount(name)) {
    query.account = name;
  } else {
    // Label and group alone would also describe the per-device items, so the query for the raw key
    // has to say that the account is absent.
    query.noAccount = true;
  }
  return query;
}

bool EPPlatformKeychain::storeKeyWithData_name_keychainGroup(const platform::Data& data, const std::string& name,
                                                             const std::string& group) {
  // The item holds text, so a 32-byte key is stored as 44 base64 characters. The length logged
  // below is that of the key, not of the text.
  const std::string text = platform::base64Encode(data);
  const int32_t status = keychain_->add(
      keyAttributesWithName_keychainGroup(name, group), platform::Data(text.begin(), text.end()));
  if (status != platform::keychain::kStatusOK) {
    epLibraryLog()->logError("EPKeychain: Failed to store password %ld", static_cast<long>(status));
    return false;
  }
  epLibraryLog()->logDefault("EPKeychain: storeKeyWithData stored key, length %ld", static_cast<long>(data.size()));
  return true;
}

std::optional<platform::Data> EPPlatformKeychain::retrieveKeyWithName_keychainGroup(const std::string& name,
                                                                                    const std::string& group) {
  platform::Data stored;
  const int32_t status =
      keychain_->copyMatching(queryWithName_keychainGroup(name, group), &stored);
  // An item with no content counts as not found, even though the status is OK then and the log
  // shows a success code.
  if (status != platform::keychain::kStatusOK || stored.empty()) {
    epLibraryLog()->logError("EPKeychain: Failed to retrieve password for %{public}@ from keychain, error code %ld",
                             name, static_cast<long>(status));
    return std::nullopt;
  }
  auto key = platform::base64Decode(std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size()));
  if (!key) {
    epLibraryLog()->logError("EPKeychain: Failed to decode password for %{public}@ from keychain", name);
    return std::nullopt;
  }
  epLibraryLog()->logDefault("EPKeychain: retrieveKeyWithName retrieved key %@", name);
  return key;
}

// Returns nothing: a failed deletion, such as for an item that does not exist, is just logged, so
// rotation can call this without knowing which items are present.
void EPPlatformKeychain::removeKeyWithName_keychainGroup(const std::string& name, const std::string& group) {
  const int32_t status =
      keychain_->deleteMatching(queryWithName_keychainGroup(name, group));
  if (status == platform::keychain::kStatusOK) {
    epLibraryLog()->logDefault("EPKeychain: Deleted keys for device %{public}@ from keychain", name);
  } else {
    epLibraryLog()->logDefault(
        "EPKeychain: Failed to delete keys for device %{public}@ from keychain, error code %ld", name,
        static_cast<long>(status));
  }
}

// Deletion comes first because adding over an existing item fails. After a false result the caller
// must not count on the previous keys. `name` has to be a real account name: an empty one, or the
// raw key's name, would give the record and the raw key identical attributes.
bool EPPlatformKeychain::newKeysWithName(const std::string& name) {
  removeKeyWithName_keychainGroup(name, EPKeychain::kMigrationGroup);
  removeKeyWithName_keychainGroup(EPKeychain::kRawKeyName, EPKeychain::kMigrationGroup);
  removeKeyWithName_keychainGroup(name, EPKeychain::kMigration2Group);
  // The raw item of the current group is replaced too; left in place, it would make every
  // later rotation fail as a duplicate and keep the old key beside the new record.
  removeKeyWithName_keychainGroup(EPKeychain::kRawKeyName, EPKeychain::kMigration2Group);

  auto raw = platform::crypto::randomData(kKeyLength);
  // The record is built from the same random bytes that are stored raw below, so the two items
  // belong together and have to be replaced as a pair.
  auto record = raw ? EPKey::keyFromData(*raw) : nullptr;
  if (!raw || !record) {
    epLibraryLog()->logError("EPKeychain: Error creating random key");
    return false;
  }
  epLibraryLog()->logDefault("EPKeychain: Created a new random key");
  const bool recordStored = storeKeyWithData_name_keychainGroup(record->data(), name, EPKeychain::kMigration2Group);
  const bool rawStored =
      storeKeyWithData_name_keychainGroup(*raw, EPKeychain::kRawKeyName, EPKeychain::kMigration2Group);
  // Both stores are attempted before either result is looked at, so false can mean that one of the
  // two items was written.
  if (!recordStored || !rawStored) return false;
  epLibraryLog()->logDefault("EPKeychain: Keys generated and stored for %{public}@ version %lx", name,
                             static_cast<unsigned long>(static_cast<uint32_t>(record->keyVersion())));
  return true;
}
