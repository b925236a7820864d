/*
 * Shares one platform peripheral manager among several handles. The platform object reports to
 * EPPeripheralManagerManager, which checks that the event comes from the object it currently holds
 * and fans it out to its handles; each handle passes it to its owner if that owner takes
 * peripheral manager events. A state update also sets the shared resource's availability. Creating
 * and destroying the resource makes and releases the platform object, and the manager's work is
 * bound to its one queue.
 */
#include "daemon/bluetooth/EPPeripheralManagerManager.h"

#include "daemon/bluetooth/EPCentralManagerManager.h"
#include "daemon/bluetooth/EPFactory.h"
#include "daemon/foundation/VKQueue.h"
#include "platform/runtime/format.h"

using platform::bluetooth::ATTRequestRef;
using platform::bluetooth::CentralRef;
using platform::bluetooth::CharacteristicRef;
using platform::bluetooth::ManagerState;
using platform::bluetooth::PeripheralManagerDelegate;
using platform::bluetooth::PeripheralManagerRef;
using platform::bluetooth::ServiceRef;

namespace {
// Used for logging only, so a null request or a request without a characteristic gives the text
// "(null)" instead of failing.
std::string characteristicIdentifier(const ATTRequestRef& request) {
  return request && request->characteristic() ? request->characteristic()->uuid().string() : std::string("(null)");
}
}  // namespace

// ---------------------------------------------------------------------------------------
// EPPeripheralManager

std::shared_ptr<EPPeripheralManagerManager> EPPeripheralManager::managerManager() const {
  return std::static_pointer_cast<EPPeripheralManagerManager>(_resourceManager);
}

// Null when the handle has no manager, so callers must check the result before using it.
PeripheralManagerRef EPPeripheralManager::manager() const {
  auto m = managerManager();
  return m ? m->manager() : nullptr;
}

// Without an owner to take events the call ends before logging, so a log line here means the owner
// was really called.
void EPPeripheralManager::peripheralManagerDidUpdateState(const PeripheralManagerRef& peripheral) {
  auto owner = eventOwner();
  if (!owner.events) return;
  epLibraryLog()->logDefault("EPPeripheralManager: Calling peripheralManagerDidUpdateState: on %@[%p]", owner.name,
                             owner.address);
  owner.events->peripheralManagerDidUpdateState(peripheral);
}

// Failures come this way as well: the error is logged and handed on unchanged, and the owner has
// to check it.
void EPPeripheralManager::peripheralManagerDidAddService(const PeripheralManagerRef& peripheral,
                                                         const ServiceRef& service, const platform::ErrorRef& error) {
  auto owner = eventOwner();
  if (!owner.events) return;
  epLibraryLog()->logDefault("EPPeripheralManager: Calling didAddService: %@ on %@[%p] with %@",
                             service ? service->uuid().string() : std::string("(null)"), owner.name, owner.address,
                             EPErrorNote(error));
  owner.events->peripheralManagerDidAddService(peripheral, service, error);
}

// The request is passed on without an answer; responding is left to the owner.
void EPPeripheralManager::peripheralManagerDidReceiveReadRequest(const PeripheralManagerRef& peripheral,
                                                                 const ATTRequestRef& request) {
  auto owner = eventOwner();
  if (!owner.events) return;
  epLibraryLog()->logDefault("EPPeripheralManager: Calling didReceiveReadRequest: for characteristic %@ on %@[%p]",
                             characteristicIdentifier(request), owner.name, owner.address);
  owner.events->peripheralManagerDidReceiveReadRequest(peripheral, request);
}

void EPPeripheralManager::peripheralManagerDidReceiveWriteRequests(const PeripheralManagerRef& peripheral,
                                                                   const std::vector<ATTRequestRef>& requests) {
  auto owner = eventOwner();
  if (!owner.events) return;
  // One log line per request, but a single call to the owner, so the batch stays whole. An empty
  // batch logs nothing and is still delivered.
  for (const auto& request : requests) {
    epLibraryLog()->logDefault(
        "EPPeripheralManager: Calling didReceiveWriteRequests: for characteristic %@ on %@[%p]",
        characteristicIdentifier(request), owner.name, owner.address);
  }
  owner.events->peripheralManagerDidReceiveWriteRequests(peripheral, requests);
}

