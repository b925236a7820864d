#pragma once

// Recording stand-ins for the phone migration's keychain operations and system-app
// controller. Each installs itself while it lives (RAII holders below) and records every
// call; the keychain keeps its items in memory by group and name, refuses a second item of
// the same name, and posts the keychain's change notification after each change.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/foundation/VKMigrationServices.h"
#include "platform/keychain/keychain.h"
#include "platform/notify/notify.h"
#include "platform/runtime/uuid.h"

class FakeKeychain : public EPKeychainOperations {
 public:
  struct Call {
    std::string operation;
    std::string name;
    std::string group;
  };

  bool storesSucceed = true;
  bool newKeysSucceed = true;
  // What newKeysWithName stores under the key's name, made from the new raw bytes (the
  // record form belongs to the caller's layer); by default the raw bytes themselves.
  std::function<platform::Data(const platform::Data&)> recordForNewKey;

  std::optional<platform::Data> item(const std::string& name, const std::string& group) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find({group, name});
    return it == items_.end() ? std::nullopt : std::optional<platform::Data>(it->second);
  }
  // Puts an item in place without a call being recorded or a notification posted.
  void setItem(const std::string& name, const std::string& group, std::optional<platform::Data> value) {
    std::lock_guard lock(mutex_);
    if (value) {
      items_[{group, name}] = std::move(*value);
    } else {
      items_.erase({group, name});
    }
  }
  size_t itemCount() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  size_t count(const std::string& operation) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& c : calls_) n += c.operation == operation;
    return n;
  }

  std::optional<platform::Data> retrieveKeyWithName_keychainGroup(const std::string& name,
                                                                  const std::string& group) override {
    record("retrieve", name, group);
    return item(name, group);
  }
  bool storeKeyWithData_name_keychainGroup(const platform::Data& data, const std::string& name,
                                           const std::string& group) override {
    record("store", name, group);
    {
      std::lock_guard lock(mutex_);
      if (!storesSucceed || items_.count({group, name})) return false;
      items_[{group, name}] = data;
    }
    platform::notify::post(platform::keychain::kChangedNotification);
    return true;
  }
  void removeKeyWithName_keychainGroup(const std::string& name, const std::string& group) override {
    record("remove", name, group);
    bool removed;
    {
      std::lock_guard lock(mutex_);
      removed = items_.erase({group, name}) > 0;
    }
    if (removed) platform::notify::post(platform::keychain::kChangedNotification);
  }
  // Stores a record of 32 new bytes under the name and the bytes under "migration", both in
  // the second group, as the real operation does.
  bool newKeysWithName(const std::string& name) override {
    record("newKeys", name, EPKeychain::kMigration2Group);
    if (!newKeysSucceed) return false;
    platform::Data key;
    for (int half = 0; half < 2; ++half) {
      const platform::UUID id = platform::UUID::random();
      for (uint8_t b : id.bytes()) key.push_back(b);
    }
    {
      std::lock_guard lock(mutex_);
      items_[{EPKeychain::kMigration2Group, name}] = recordForNewKey ? recordForNewKey(key) : key;
      items_[{EPKeychain::kMigration2Group, EPKeychain::kRawKeyName}] = key;
    }
    platform::notify::post(platform::keychain::kChangedNotification);
    return true;
  }

 private:
  void record(std::string op, const std::string& name, const std::string& group) {
    std::lock_guard lock(mutex_);
    calls_.push_back({std::move(op), name, group});
  }

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, platform::Data> items_;
  std::vector<Call> calls_;
};

class FakeWhirloController : public EPWhirloController {
 public:
  struct Call {
    bool activate;
    bool hadQueue;
    bool hadBlock;
  };
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void switchSystemApp_queue_block(bool activate, const platform::DispatchQueueRef& queue,
                                   std::function<void()> block) override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({activate, queue != nullptr, static_cast<bool>(block)});
    }
    if (queue && block) queue->async(std::move(block));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

// Installs a fake for the holder's lifetime and puts the previous one back.
class ScopedFakeKeychain {
 public:
  ScopedFakeKeychain() : previous_(EPKeychain::install(fake)) {}
  ~ScopedFakeKeychain() { EPKeychain::install(previous_); }
  std::shared_ptr<FakeKeychain> fake = std::make_shared<FakeKeychain>();

 private:
  std::shared_ptr<EPKeychainOperations> previous_;
};

class ScopedFakeWhirloController {
 public:
  ScopedFakeWhirloController() : previous_(EPWhirloController::install(fake)) {}
  ~ScopedFakeWhirloController() { EPWhirloController::install(previous_); }
  std::shared_ptr<FakeWhirloController> fake = std::make_shared<FakeWhirloController>();

 private:
  std::shared_ptr<EPWhirloController> previous_;
};
