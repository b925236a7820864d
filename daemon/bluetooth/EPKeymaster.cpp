/*
 * Finds or creates the migration key when this side distributes it, and publishes whether the key
 * can be used. The work sits in update(), which is run by the first queued call, by
 * createResource, by changes of the unlock assertions and by keychain notifications. It has two
 * stages, each with its own assertion: one is held for the lookup and released afterwards, the
 * other stands for the clients and drives the published availability. _triedToCreateKey separates
 * the stages, and the second is not reached until it is set.
 */
#include "daemon/bluetooth/EPKeymaster.h"

#include "daemon/foundation/VKMigrationServices.h"
#include "daemon/foundation/VKQueue.h"
#include "framework/veskregistry/VKLogging.h"
#include "platform/keychain/keychain.h"
#include "platform/notify/notify.h"

std::shared_ptr<EPKeymaster> EPKeymaster::initWithKeyName_shouldExport_unlockAssertionManager_okayToCreateKeyBlock_queue(
    const std::string& keyName, bool shouldExport, const std::shared_ptr<EPUnlockAssertionManager>& unlockManager,
    std::function<bool()> okayToCreateKeyBlock, const platform::DispatchQueueRef& queue) {
  auto manager = std::make_shared<EPKeymaster>(keyName, shouldExport, unlockManager, std::move(okayToCreateKeyBlock),
                                               queue);
  std::weak_ptr<EPKeymaster> weak = manager;
  // Queued here rather than in the constructor because a weak reference needs the finished shared
  // pointer. Being weak, it does not keep the manager alive if it is dropped before the block
  // runs.
  queue->async([weak] {
    if (auto self = weak.lock()) self->update();
  });
  return manager;
}

EPKeymaster::EPKeymaster(std::string keyName, bool shouldExport, std::shared_ptr<EPUnlockAssertionManager> unlockManager,
                         std::function<bool()> okayToCreateKeyBlock, platform::DispatchQueueRef queue)
    : EPResourceManager(std::move(queue)),
      _name(std::move(keyName)),
      _shouldExportKey(shouldExport),
      _unlockManager(std::move(unlockManager)),
      _okayToCreateKeyBlock(std::move(okayToCreateKeyBlock)) {}

EPKeymaster::~EPKeymaster() {
  if (_keychainNotifyToken != -1) platform::notify::cancel(_keychainNotifyToken);
}

EPResourceClass EPKeymaster::resourceClass() const {
  return {EPKey::kClassName, [] { return std::make_shared<EPKey>(); }};
}

// The cast is unchecked, so it relies on resourceClass() producing EPKey objects.
std::shared_ptr<EPKey> EPKeymaster::newKeyWithDelegate(const std::shared_ptr<EPResourceOwnerDelegate>& owner) {
  return std::static_pointer_cast<EPKey>(newResourceWithDelegate(owner));
}

// Needs an owning shared pointer, so it cannot be used from the constructor or destructor.
std::shared_ptr<EPResourceOwnerDelegate> EPKeymaster::asOwner() {
  return std::dynamic_pointer_cast<EPResourceOwnerDelegate>(shared_from_this());
}

void EPKeymaster::createResource() {
  EPResourceManager::createResource();
  if (_unlockManager) _clientUnlockAssertion = _unlockManager->newUnlockAssertionWithDelegate(asOwner());
  // A distributor starts with the lookup still to do and takes a separate assertion for it. Any
  // other manager marks that stage as done, so update() goes straight to the client assertion.
  if (_shouldExportKey) {
    _triedToCreateKey = false;
    if (!_keyDistributionUnlockAssertion && _unlockManager) {
      _keyDistributionUnlockAssertion = _unlockManager->newUnlockAssertionWithDelegate(asOwner());
    }
  } else {
    _triedToCreateKey = true;
  }
  update();
}

void EPKeymaster::destroyResource() {
  EPResourceManager::destroyResource();
  // The lookup's assertion is left alone, so a key search in progress does not depend on clients
  // holding a handle.
  _clientUnlockAssertion.reset();
}

void EPKeymaster::resourceAvailabilityDidChange(const EPResourceRef&) { update(); }

void EPKeymaster::registerForKeychainNotifications() {
  VESK_CHECK_SEQUENCE(_sequence);
  // A token of -1 means not registered; checking it makes repeated calls from update() harmless.
  if (_keychainNotifyToken != -1) return;
  std::weak_ptr<EPKeymaster> weak = std::static_pointer_cast<EPKeymaster>(shared_from_this());
  uint32_t status = platform::notify::registerDispatch(
      platform::keychain::kChangedNotification, &_keychainNotifyToken, _queue, [weak](int) {
        auto self = weak.lock();
        if (!self) return;
        // The preceding update() released the lookup's assertion, so a keychain change takes a new
        // one. The search then runs again once that assertion is available.
        if (!self->_keyDistributionUnlockAssertion && self->_unlockManager) {
          self->_keyDistributionUnlockAssertion = self->_unlockManager->newUnlockAssertionWithDelegate(self->asOwner());
        }
        self->update();
      });
  if (status != platform::notify::kStatusOK) {
    // Restores the unregistered state, so that a later update() can try again and the destructor
    // does not cancel an invalid token.
    _keychainNotifyToken = -1;
    vk_daemon_log()->logError("EPKeymaster: Failed to register for keychain notifications (%u)", status);
  }
}

