#pragma once

// What the lower subsystems need of the phone migration: its system-app controller (for
// the paired-sync notifier) and its keychain operations on the migration key items (for
// the key manager and the key handle). The migration subsystem installs the real ones;
// tests install testing/FakeMigrationServices.h. Until one is installed, the keychain
// finds and stores nothing and there is no controller.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/runtime/data.h"
#include "platform/runtime/slot.h"

// The keychain operations on generic-password items of the migration key.
class EPKeychainOperations {
 public:
  virtual ~EPKeychainOperations() = default;
  // The item's value, decoded; nullopt when there is none or it cannot be read.
  virtual std::optional<platform::Data> retrieveKeyWithName_keychainGroup(const std::string& name,
                                                                          const std::string& group) = 0;
  // False when the keychain refuses it (for instance, the item exists).
  virtual bool storeKeyWithData_name_keychainGroup(const platform::Data& data, const std::string& name,
                                                   const std::string& group) = 0;
  virtual void removeKeyWithName_keychainGroup(const std::string& name, const std::string& group) = 0;
  // Replaces the key of that name with a new random one; true only when both of its items
  // were stored.
  virtual bool newKeysWithName(const std::string& name) = 0;
};

// The class operations, reaching the installed implementation.
class EPKeychain {
 public:
  static constexpr const char* kLabel = "com.orvix.veskregistry.migration";
  static constexpr const char* kMigrationGroup = "com.orvix.veskregistry.migration";
  static constexpr const char* kMigration2Group = "com.orvix.veskregistry.migration2";
  // The name of the raw key item.
  static constexpr const char* kRawKeyName = "migration";

  static std::optional<platform::Data> retrieveKeyWithName_keychainGroup(const std::string& name,
                                                                         const std::string& group) {
    auto ops = sharedInstance();
    return ops ? ops->retrieveKeyWithName_keychainGroup(name, group) : std::nullopt;
  }
  static bool storeKeyWithData_name_keychainGroup(const platform::Data& data, const std::string& name,
                                                  const std::string& group) {
    auto ops = sharedInstance();
    return ops ? ops->storeKeyWithData_name_keychainGroup(data, name, group) : false;
  }
  static void removeKeyWithName_keychainGroup(const std::string& name, const std::string& group) {
    if (auto ops = sharedInstance()) ops->removeKeyWithName_keychainGroup(name, group);
  }
  static bool newKeysWithName(const std::string& name) {
    auto ops = sharedInstance();
    return ops ? ops->newKeysWithName(name) : false;
  }

  // Installs the implementation; returns the one it replaces.
  static std::shared_ptr<EPKeychainOperations> install(std::shared_ptr<EPKeychainOperations> ops);
  static std::shared_ptr<EPKeychainOperations> sharedInstance();
  static platform::Slot<EPKeychainOperations>& slot();
};

// The migration system app's controller.
class EPWhirloController {
 public:
  virtual ~EPWhirloController() = default;
  // The shared controller, nullptr until the migration subsystem installs one.
  static std::shared_ptr<EPWhirloController> sharedInstance();
  static std::shared_ptr<EPWhirloController> install(std::shared_ptr<EPWhirloController> controller);
  static platform::Slot<EPWhirloController>& slot();

  // YES activates the migration system app synchronously, then queues the block on the
  // queue; NO asks it to terminate and, once it has, posts the consent-expired notification
  // and queues the block when both are given.
  virtual void switchSystemApp_queue_block(bool activate, const platform::DispatchQueueRef& queue,
                                           std::function<void()> block) = 0;
};