// This event and the three below are forwarded without a log line. The owner is held weakly:
// lock() yields null once it is gone, and the cast yields null if it does not implement
// PeripheralManagerDelegate, so in both cases the event is dropped.
void EPPeripheralManager::peripheralManagerDidStartAdvertising(const PeripheralManagerRef& peripheral,
                                                               const platform::ErrorRef& error) {
  if (auto owner = std::dynamic_pointer_cast<PeripheralManagerDelegate>(_ownerDelegate.lock()))
    owner->peripheralManagerDidStartAdvertising(peripheral, error);
}

void EPPeripheralManager::peripheralManagerIsReadyToUpdateSubscribers(const PeripheralManagerRef& peripheral) {
  // The locked pointer lives for the whole if statement, so the owner cannot be destroyed in the
  // middle of its own callback.
  if (auto owner = std::dynamic_pointer_cast<PeripheralManagerDelegate>(_ownerDelegate.lock()))
    owner->peripheralManagerIsReadyToUpdateSubscribers(peripheral);
}

// The central and characteristic are passed through untouched; the handle keeps no list of
// subscribers, so an owner that needs one must build it from this event and the unsubscribe event.
void EPPeripheralManager::peripheralManagerCentralDidSubscribe(const PeripheralManagerRef& peripheral,
                                                               const CentralRef& central,
                                                               const CharacteristicRef& characteristic) {
  if (auto owner = std::dynamic_pointer_cast<PeripheralManagerDelegate>(_ownerDelegate.lock()))
    owner->peripheralManagerCentralDidSubscribe(peripheral, central, characteristic);
}

void EPPeripheralManager::peripheralManagerCentralDidUnsubscribe(const PeripheralManagerRef& peripheral,
                                                                 const CentralRef& central,
                                                                 const CharacteristicRef& characteristic) {
  if (auto owner = std::dynamic_pointer_cast<PeripheralManagerDelegate>(_ownerDelegate.lock()))
    owner->peripheralManagerCentralDidUnsubscribe(peripheral, central, characteristic);
}

// ---------------------------------------------------------------------------------------
// EPPeripheralManagerManager

EPPeripheralManagerManager::EPPeripheralManagerManager() : EPEventResourceManager(EPFactory::queue()) {}
// Lets the caller choose the queue. The platform object is later created with this same queue, so
// the sequence checks and the delegate callbacks agree on it.
EPPeripheralManagerManager::EPPeripheralManagerManager(platform::DispatchQueueRef queue)
    : EPEventResourceManager(std::move(queue)) {}

// Must be called on the manager's queue, like the other entry points here.
std::shared_ptr<EPPeripheralManager> EPPeripheralManagerManager::newManagerWithDelegate(
    const std::shared_ptr<EPResourceOwnerDelegate>& owner) {
  VESK_CHECK_SEQUENCE(_sequence);
  return newHandleWithDelegate(owner);
}

void EPPeripheralManagerManager::createResource() {
  VESK_CHECK_SEQUENCE(_sequence);
  EPResourceManager::createResource();
  // shared_from_this() gives a pointer to the resource base, and the delegate interface is a
  // separate base, hence the dynamic cast. It also means the manager must be owned by a shared_ptr
  // before this runs.
  auto delegate = std::dynamic_pointer_cast<platform::bluetooth::PeripheralManagerDelegate>(shared_from_this());
  // _manager has to be set before the first state event is handled, because the handlers compare
  // the sender with it and would drop the event otherwise.
  _manager = platform::bluetooth::PeripheralManager::create(delegate, _queue);
}

void EPPeripheralManagerManager::destroyResource() {
  VESK_CHECK_SEQUENCE(_sequence);
  EPResourceManager::destroyResource();
  // Once this is null, an event still in flight from the old object no longer matches _manager and
  // is ignored. The same holds after a new object has been created, since the pointers differ.
  _manager.reset();
}

