#pragma once

// The resource manager of one migration key, by name. Its handles are EPKey objects; its
// availability says whether the key can be used now, which follows an unlock assertion
// (the key's items are readable only while the device is unlocked). In the distribution
// role it also looks the key up when first needed and creates one when there is none and
// creation is allowed.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "daemon/bluetooth/EPKey.h"
#include "daemon/bluetooth/EPResource.h"
#include "daemon/bluetooth/EPUnlockAssertionManager.h"
#include "daemon/records/VKPBMigrationKeyForKeychain.h"

// Lives on the queue it is made with (a resource manager's), checked at each entry.
class EPKeymaster : public EPResourceManager, public EPResourceOwnerDelegate {
 public:
  static constexpr const char* kErrorDomain = "com.orvix.veskregistry";
  static constexpr int64_t kErrorCannotCreateKey = 555;

  // initWithKeyName:shouldExport:unlockAssertionManager:okayToCreateKeyBlock:queue:; queues
  // the first update on the queue. A nil block means creation is always allowed.
  static std::shared_ptr<EPKeymaster> initWithKeyName_shouldExport_unlockAssertionManager_okayToCreateKeyBlock_queue(
      const std::string& keyName, bool shouldExport, const std::shared_ptr<EPUnlockAssertionManager>& unlockManager,
      std::function<bool()> okayToCreateKeyBlock, const platform::DispatchQueueRef& queue);
  EPKeymaster(std::string keyName, bool shouldExport, std::shared_ptr<EPUnlockAssertionManager> unlockManager,
              std::function<bool()> okayToCreateKeyBlock, platform::DispatchQueueRef queue);  // use the factory
  ~EPKeymaster() override;

  std::shared_ptr<EPKey> newKeyWithDelegate(const std::shared_ptr<EPResourceOwnerDelegate>& owner);
  const std::string& name() const { return _name; }

  void update();
  void registerForKeychainNotifications();
  void unregisterForKeychainNotifications();
  // The permission is not used by the lookup.
  std::shared_ptr<VKPBMigrationKeyForKeychain> getAndMigrateKey(bool okayToCreate);

  void resourceAvailabilityDidChange(const EPResourceRef& resource) override;

  EPResourceClass resourceClass() const override;
  std::string className() const override { return "EPKeymaster"; }

 protected:
  void createResource() override;
  void destroyResource() override;

 private:
  std::shared_ptr<EPResourceOwnerDelegate> asOwner();

  std::string _name;
  bool _shouldExportKey;
  std::shared_ptr<EPUnlockAssertionManager> _unlockManager;
  std::function<bool()> _okayToCreateKeyBlock;
  int32_t _keychainNotifyToken = -1;
  std::shared_ptr<EPUnlockAssertion> _clientUnlockAssertion;
  bool _triedToCreateKey = false;
  std::shared_ptr<EPUnlockAssertion> _keyDistributionUnlockAssertion;
  bool _noKey = false;
};
