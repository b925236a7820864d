/*
 * Turns the key bag's lock state into the availability that the resource manager reports. Creating
 * the resource registers for lock notifications. Each notification, like the first block queued by
 * initWithQueue, runs update, which reads the state afresh, takes a device-lock assertion when one
 * is needed and sets the availability. Destroying the resource gives the assertion back and ends
 * the registration. _notifyToken is -1 while nothing is registered, and update relies on that to
 * know whether lock changes are being followed.
 */
#include "daemon/bluetooth/EPUnlockAssertionManager.h"

#include "framework/veskregistry/VKLogging.h"
#include "platform/notify/notify.h"

std::shared_ptr<EPUnlockAssertionManager> EPUnlockAssertionManager::initWithQueue(
    const platform::DispatchQueueRef& queue, std::shared_ptr<platform::keybag::KeyBag> keyBag) {
  auto manager = std::make_shared<EPUnlockAssertionManager>(queue, std::move(keyBag));
  std::weak_ptr<EPUnlockAssertionManager> weak = manager;
  // Queued rather than called, because update checks that it runs on the queue and the maker may
  // be on another thread. The weak pointer lets a manager that is dropped early go away without an
  // update.
  queue->async([weak] {
    if (auto self = weak.lock()) self->update();
  });
  return manager;
}

EPUnlockAssertionManager::EPUnlockAssertionManager(platform::DispatchQueueRef queue,
                                                   std::shared_ptr<platform::keybag::KeyBag> keyBag)
    : EPResourceManager(std::move(queue)), _keyBag(std::move(keyBag)) {}

EPUnlockAssertionManager::~EPUnlockAssertionManager() {
  // destroyResource puts the token back to -1, so this cancels only a registration that is still
  // live.
  if (_notifyToken != -1) platform::notify::cancel(_notifyToken);
}

EPResourceClass EPUnlockAssertionManager::resourceClass() const {
  return {EPUnlockAssertion::kClassName, [] { return std::make_shared<EPUnlockAssertion>(); }};
}

std::shared_ptr<EPUnlockAssertion> EPUnlockAssertionManager::newUnlockAssertionWithDelegate(
    const std::shared_ptr<EPResourceOwnerDelegate>& owner) {
  return std::static_pointer_cast<EPUnlockAssertion>(newResourceWithDelegate(owner));
}

bool EPUnlockAssertionManager::isUsableLockState(int32_t state) {
  return state == platform::keybag::kExtendedLockStateUnlocked ||
         state == platform::keybag::kExtendedLockStateNoPasscode ||
         state == platform::keybag::kExtendedLockStateUnlockedLockPending;
}

void EPUnlockAssertionManager::createResource() {
  EPResourceManager::createResource();
  std::weak_ptr<EPUnlockAssertionManager> weak =
      std::static_pointer_cast<EPUnlockAssertionManager>(shared_from_this());
  // The handler runs on _queue, as the sequence check in update requires, and holds the manager
  // weakly so that the registration does not keep it alive.
  uint32_t status = platform::notify::registerDispatch(platform::keybag::kLockStatusNotification, &_notifyToken,
                                                       _queue, [weak](int) {
                                                         auto self = weak.lock();
                                                         if (!self) return;
                                                         vk_daemon_log()->logDefault(
                                                             "EPUnlockAssertionManager: HoddleLockStatusNotification received");
                                                         self->update();
                                                       });
  if (status != platform::notify::kStatusOK) {
    // Whatever the failed call left in the token, -1 keeps the destructor and destroyResource from
    // cancelling it.
    _notifyToken = -1;
    setAvailability_withError(EPResourceAvailabilityResourceWillNotBecomeAvailable,
                              platform::Error::withDescription(
                                  kErrorDomain, 1, "Failed to register notify block for kHoddleLockStatusNotifyToken"));
    // Stays there until the handles go: nothing would tell us of a later change.
    return;
  }
  // Notifications tell only of later changes, so the present state is read once here.
  update();
}

void EPUnlockAssertionManager::destroyResource() {
  EPResourceManager::destroyResource();
  _assertionError = nullptr;
  releaseAssertion();
  if (_notifyToken != -1) {
    platform::notify::cancel(_notifyToken);
    _notifyToken = -1;
  }
  // With the token already -1, update takes its unregistered branch and cannot grab again the
  // assertion just released.
  update();
}

void EPUnlockAssertionManager::releaseAssertion() {
  VESK_CHECK_SEQUENCE(_sequence);
  if (!_assertion) return;
  vk_daemon_log()->logDefault("EPUnlockAssertionManager: Releasing lock assertion (%p)", _assertion.get());
  _assertion.reset();
}

void EPUnlockAssertionManager::update() {
  VESK_CHECK_SEQUENCE(_sequence);
  // A locked device counts as becoming available, not as failed, since the next lock notification
  // runs update again.
  auto notUsable = [this] {
    releaseAssertion();
    _assertionError = nullptr;
    setAvailability_withError(EPResourceAvailabilityResourceIsBecomingAvailable, nullptr);
  };
  if (_notifyToken == -1) {
    // A failed registration keeps its error until the handles go.
    if (needsResource() && _availability == EPResourceAvailabilityResourceWillNotBecomeAvailable) return;
    notUsable();
    return;
  }
  int32_t state = _keyBag->extendedLockState();
  vk_daemon_log()->logDefault("EPUnlockAssertionManager: lockState=%d", state);
  if (!isUsableLockState(state)) {
    notUsable();
    return;
  }
  // Without a passcode no assertion is taken and the resource is available at once. One already
  // held is kept, so repeated notifications while unlocked do not take a second.
  if (state != platform::keybag::kExtendedLockStateNoPasscode && !_assertion) {
    vk_daemon_log()->logDefault("EPUnlockAssertionManager: Grabbing lock assertion");
    platform::ErrorRef error;
    _assertion = _keyBag->createDeviceLockAssertion(kAssertionType, kAssertionTimeoutSeconds, &error);
    _assertionError = _assertion ? nullptr : error;
    vk_daemon_log()->logDefault("EPUnlockAssertionManager: Lock assertion (%p) (%@)", _assertion.get(),
                                vk_safeDescription(_assertionError));
    // A refused assertion makes the resource unavailable although the lock state is usable.
    // _assertion stays null, so the next notification tries again.
    if (!_assertion) {
      setAvailability_withError(EPResourceAvailabilityResourceWillNotBecomeAvailable, _assertionError);
      return;
    }
  }
  setAvailability_withError(EPResourceAvailabilityResourceIsAvailable, nullptr);
}
