/*
 * Keeps a cached on/off answer fresh by polling and passes changes to observers. A poll hops from
 * the property queue to the keychain queue for the platform's answer and back again, and the
 * cache, the waiters and the query marks are touched on the property queue. A notification leads
 * to a poll through a timer; one that arrives during a poll is remembered and served afterwards.
 * Asynchronous blocks hold the manager weakly, so pending work does not keep it alive.
 */
#include "daemon/migration/VKKeychainSyncStatusManager.h"

#include <algorithm>
#include <cmath>

#include "framework/veskregistry/VKLogging.h"
#include "platform/dispatch/semaphore.h"
#include "platform/keychainsync/keychainsync.h"
#include "platform/notify/notify.h"

namespace {
platform::DispatchQueueRef privateQueue(const char* label) {
  platform::QueueAttributes attributes;
  attributes.drainAfterEveryItem = true;
  return platform::DispatchQueue::create(label, attributes);
}
const char* enabledText(bool enabled) { return enabled ? "ENABLED" : "DISABLED"; }
}  // namespace

// Registration and the first poll happen here and not in the constructor, because weak_from_this()
// is empty until a shared_ptr owns the object. The first poll starts without the 10 s delay; its
// follow-up then schedules a second one after that delay, whether or not a notification came.
std::shared_ptr<VKKeychainSyncStatusManager> VKKeychainSyncStatusManager::initWithQueue_keychainSync(
    platform::DispatchQueueRef queue, std::shared_ptr<platform::keychainsync::KeychainSync> keychainSync) {
  auto manager = std::make_shared<VKKeychainSyncStatusManager>(std::move(queue), std::move(keychainSync));
  manager->_registerForKeychainSyncStatusChangeNotification();
  std::weak_ptr<VKKeychainSyncStatusManager> weak = manager;
  manager->_propertyQueue->async([weak] {
    if (auto self = weak.lock()) {
      self->_startQuery([weak] {
        if (auto self = weak.lock()) self->_queryKeychainStateWhenQuiesced();
      });
    }
  });
  return manager;
}

VKKeychainSyncStatusManager::VKKeychainSyncStatusManager(
    platform::DispatchQueueRef queue, std::shared_ptr<platform::keychainsync::KeychainSync> keychainSync)
    : _queue(std::move(queue)),
      _keychainSync(std::move(keychainSync)),
      _keychainQueue(privateQueue(kKeychainQueueLabel)),
      _propertyQueue(privateQueue(kPropertyQueueLabel)) {}

VKKeychainSyncStatusManager::~VKKeychainSyncStatusManager() {
  _unregisterForForKeychainSyncStatusChangeNotification();
  if (_keychainQueryTimer) _keychainQueryTimer->invalidate();
}

void VKKeychainSyncStatusManager::_registerForKeychainSyncStatusChangeNotification() {
  // The token doubles as the "registered" mark, so a second call does not register twice.
  if (_keychainViewNotificationToken != platform::notify::kInvalidToken) return;
  vk_daemon_log()->logDefault("VKKeychainSyncStatusManager: Registering for Keychain Sync status change notification.");
  std::weak_ptr<VKKeychainSyncStatusManager> weak = weak_from_this();
  uint32_t status = platform::notify::registerDispatch(
      platform::keychainsync::kViewMembershipChangedNotification, &_keychainViewNotificationToken, _propertyQueue,
      [weak](int) {
        if (auto self = weak.lock()) self->_queryKeychainStateWhenQuiesced();
      });
  if (status != platform::notify::kStatusOK) {
    // Puts the mark back after a failure, so that unregistering does not cancel a token that was
    // never granted.
    _keychainViewNotificationToken = platform::notify::kInvalidToken;
    vk_daemon_log()->logError("VKKeychainSyncStatusManager: Registering for Keychain Sync status change notification failed: %u",
                              status);
  }
}

void VKKeychainSyncStatusManager::_unregisterForForKeychainSyncStatusChangeNotification() {
  if (_keychainViewNotificationToken == platform::notify::kInvalidToken) return;
  platform::notify::cancel(_keychainViewNotificationToken);
  _keychainViewNotificationToken = platform::notify::kInvalidToken;
}