void EPKeymaster::unregisterForKeychainNotifications() {
  VESK_CHECK_SEQUENCE(_sequence);
  if (_keychainNotifyToken == -1) return;
  platform::notify::cancel(_keychainNotifyToken);
  _keychainNotifyToken = -1;
}

// Searches the newer group first, then the older one, then the raw item alone. Where raw bytes lie
// beside a record in the newer group, the result is rebuilt from them and so carries a newly drawn
// version instead of the stored one. Nothing is written to the keychain here, and null means no
// usable key was found.
std::shared_ptr<VKPBMigrationKeyForKeychain> EPKeymaster::getAndMigrateKey(bool) {
  auto raw = [] {
    return EPKeychain::retrieveKeyWithName_keychainGroup(EPKeychain::kRawKeyName, EPKeychain::kMigrationGroup);
  };
  auto withKey = [](std::shared_ptr<VKPBMigrationKeyForKeychain> record) {
    return record && record->hasKey() ? record : nullptr;
  };
  if (auto recordItem = EPKeychain::retrieveKeyWithName_keychainGroup(_name, EPKeychain::kMigration2Group)) {
    if (auto bytes = raw()) return EPKey::keyFromData(*bytes);
    // Key creation keeps the raw bytes beside the record in the second group only; the
    // record itself then holds the key.
    return withKey(VKPBMigrationKeyForKeychain::initWithData(*recordItem));
  }
  if (auto oldItem = EPKeychain::retrieveKeyWithName_keychainGroup(_name, EPKeychain::kMigrationGroup)) {
    // Under the name "migration" this is the raw key item itself, which may happen to
    // parse; only a record that holds a key counts.
    if (auto record = withKey(VKPBMigrationKeyForKeychain::initWithData(*oldItem))) return record;
  }
  if (auto bytes = raw()) return EPKey::keyFromData(*bytes);
  return nullptr;
}

void EPKeymaster::update() {
  VESK_CHECK_SEQUENCE(_sequence);
  if (_triedToCreateKey) {
    _keyDistributionUnlockAssertion.reset();
  } else if (_keyDistributionUnlockAssertion &&
             _keyDistributionUnlockAssertion->availability() == EPResourceAvailabilityResourceIsAvailable) {
    // Registered before the lookup, so a key that arrives while the lookup runs still brings a
    // notification.
    registerForKeychainNotifications();
    const bool okayToCreate = _okayToCreateKeyBlock ? _okayToCreateKeyBlock() : true;
    auto record = getAndMigrateKey(okayToCreate);
    if (record) {
      vk_daemon_log()->logDefault("EPKeymaster: Retrieved key");
    } else {
      vk_daemon_log()->logDefault("EPKeymaster: Could not retrieve key");
    }
    // A record without key bytes counts as no key and leads to creation if that is allowed.
    if (record && record->hasKey() && !record->key().empty()) {
      unregisterForKeychainNotifications();
      _triedToCreateKey = true;
    } else if (okayToCreate) {
      // The attempt counts as made whether or not it succeeds, so later updates do not repeat it.
      // A failure sets _noKey, which sends this and later updates into the permanent error branch
      // below.
      if (!EPKeychain::newKeysWithName(_name)) {
        clientLog()->logError("EPKeyMaster: failed to create key %@", _name);
        _noKey = true;
      }
      _triedToCreateKey = true;
      unregisterForKeychainNotifications();
    } else {
      // Open until the keychain changes (a key may arrive).
      clientLog()->logDefault("EPKeyMaster: Not allowed to create key %@", _name);
    }
    // Released after every outcome, including the one where creation is not allowed; the keychain
    // notification takes a new assertion when there is reason to look again.
    _keyDistributionUnlockAssertion.reset();
  }

  if (_noKey) {
    setAvailability_withError(EPResourceAvailabilityResourceWillNotBecomeAvailable,
                              platform::Error::withDescription(kErrorDomain, kErrorCannotCreateKey, "Can't create key"));
    _clientUnlockAssertion.reset();
    return;
  }
  // While the lookup waits for its assertion or for a key to arrive, the published availability
  // stays as it was.
  if (_keyDistributionUnlockAssertion || !_triedToCreateKey) return;
  // Without a client assertion the key counts as still becoming available, not as failed.
  // Otherwise the assertion's state is passed on, along with its error when it will not become
  // available.
  const EPResourceAvailability client =
      _clientUnlockAssertion ? _clientUnlockAssertion->availability() : EPResourceAvailabilityResourceIsBecomingAvailable;
  if (client == EPResourceAvailabilityResourceIsAvailable) {
    setAvailability_withError(EPResourceAvailabilityResourceIsAvailable, nullptr);
  } else if (client == EPResourceAvailabilityResourceWillNotBecomeAvailable) {
    setAvailability_withError(EPResourceAvailabilityResourceWillNotBecomeAvailable, _clientUnlockAssertion->error());
  } else {
    setAvailability_withError(EPResourceAvailabilityResourceIsBecomingAvailable, nullptr);
  }
}
