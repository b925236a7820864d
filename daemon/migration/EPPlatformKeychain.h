#pragma once

// The migration keychain: the migration keys as generic-password items of the platform
// keychain, found by label, access group and (except for the raw "migration" item) account.
// Values are stored as base64 text. Never synchronised, readable only while unlocked.
// Installed as EPKeychain's implementation by the migration subsystem (install()), over the
// keychain it is handed.

#include <memory>
#include <optional>
#include <string>

#include "daemon/foundation/VKMigrationServices.h"
#include "platform/keychain/keychain.h"

class EPPlatformKeychain : public EPKeychainOperations {
 public:
  static constexpr const char* kLabelPrefix = "com.orvix.veskregistry";
  static constexpr size_t kKeyLength = 32;

  explicit EPPlatformKeychain(std::shared_ptr<platform::keychain::Keychain> keychain);

  // Makes one over `keychain` the implementation behind EPKeychain; returns the one it replaces.
  static std::shared_ptr<EPKeychainOperations> install(std::shared_ptr<platform::keychain::Keychain> keychain);

  // The item's attributes: label "com.orvix.veskregistry.migration", the group, never
  // synchronised, only while unlocked, and the name as account unless it is "migration".
  static platform::keychain::Attributes keyAttributesWithName_keychainGroup(const std::optional<std::string>& name,
                                                                            const std::string& group);

  std::optional<platform::Data> retrieveKeyWithName_keychainGroup(const std::string& name,
                                                                  const std::string& group) override;
  bool storeKeyWithData_name_keychainGroup(const platform::Data& data, const std::string& name,
                                           const std::string& group) override;
  void removeKeyWithName_keychainGroup(const std::string& name, const std::string& group) override;
  bool newKeysWithName(const std::string& name) override;

 private:
  const std::shared_ptr<platform::keychain::Keychain> keychain_;

  static platform::keychain::Query queryWithName_keychainGroup(const std::string& name, const std::string& group);
};
