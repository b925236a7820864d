/*
 * Keeps a set of assertion identifiers for one pairing ID and ties four things to whether that set
 * is empty: the published token state, the observers' notice, the transaction and the expiry
 * timer. The first take switches them on, later takes add an identifier and restart the timer, and
 * the release that empties the set switches them off. Expiry goes through the same release path as
 * a caller's release. Apart from the identifier source, which has its own mutex, the state has no
 * lock and relies on one queue.
 */
#include "daemon/core/VKActiveDeviceAssertionManager.h"

#include <atomic>
#include <mutex>

#include "daemon/foundation/VKOSTransaction.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "framework/veskregistry/VKLogging.h"
#include "platform/notify/notify.h"
#include "platform/runtime/format.h"
#include "platform/time/clock.h"

namespace {

// Identifiers are unique within a run: a base time taken once, then a counter.
struct IdentifierSource {
  // Guards both fields below, since the source is shared by every manager in the process. baseTime
  // is optional so that "not taken yet" stays distinct from a clock reading of 0.
  std::mutex mutex;
  std::optional<uint64_t> baseTime;
  uint64_t counter = 0;
};

IdentifierSource& identifierSource() {
  static IdentifierSource source;
  return source;
}

std::string uuidText(const std::optional<platform::UUID>& id) { return id ? id->string() : "(null)"; }

}  // namespace

platform::Slot<VKActiveDeviceAssertionManager>& VKActiveDeviceAssertionManager::slot() {
  // Allocated once and not deleted, so code that runs while the process exits can still reach the
  // slot.
  static auto* slot = new platform::Slot<VKActiveDeviceAssertionManager>("VKActiveDeviceAssertionManager", nullptr);
  return *slot;
}

std::shared_ptr<VKActiveDeviceAssertionManager> VKActiveDeviceAssertionManager::create() {
  std::shared_ptr<VKActiveDeviceAssertionManager> manager(new VKActiveDeviceAssertionManager());
  // _self can be set only once a shared_ptr owns the object, which is why this is not done in the
  // constructor. The expiry timer's handler finds the manager through it.
  manager->_self = manager;
  manager->init();
  return manager;
}

VKActiveDeviceAssertionManager::VKActiveDeviceAssertionManager() = default;

VKActiveDeviceAssertionManager::~VKActiveDeviceAssertionManager() {
  if (_assertionExpiryTimer) _assertionExpiryTimer->invalidate();
  if (_notifyToken != platform::notify::kInvalidToken) platform::notify::cancel(_notifyToken);
}

void VKActiveDeviceAssertionManager::init() {
  _notifyToken = -1;
  int token = platform::notify::kInvalidToken;
  const uint32_t status = platform::notify::registerCheck(kVKActiveDeviceAssertionTokenName, &token);
  if (status != platform::notify::kStatusOK) {
    vk_daemon_log()->logError("Failed to register short lived token with status: (%u)", status);
  } else {
    _notifyToken = token;
  }
  // Publishes 0 for a new manager, replacing any state left under the name before it.
  updateTokenValue();
}

bool VKActiveDeviceAssertionManager::hasActiveAssertion() const {
  return _outstandingAssertions && !_outstandingAssertions->empty();
}

std::optional<std::string> VKActiveDeviceAssertionManager::takeAssertionForPairingID_requestorPID_processName(
    const std::optional<platform::UUID>& pairingID, int32_t requestorPID, const std::string& processName) {
  // With assertions held for A, a take for B stops here, before an identifier is made or the timer
  // is touched. With nothing held, any pairing ID is accepted.
  if (hasActiveAssertion() && pairingID != _assertedPairingID) return std::nullopt;

  std::string identifier;
  {
    auto& source = identifierSource();
    std::lock_guard lock(source.mutex);
    if (!source.baseTime) source.baseTime = static_cast<uint64_t>(platform::Clock::monotonicNanos());
    // With base 5000, counter 0, no pairing ID, PID 42 and process "sync" this gives
    // "5000-0-(null)-42-sync"; the same request again gives "5000-1-(null)-42-sync". The counter
    // keeps repeated requests distinct in the set.
    identifier = platform::format("%llu-%llu-%@-%ld-%@", *source.baseTime, source.counter, uuidText(pairingID),
                                  static_cast<long>(requestorPID), processName);
    ++source.counter;
  }
  vk_daemon_log()->logDefault("Created switch assertion: (%{public}@)", identifier);

  if (!_outstandingAssertions) _outstandingAssertions.emplace();
  _outstandingAssertions->insert(identifier);
  // Identifiers do not repeat, so a size of 1 after the insert means the set was empty before.
  // State is filled in before the observers run, so they can query the manager.
  if (_outstandingAssertions->size() == 1) {
    _assertedPairingID = pairingID;
    _assertionTransaction = VKOSTransaction::transactionWithName(kTransactionName);
    updateTokenValue();
    notifyObserversStateChanged();
  }

  // Every take pushes the expiry out again.
  if (_assertionExpiryTimer) _assertionExpiryTimer->invalidate();
  // The manager owns the timer, so a strong capture would form a cycle and neither would be freed.
  std::weak_ptr<VKActiveDeviceAssertionManager> weak = _self;
  _assertionExpiryTimer = platform::PersistentTimer::create(
      kAssertionTimeout, kTimerServiceIdentifier, platform::DispatchQueue::main(),
      [weak](platform::PersistentTimer& timer) {
        if (auto self = weak.lock()) self->switchAssertionTimeout(timer);
      });
  _assertionExpiryTimer->setMinimumEarlyFireProportion(1.0);
  _assertionExpiryTimer->schedule();
  return identifier;
}