// On the property queue: marks a query running, asks on the keychain queue, and once the
// answer is taken, clears the mark and runs the follow-up, both on the property queue.
void VKKeychainSyncStatusManager::_startQuery(std::function<void()> thenOnPropertyQueue) {
  // Set before the hop to the other queue, so a notification arriving meanwhile is noted as
  // outstanding and does not start a timer.
  _queryInProgress = true;
  std::weak_ptr<VKKeychainSyncStatusManager> weak = weak_from_this();
  _keychainQueue->async([weak, then = std::move(thenOnPropertyQueue)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    self->_queryKeychainStateAndUpdate([weak, then = std::move(then)]() mutable {
      auto self = weak.lock();
      if (!self) return;
      // The answer was handed to updateKeychainStatus() before this is posted, and from the
      // keychain queue that too posts here. The cache is therefore updated before the mark clears
      // and the follow-up runs.
      self->_propertyQueue->async([weak, then = std::move(then)] {
        auto self = weak.lock();
        if (!self) return;
        self->_queryInProgress = false;
        if (then) then();
      });
    });
  });
}

// Each call replaces the timer. Notifications at 0, 4 and 9 s give a single poll at 19 s, 10 s
// after the last of them.
void VKKeychainSyncStatusManager::_queryKeychainStateWhenQuiesced() {
  if (_queryInProgress) {
    // However many notifications arrive during a query, they collapse into this one flag and lead
    // to one further round.
    _outstandingRequest = true;
    return;
  }
  if (_keychainQueryTimer) _keychainQueryTimer->invalidate();
  std::weak_ptr<VKKeychainSyncStatusManager> weak = weak_from_this();
  _keychainQueryTimer = platform::PersistentTimer::create(kQueryDelaySeconds, kTimerServiceIdentifier, _propertyQueue,
                                                          [weak](platform::PersistentTimer&) {
                                                            if (auto self = weak.lock()) self->_queryTimeout();
                                                          });
  _keychainQueryTimer->schedule();
}

void VKKeychainSyncStatusManager::_queryTimeout() {
  if (_keychainQueryTimer) _keychainQueryTimer->invalidate();
  _keychainQueryTimer.reset();
  std::weak_ptr<VKKeychainSyncStatusManager> weak = weak_from_this();
  // The follow-up runs once _queryInProgress is false again; were it still set, the call below
  // would just raise the flag again. The new round waits out the full delay before it polls.
  _startQuery([weak] {
    auto self = weak.lock();
    if (!self || !self->_outstandingRequest) return;
    self->_outstandingRequest = false;
    self->_queryKeychainStateWhenQuiesced();
  });
}

void VKKeychainSyncStatusManager::_queryKeychainStateAndUpdate(std::function<void()> done) {
  vk_daemon_log()->logDefault("VKKeychainSyncStatusManager: Polling keychain sync status...");
  std::weak_ptr<VKKeychainSyncStatusManager> weak = weak_from_this();
  _keychainSync->queryViewMembership(
      kViewName, _keychainQueue,
      [weak, done = std::move(done)](platform::keychainsync::ViewMembership membership, const platform::ErrorRef& error) {
        auto self = weak.lock();
        if (!self) return;
        if (error) vk_daemon_log()->logError("VKKeychainSyncStatusManager: Error %@", error->safeDescription());
        // An error counts as disabled whatever membership came with it, so a failed poll still
        // yields an answer and releases the waiters.
        const bool enabled = !error && membership == platform::keychainsync::ViewMembership::Member;
        vk_daemon_log()->logDefault("VKKeychainSyncStatusManager: Keychain sync status poll done- keychain sync is %s",
                                    enabledText(enabled));
        self->updateKeychainStatus(enabled);
        if (done) done();
      });
}

// Applies the value directly when already on the property queue, otherwise posts it there; the
// cache is then not yet changed when this returns.
void VKKeychainSyncStatusManager::updateKeychainStatus(bool enabled) {
  if (_propertyQueue->isCurrent()) {
    _updateKeychainStatus(enabled);
    return;
  }
  std::weak_ptr<VKKeychainSyncStatusManager> weak = weak_from_this();
  _propertyQueue->async([weak, enabled] {
    if (auto self = weak.lock()) self->_updateKeychainStatus(enabled);
  });
}