// Events of a platform object that was already released are dropped.
void EPPeripheralManagerManager::peripheralManagerDidUpdateState(const PeripheralManagerRef& peripheral) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (peripheral != _manager) return;
  // A null sender gets past the check above when _manager is null too, so the state is read only
  // from a non-null object and is otherwise taken as Unknown. The domain marks a resulting error
  // as coming from the peripheral manager.
  auto [availability, error] = EPAvailabilityForManagerState(peripheral ? peripheral->state() : ManagerState::Unknown,
                                                             EPPeripheralManagerErrorDomain);
  // Availability is set before the fan-out, so an owner that looks at it while handling the state
  // event finds it already matching the new state.
  setAvailability_withError(availability, error);
  fanOut([&](EPPeripheralManager& h) { h.peripheralManagerDidUpdateState(peripheral); });
}

void EPPeripheralManagerManager::peripheralManagerDidAddService(const PeripheralManagerRef& peripheral,
                                                                const ServiceRef& service,
                                                                const platform::ErrorRef& error) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (peripheral != _manager) return;
  // The lambda captures the arguments by reference, here and in the handlers below, so it is valid
  // only while this call runs and must not be stored.
  fanOut([&](EPPeripheralManager& h) { h.peripheralManagerDidAddService(peripheral, service, error); });
}

void EPPeripheralManagerManager::peripheralManagerDidReceiveReadRequest(const PeripheralManagerRef& peripheral,
                                                                        const ATTRequestRef& request) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (peripheral != _manager) return;
  // The request is not matched to the handle whose service it concerns. Owners sharing the
  // platform object can see each other's requests and must check the characteristic before
  // responding.
  fanOut([&](EPPeripheralManager& h) { h.peripheralManagerDidReceiveReadRequest(peripheral, request); });
}

void EPPeripheralManagerManager::peripheralManagerDidReceiveWriteRequests(const PeripheralManagerRef& peripheral,
                                                                          const std::vector<ATTRequestRef>& requests) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (peripheral != _manager) return;
  fanOut([&](EPPeripheralManager& h) { h.peripheralManagerDidReceiveWriteRequests(peripheral, requests); });
}

void EPPeripheralManagerManager::peripheralManagerDidStartAdvertising(const PeripheralManagerRef& peripheral,
                                                                      const platform::ErrorRef& error) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (peripheral != _manager) return;
  // Advertising belongs to the shared platform object, so handles hear the outcome even if a
  // different owner started it.
  fanOut([&](EPPeripheralManager& h) { h.peripheralManagerDidStartAdvertising(peripheral, error); });
}

void EPPeripheralManagerManager::peripheralManagerIsReadyToUpdateSubscribers(const PeripheralManagerRef& peripheral) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (peripheral != _manager) return;
  // The event names no characteristic or central, so an owner with updates waiting has to know for
  // itself what to send again.
  fanOut([&](EPPeripheralManager& h) { h.peripheralManagerIsReadyToUpdateSubscribers(peripheral); });
}

void EPPeripheralManagerManager::peripheralManagerCentralDidSubscribe(const PeripheralManagerRef& peripheral,
                                                                      const CentralRef& central,
                                                                      const CharacteristicRef& characteristic) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (peripheral != _manager) return;
  // As with requests, owners are told of subscriptions to characteristics that may not be theirs
  // and need to filter by characteristic.
  fanOut([&](EPPeripheralManager& h) { h.peripheralManagerCentralDidSubscribe(peripheral, central, characteristic); });
}

void EPPeripheralManagerManager::peripheralManagerCentralDidUnsubscribe(const PeripheralManagerRef& peripheral,
                                                                        const CentralRef& central,
                                                                        const CharacteristicRef& characteristic) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (peripheral != _manager) return;
  fanOut([&](EPPeripheralManager& h) {
    h.peripheralManagerCentralDidUnsubscribe(peripheral, central, characteristic);
  });
}