void VKActiveDeviceAssertionManager::releaseAssertionWithIdentifier(const std::string& identifier) {
  if (!hasActiveAssertion()) return;
  vk_daemon_log()->logDefault("Switch assertion %@ released", identifier);
  // Erasing an unknown identifier changes nothing, so the set stays non-empty and the next line
  // returns. A second release of the same identifier is harmless for the same reason.
  _outstandingAssertions->erase(identifier);
  if (!_outstandingAssertions->empty()) return;

  if (_assertionExpiryTimer) _assertionExpiryTimer->invalidate();
  _assertionExpiryTimer = nullptr;
  _assertedPairingID = std::nullopt;
  // Cleared before the token update, which derives the published 0 from this set.
  _outstandingAssertions = std::nullopt;
  updateTokenValue();
  notifyObserversStateChanged();
  // Last, so the daemon stays alive until the observers have heard of it.
  _assertionTransaction = nullptr;
}

void VKActiveDeviceAssertionManager::releaseAllAssertions() {
  if (!_outstandingAssertions) return;
  // The last release resets the set itself, so iterating over the original would leave the loop on
  // a destroyed container.
  const auto copy = *_outstandingAssertions;
  for (const auto& identifier : copy) releaseAssertionWithIdentifier(identifier);
}

std::vector<std::string> VKActiveDeviceAssertionManager::activeAssertions() const {
  if (!_outstandingAssertions) return {};
  // Order is that of the strings, not of the takes: a counter of 10 sorts before a counter of 2.
  return {_outstandingAssertions->begin(), _outstandingAssertions->end()};
}

void VKActiveDeviceAssertionManager::switchAssertionTimeout(platform::PersistentTimer&) {
  vk_daemon_log()->logDefault("Switch assertion timed out!");
  // Dropped first so that the final release does not invalidate the timer whose handler is
  // running.
  _assertionExpiryTimer = nullptr;
  releaseAllAssertions();
}

void VKActiveDeviceAssertionManager::addObserver(const std::shared_ptr<VKActiveDeviceAssertionManagerObserver>& observer) {
  if (!observer) return;
  // Adding the same observer twice keeps one entry, so it gets one call per change.
  for (const auto& weak : _observers) {
    if (weak.lock() == observer) return;
  }
  _observers.push_back(observer);
}

void VKActiveDeviceAssertionManager::removeObserver(
    const std::shared_ptr<VKActiveDeviceAssertionManagerObserver>& observer) {
  std::erase_if(_observers, [&](const auto& weak) {
    auto held = weak.lock();
    // Entries whose observer has died are swept out here as well.
    return !held || held == observer;
  });
}

void VKActiveDeviceAssertionManager::updateTokenValue() {
  // State is set before the post so that a listener woken by it reads the new value. If setting
  // fails, nothing is posted.
  uint32_t status = platform::notify::setState(_notifyToken, hasActiveAssertion() ? 1 : 0);
  if (status != platform::notify::kStatusOK) {
    vk_daemon_log()->logError("Failed to set token state with status: (%u)", status);
    return;
  }
  status = platform::notify::post(kVKActiveDeviceAssertionTokenName);
  if (status != platform::notify::kStatusOK) {
    vk_daemon_log()->logError("Failed to post notification with status: (%u)", status);
  }
}

void VKActiveDeviceAssertionManager::notifyObserversStateChanged() {
  // Strong references are gathered first, so an observer may add or remove observers, or drop
  // itself, during the calls without disturbing this loop.
  std::vector<std::shared_ptr<VKActiveDeviceAssertionManagerObserver>> observers;
  for (const auto& weak : _observers) {
    if (auto held = weak.lock()) observers.push_back(held);
  }
  for (const auto& observer : observers) observer->activeDeviceAssertionManagerChangedState();
}
