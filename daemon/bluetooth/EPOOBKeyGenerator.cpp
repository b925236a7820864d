/*
 * Keeps one copy of the local out-of-band data in a manager and mirrors it into the generator
 * handles. Creation, changes of the pairing agent's availability and clear() lead to update(),
 * which fetches the data once the agent handle is available and no key is held. The manager's
 * setKey() stores the result and pushes it to the handles, while a new handle gets its first key
 * from a queued handOverKey().
 */
#include "daemon/bluetooth/EPOOBKeyGenerator.h"

#include "daemon/bluetooth/EPFactory.h"
#include "daemon/foundation/VKQueue.h"

// ---------------------------------------------------------------------------------------
// EPOOBKeyGenerator

std::shared_ptr<EPOOBKeyGeneratorManager> EPOOBKeyGenerator::manager() const {
  return std::static_pointer_cast<EPOOBKeyGeneratorManager>(_resourceManager);
}

void EPOOBKeyGenerator::setKey(const std::optional<platform::Data>& key) {
  // An unchanged key ends here without a callback. A new handle starts with no key, so being
  // handed nullopt first changes only its availability.
  if (key == _key) return;
  _key = key;
  auto owner = _ownerDelegate.lock();
  // Hearing of the key is optional: an owner that does not implement this second interface fails
  // the cast, yet the handle has already stored the key for it to read.
  auto delegate = std::dynamic_pointer_cast<EPOOBKeyGeneratorDelegate>(owner);
  if (!delegate) return;
  // The key itself never reaches the log.
  epLibraryLog()->logDefault("Calling generatorUpdatedKey: on %@[%p] with key %@", owner->className(), owner.get(),
                             _key ? "present" : "nil");
  delegate->generatorUpdatedKey(std::static_pointer_cast<EPOOBKeyGenerator>(shared_from_this()));
}

void EPOOBKeyGenerator::setAvailability_withError(EPResourceAvailability availability, platform::ErrorRef error) {
  if (!_handedOver) {
    // Only the latest state is parked: "becoming available" followed by "available" before the
    // handover reaches the base class as a single "available".
    _pendingAvailability = availability;
    _pendingError = std::move(error);
    return;
  }
  EPResource::setAvailability_withError(availability, std::move(error));
}

void EPOOBKeyGenerator::handOverKey(const std::optional<platform::Data>& key) {
  if (_handedOver) return;
  _handedOver = true;
  // The key goes in before the parked availability is released, and the base class is called
  // directly to do so.
  setKey(key);
  EPResource::setAvailability_withError(_pendingAvailability, std::move(_pendingError));
}

void EPOOBKeyGenerator::clear() {
  if (auto m = manager()) m->clear();
}

// ---------------------------------------------------------------------------------------
// EPOOBKeyGeneratorManager

std::shared_ptr<EPOOBKeyGeneratorManager> EPOOBKeyGeneratorManager::create() {
  auto queue = EPFactory::queue();
  auto made = std::make_shared<EPOOBKeyGeneratorManager>(queue);
  std::weak_ptr<EPOOBKeyGeneratorManager> weak = made;
  if (queue) {
    queue->async([weak] {
      if (auto self = weak.lock()) self->update();
    });
  }
  return made;
}

EPOOBKeyGeneratorManager::EPOOBKeyGeneratorManager(platform::DispatchQueueRef queue)
    : EPResourceManager(std::move(queue)) {}

EPResourceClass EPOOBKeyGeneratorManager::resourceClass() const {
  return {EPOOBKeyGenerator::kClassName, [] { return std::make_shared<EPOOBKeyGenerator>(); }};
}

std::shared_ptr<EPOOBKeyGenerator> EPOOBKeyGeneratorManager::newGeneratorWithDelegate(
    const std::shared_ptr<EPResourceOwnerDelegate>& owner) {
  return std::static_pointer_cast<EPOOBKeyGenerator>(newResourceWithDelegate(owner));
}

EPResourceRef EPOOBKeyGeneratorManager::newResourceWithDelegate(const std::shared_ptr<EPResourceOwnerDelegate>& owner) {
  auto handle = EPResourceManager::newResourceWithDelegate(owner);
  if (!handle) return handle;
  // The owner hears of the key after this call has returned, with the key of that moment.
  auto self = std::static_pointer_cast<EPOOBKeyGeneratorManager>(shared_from_this());
  // The block holds the manager strongly, so its key can still be read, but the handle weakly, so
  // a handle dropped in the meantime is not kept alive for it.
  std::weak_ptr<EPOOBKeyGenerator> weak = std::static_pointer_cast<EPOOBKeyGenerator>(handle);
  _queue->async([self, weak] {
    auto generator = weak.lock();
    if (generator && !generator->invalidated()) generator->handOverKey(self->_key);
  });
  return handle;
}

void EPOOBKeyGeneratorManager::createResource() {
  EPResourceManager::createResource();
  auto factory = EPFactory::sharedFactory();
  if (factory && factory->agentManager()) {
    _agent = factory->agentManager()->newAgentWithDelegate_fromCentral(
        std::static_pointer_cast<EPOOBKeyGeneratorManager>(shared_from_this()), false);
  }
  update();
}

void EPOOBKeyGeneratorManager::destroyResource() {
  EPResourceManager::destroyResource();
  // Cleared in place and not through setKey(), so the handles are not told from here.
  _key.reset();
  if (_agent) _agent->invalidate();
  _agent.reset();
}

void EPOOBKeyGeneratorManager::resourceAvailabilityDidChange(const EPResourceRef&) { update(); }

void EPOOBKeyGeneratorManager::update() {
  VESK_CHECK_SEQUENCE(_sequence);
  if (!_agent || _agent->availability() != EPResourceAvailabilityResourceIsAvailable) {
    setKey(std::nullopt);
    return;
  }
  // Repeated availability events cause no second fetch while a key is held. This is why clear()
  // has to remove the key before it calls update().
  if (_key) return;
  epLibraryLog()->logDefault("EPOOBKeyGeneratorManager[%p]: Fetching local out-of-band data from the pairing agent",
                             this);
  auto agent = _agent->agent();
  setKey(agent ? agent->oobDataForPeer(nullptr) : std::nullopt);
  epLibraryLog()->logDefault("EPOOBKeyGeneratorManager[%p]: Fetched local out-of-band data", this);
  setAvailability_withError(EPResourceAvailabilityResourceIsAvailable, nullptr);
}

void EPOOBKeyGeneratorManager::setKey(const std::optional<platform::Data>& key) {
  VESK_CHECK_SEQUENCE(_sequence);
  _key = key;
  if (!_key) setAvailability_withError(EPResourceAvailabilityResourceIsBecomingAvailable, nullptr);
  // Owners are called back inside the loop and may come back through clear(), which replaces _key.
  // The copy keeps the value being handed out intact, and the test after the loop looks at the key
  // held by then.
  auto handed = _key;
  enumerateResourcesWithBlock([&](const EPResourceRef& r) { static_cast<EPOOBKeyGenerator&>(*r).setKey(handed); });
  if (_key) setAvailability_withError(EPResourceAvailabilityResourceIsAvailable, nullptr);
}

void EPOOBKeyGeneratorManager::clear() {
  VESK_CHECK_SEQUENCE(_sequence);
  setKey(std::nullopt);
  update();
}