void VKKeychainSyncStatusManager::_updateKeychainStatus(bool enabled) {
  // The first answer is announced even if it is false and so equals the initial _enabledFlag.
  // After that just changes are: answers false, false, true lead to two notifications, the first
  // and the third.
  if (!_skipNotificationOnLaunch || enabled != _enabledFlag) {
    _skipNotificationOnLaunch = true;
    _enabledFlag = enabled;
    std::weak_ptr<VKKeychainSyncStatusManager> weak = weak_from_this();
    if (_queue) {
      _queue->async([weak, enabled] {
        if (auto self = weak.lock()) self->_notifyObserversKeychainSyncStatusDidChange(enabled);
      });
    }
  }
  if (!_updateBlocks) return;
  // The flag is already stored, so a woken enabled() reads the new value. Emptying the optional
  // before the waiters run ends the waiting phase: later calls of enabled() find no list and
  // return without waiting.
  auto waiters = std::move(*_updateBlocks);
  _updateBlocks.reset();
  for (auto& waiter : waiters) {
    if (waiter) waiter();
  }
}

bool VKKeychainSyncStatusManager::enabled() {
  // The sync() below would wait for the very queue it is running on, so a call from there is
  // stopped at once.
  _propertyQueue->assertNotCurrent("VKKeychainSyncStatusManager.enabled");
  auto semaphore = platform::DispatchSemaphore::create(0);
  bool waiting = false;
  // Checking the list and joining it happen in one block on the property queue, so an answer can't
  // slip in between and leave this caller waiting for a signal that has already passed. The waiter
  // owns the semaphore, so a signal after the timeout still has a live target.
  _propertyQueue->sync([&] {
    if (!_updateBlocks) return;
    _updateBlocks->push_back([semaphore] { semaphore->signal(); });
    waiting = true;
  });
  if (waiting && !semaphore->wait(static_cast<int64_t>(kFirstAnswerWaitSeconds * 1e9))) {
    vk_daemon_log()->logError(
        "VKKeychainSyncStatusManager: Keychain sync status poll timed out!!! Assuming keychain sync is disabled!");
    // False is taken as the first answer, which also frees the other waiters. The update is posted
    // ahead of the sync() below, so that read comes after it. A later poll answering true then
    // counts as a change and is announced.
    updateKeychainStatus(false);
  }
  bool result = false;
  _propertyQueue->sync([&] { result = _enabledFlag; });
  return result;
}

// The observer is listed before the check for an answer, so one that arrives in between is not
// missed, though the observer may hear the same status twice. The lock is released before the
// property queue is waited for. Call it off that queue, as with enabled().
void VKKeychainSyncStatusManager::addObserver(const std::shared_ptr<VKKeychainSyncStatusManagerObserver>& observer) {
  if (!observer) return;
  {
    std::lock_guard lock(_observersMutex);
    for (const auto& weak : _observers) {
      if (weak.lock() == observer) return;
    }
    _observers.push_back(observer);
  }
  bool answered = false;
  _propertyQueue->sync([&] { answered = _skipNotificationOnLaunch; });
  if (answered) observer->keychainSyncStatusDidChange(enabled());
}

void VKKeychainSyncStatusManager::removeObserver(const VKKeychainSyncStatusManagerObserver* observer) {
  std::lock_guard lock(_observersMutex);
  _observers.erase(std::remove_if(_observers.begin(), _observers.end(),
                                  [&](const auto& weak) {
                                    auto strong = weak.lock();
                                    // Entries whose observer has died are dropped in the same
                                    // pass.
                                    return !strong || strong.get() == observer;
                                  }),
                   _observers.end());
}

void VKKeychainSyncStatusManager::_notifyObserversKeychainSyncStatusDidChange(bool enabled) {
  vk_daemon_log()->logDefault("VKKeychainSyncStatusManager: Notifying clients that keychain sync is %s",
                              enabledText(enabled));
  // The observers are called from a strong copy with the lock released, so a callback may add or
  // remove observers without deadlock. One removed after the copy was made can still get this last
  // call.
  std::vector<std::shared_ptr<VKKeychainSyncStatusManagerObserver>> observers;
  {
    std::lock_guard lock(_observersMutex);
    for (const auto& weak : _observers) {
      if (auto strong = weak.lock()) observers.push_back(std::move(strong));
    }
  }
  for (const auto& observer : observers) observer->keychainSyncStatusDidChange(enabled);
}
