/*
 * Binds to one peer at the first accepted request for a handle, starts the add when the base class
 * asks for the resource, and turns its completion into availability. The result is kept in
 * _mxrIsPaired or _mxrPairingFailureError, which createResource() consults before it calls the
 * service.
 */
#include "daemon/bluetooth/VKConcurrentPipeManager.h"

#include "daemon/foundation/VKQueue.h"
#include "platform/mxr/mxr.h"

// The cast is unchecked, so a pipe must come from a VKConcurrentPipeManager; without a manager the
// answer is nullopt.
std::optional<platform::UUID> VKConcurrentPipe::uuid() const {
  auto manager = std::static_pointer_cast<VKConcurrentPipeManager>(_resourceManager);
  return manager ? manager->uuid() : std::nullopt;
}

VKConcurrentPipeManager::VKConcurrentPipeManager(platform::DispatchQueueRef queue) : EPResourceManager(std::move(queue)) {}

EPResourceClass VKConcurrentPipeManager::resourceClass() const {
  return {VKConcurrentPipe::kClassName, [] { return std::make_shared<VKConcurrentPipe>(); }};
}

// A repeated call for the bound peer is accepted and replaces the kept key. The peer is stored
// before the handle is requested because createResource() returns without adding anything while
// _uuid is empty.
std::shared_ptr<VKConcurrentPipe> VKConcurrentPipeManager::newMXRPairingToUUID_oobKey_withDelegate(
    const platform::UUID& uuid, const platform::Data& oobKey, const std::shared_ptr<EPResourceOwnerDelegate>& owner) {
  if (_uuid && *_uuid != uuid) {
    epLibraryLog()->logError("VKConcurrentPipeManager[%p]: Bound to %@, refusing a pipe to %@", this, _uuid->string(),
                             uuid.string());
    return nullptr;
  }
  _uuid = uuid;
  _oobKey = oobKey;
  return std::static_pointer_cast<VKConcurrentPipe>(newResourceWithDelegate(owner));
}

void VKConcurrentPipeManager::createResource() {
  EPResourceManager::createResource();
  if (_mxrIsPaired) {
    setAvailability_withError(EPResourceAvailabilityResourceIsAvailable, nullptr);
    return;
  }
  // A failure is final for this manager: later handles get the same error and no second add is
  // tried.
  if (_mxrPairingFailureError) {
    setAvailability_withError(EPResourceAvailabilityResourceWillNotBecomeAvailable, _mxrPairingFailureError);
    return;
  }
  // One add per manager, even when every handle went and a new one came meanwhile.
  if (_addInFlight || !_uuid) return;
  _addInFlight = true;
  epLibraryLog()->logDefault("VKConcurrentPipeManager[%p]: Adding paired device %@ to the local pairing", this,
                             _uuid->string());
  // The completion holds the manager strongly, so it outlives its last handle until the service
  // answers.
  auto self = std::static_pointer_cast<VKConcurrentPipeManager>(shared_from_this());
  platform::mxr::LocalPairing::addPairedDevice(*_uuid, _queue,
                                               [self](const platform::ErrorRef& error) { self->addDidComplete(error); });
}

void VKConcurrentPipeManager::addDidComplete(const platform::ErrorRef& error) {
  VESK_CHECK_SEQUENCE(_sequence);
  _addInFlight = false;
  epLibraryLog()->logDefault("VKConcurrentPipeManager[%p]: Adding paired device %@ completed with %@", this,
                             _uuid ? _uuid->string() : std::string("(null)"),
                             EPErrorNote(error));
  if (error) {
    _mxrPairingFailureError = error;
    setAvailability_withError(EPResourceAvailabilityResourceWillNotBecomeAvailable, error);
  } else {
    _mxrIsPaired = true;
    setAvailability_withError(EPResourceAvailabilityResourceIsAvailable, nullptr);
  }
}
