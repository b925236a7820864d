/*
 * Ties one named endpoint on the platform pipe manager to the handles that use it. The first
 * handle leads to createResource, which makes the platform object; its callbacks then arrive on
 * the manager's queue, and update() registers or forgets the endpoint by need and power state.
 * Each callback first changes the manager's own flags and availability, then is fanned out to the
 * handles, which pass it to their owners. Callbacks from a platform object other than the current
 * one are dropped. A registry of weak references gives callers of the same name the same live
 * manager.
 */
#include "daemon/bluetooth/EPScalablePipeManager.h"

#include "daemon/bluetooth/EPCentralManagerManager.h"
#include "daemon/bluetooth/EPFactory.h"
#include "daemon/foundation/VKQueue.h"

using platform::bluetooth::ManagerState;
using platform::bluetooth::PipeManagerRef;
using platform::bluetooth::PipeRef;

// ---------------------------------------------------------------------------------------
// EPScalablePipeManager

std::shared_ptr<EPScalablePipeManagerManager> EPScalablePipeManager::managerManager() const {
  // The static cast relies on these handles being made by an EPScalablePipeManagerManager; a
  // handle of this class tied to another kind of manager would break it.
  return std::static_pointer_cast<EPScalablePipeManagerManager>(_resourceManager);
}

PipeManagerRef EPScalablePipeManager::manager() const {
  auto m = managerManager();
  // Null both when the handle has no resource manager and when that manager holds no platform
  // object, as before createResource or after destroyResource.
  return m ? m->manager() : nullptr;
}

void EPScalablePipeManager::pipeManagerDidUpdateState(const PipeManagerRef& manager) {
  // eventOwner() returns a strong reference, so the owner stays alive through the log line and the
  // call even if its last other reference goes meanwhile. It comes back empty when the owner is
  // gone or doesn't adopt the pipe events, and then the event ends here. The other four forwarders
  // work the same way.
  auto owner = eventOwner();
  if (!owner.events) return;
  epLibraryLog()->logDefault("EPScalablePipeManager[%p]: Calling scalablePipeManagerDidUpdateState: on %@[%p]", this,
                             owner.name, owner.address);
  owner.events->pipeManagerDidUpdateState(manager);
}

void EPScalablePipeManager::pipeManagerPipeDidConnect(const PipeManagerRef& manager, const PipeRef& pipe) {
  auto owner = eventOwner();
  if (!owner.events) return;
  // The pipe may be null: the log shows a placeholder and the owner still gets the event with the
  // null pipe.
  epLibraryLog()->logDefault("EPScalablePipeManager[%p]: Calling pipeDidConnect: %@ on %@[%p]", this,
                             pipe ? pipe->name() : std::string("(null)"), owner.name, owner.address);
  owner.events->pipeManagerPipeDidConnect(manager, pipe);
}

void EPScalablePipeManager::pipeManagerEndpointDidUnregister(const PipeManagerRef& manager, const std::string& name) {
  auto owner = eventOwner();
  if (!owner.events) return;
  epLibraryLog()->logDefault("EPScalablePipeManager[%p]: Calling didUnregisterEndpoint: %@ on %@[%p]", this, name,
                             owner.name, owner.address);
  owner.events->pipeManagerEndpointDidUnregister(manager, name);
}

void EPScalablePipeManager::pipeManagerPipeDidDisconnect(const PipeManagerRef& manager, const PipeRef& pipe,
                                                         const platform::ErrorRef& error) {
  auto owner = eventOwner();
  if (!owner.events) return;
  epLibraryLog()->logDefault("EPScalablePipeManager[%p]: Calling pipeDidDisconnect: %@ on %@[%p] with %@", this,
                             pipe ? pipe->name() : std::string("(null)"), owner.name, owner.address, EPErrorNote(error));
  owner.events->pipeManagerPipeDidDisconnect(manager, pipe, error);
}

void EPScalablePipeManager::pipeManagerEndpointDidRegister(const PipeManagerRef& manager, const std::string& name,
                                                           const platform::ErrorRef& error) {
  auto owner = eventOwner();
  if (!owner.events) return;
  epLibraryLog()->logDefault("EPScalablePipeManager[%p]: Calling didRegisterEndpoint: %@ on %@[%p] with %@", this, name,
                             owner.name, owner.address, EPErrorNote(error));
  owner.events->pipeManagerEndpointDidRegister(manager, name, error);
}

// ---------------------------------------------------------------------------------------
// EPScalablePipeManagerManager

std::shared_ptr<EPScalablePipeManagerManager> EPScalablePipeManagerManager::initWithName_type_priority(
    const std::string& name, int32_t type, int32_t priority) {
  return std::make_shared<EPScalablePipeManagerManager>(name, type, priority);
}

EPScalablePipeManagerManager::EPScalablePipeManagerManager(std::string name, int32_t type, int32_t priority)
    : EPEventResourceManager(EPFactory::queue()), _name(std::move(name)), _type(type), _priority(priority) {}

std::shared_ptr<EPScalablePipeManager> EPScalablePipeManagerManager::newManagerWithDelegate(
    const std::shared_ptr<EPResourceOwnerDelegate>& owner) {
  // Goes through the override below, so a handle made this way also starts with the current
  // connection state.
  return std::static_pointer_cast<EPScalablePipeManager>(newResourceWithDelegate(owner));
}

EPResourceRef EPScalablePipeManagerManager::newResourceWithDelegate(const std::shared_ptr<EPResourceOwnerDelegate>& owner) {
  auto handle = EPResourceManager::newResourceWithDelegate(owner);
  // setIsConnected on the manager fans out changes only, so a handle made while the pipe is
  // already connected would keep its default false until the next change. Copying the flag here
  // closes that gap.
  if (handle) std::static_pointer_cast<EPScalablePipeManager>(handle)->setIsConnected(_isConnected);
  return handle;
}

void EPScalablePipeManagerManager::createResource() {
  EPResourceManager::createResource();
  // PipeManagerDelegate isn't a base of EPResourceManager, the type shared_from_this() yields, so
  // the cast across needs dynamic_pointer_cast. shared_from_this() also needs a shared_ptr owner,
  // which doesn't exist yet in the constructor; that is one reason the platform object is made
  // here.
  auto delegate = std::dynamic_pointer_cast<platform::bluetooth::PipeManagerDelegate>(shared_from_this());
  _manager = platform::bluetooth::PipeManager::create(delegate, _queue);
  // The new platform object may already be powered on, so the state is examined at once instead of
  // waiting for a state event.
  update();
}

void EPScalablePipeManagerManager::destroyResource() {
  EPResourceManager::destroyResource();
  // Tests the request and not the registration, so an endpoint whose registration is still
  // unanswered is withdrawn too. This must come before _manager is reset, since
  // unregisterEndpoint() does nothing without it.
  if (_didRequestEndpoint) {
    _didRequestEndpoint = false;
    unregisterEndpoint();
  }
  _manager.reset();
}

bool EPScalablePipeManagerManager::poweredOn() const {
  return _manager && _manager->state() == ManagerState::PoweredOn;
}

void EPScalablePipeManagerManager::unregisterEndpoint() {
  VESK_CHECK_SEQUENCE(_sequence);
  epLibraryLog()->logDefault("EPScalablePipeManagerManager[%p]: Unregistering endpoint %@", this, _name);
  if (_manager) _manager->unregisterEndpoint(_name);
}

void EPScalablePipeManagerManager::setIsConnected(bool connected) {
  VESK_CHECK_SEQUENCE(_sequence);
  // Stops repeats: a second connect event for the same name leaves the handles untouched.
  if (connected == _isConnected) return;
  _isConnected = connected;
  fanOut([&](EPScalablePipeManager& h) { h.setIsConnected(connected); });
}

// Brings the endpoint in line with need and power, and may be called repeatedly. Without need, it
// withdraws a registered endpoint. With need and power, it registers once. With need but no power,
// it clears the flags and reports the state's availability. For example, off then on: the first
// pass sets _didRequestEndpoint to false, so the second registers again.
void EPScalablePipeManagerManager::update() {
  VESK_CHECK_SEQUENCE(_sequence);
  if (!needsResource()) {
    if (_endpointIsRegistered) {
      _endpointIsRegistered = false;
      if (poweredOn()) unregisterEndpoint();
    }
    return;
  }
  if (poweredOn()) {
    // A request is already out or answered. The flag stays set after a failed registration as
    // well, so further updates while powered on don't retry; losing power or an unregister event
    // clears it.
    if (_didRequestEndpoint) return;
    _didRequestEndpoint = true;
    epLibraryLog()->logDefault("EPScalablePipeManagerManager[%p]: Registering endpoint %@", this, _name);
    _manager->registerEndpoint(_name, _type, _priority);
    return;
  }
  // Loss of power voids the registration and any connection, so both flags go back to false and
  // the next powered-on update starts afresh.
  _didRequestEndpoint = false;
  _endpointIsRegistered = false;
  setIsConnected(false);
  // A missing platform object counts as Unknown, so the same mapping serves both cases.
  auto [availability, error] = EPAvailabilityForManagerState(_manager ? _manager->state() : ManagerState::Unknown,
                                                             EPScalablePipeManagerErrorDomain);
  // Powered on is handled above; any state that is not an error waits.
  if (availability == EPResourceAvailabilityResourceIsAvailable) availability = EPResourceAvailabilityResourceIsBecomingAvailable;
  setAvailability_withError(availability, error);
}

void EPScalablePipeManagerManager::pipeManagerDidUpdateState(const PipeManagerRef& manager) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (manager != _manager) return;  // a released platform object
  // Runs before the fan-out so that owners who query their handle inside the event see the
  // connection flag and availability that follow from the new state.
  update();
  fanOut([&](EPScalablePipeManager& h) { h.pipeManagerDidUpdateState(manager); });
}

void EPScalablePipeManagerManager::pipeManagerPipeDidConnect(const PipeManagerRef& manager, const PipeRef& pipe) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (manager != _manager) return;
  // The platform object can report pipes of other names; these leave the connection flag alone but
  // still reach the handles.
  if (pipe && pipe->name() == _name) setIsConnected(true);
  fanOut([&](EPScalablePipeManager& h) { h.pipeManagerPipeDidConnect(manager, pipe); });
}

void EPScalablePipeManagerManager::pipeManagerEndpointDidUnregister(const PipeManagerRef& manager,
                                                                    const std::string& name) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (manager != _manager) return;
  if (name == _name) {
    // Both flags must be cleared before update(), which would otherwise take the old request as
    // still standing and return early. With them cleared, an endpoint that is still needed is
    // registered again at once if the power is on.
    _didRequestEndpoint = false;
    _endpointIsRegistered = false;
    setAvailability_withError(EPResourceAvailabilityResourceIsBecomingAvailable, nullptr);
    update();
  }
  fanOut([&](EPScalablePipeManager& h) { h.pipeManagerEndpointDidUnregister(manager, name); });
}

void EPScalablePipeManagerManager::pipeManagerPipeDidDisconnect(const PipeManagerRef& manager, const PipeRef& pipe,
                                                                const platform::ErrorRef& error) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (manager != _manager) return;
  if (pipe && pipe->name() == _name) setIsConnected(false);
  fanOut([&](EPScalablePipeManager& h) { h.pipeManagerPipeDidDisconnect(manager, pipe, error); });
}

void EPScalablePipeManagerManager::pipeManagerEndpointDidRegister(const PipeManagerRef& manager, const std::string& name,
                                                                  const platform::ErrorRef& error) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (manager != _manager) return;
  // Availability follows the answer for this endpoint only: an error gives 2 with that error,
  // success gives 1 with none. An answer for another name is just passed on.
  if (name == _name) {
    if (error) {
      epLibraryLog()->logError("EPScalablePipeManagerManager[%p]: Registering endpoint %@ failed: %@", this, _name,
                               error->safeDescription());
      setAvailability_withError(EPResourceAvailabilityResourceWillNotBecomeAvailable, error);
    } else {
      _endpointIsRegistered = true;
      setAvailability_withError(EPResourceAvailabilityResourceIsAvailable, nullptr);
    }
  }
  fanOut([&](EPScalablePipeManager& h) { h.pipeManagerEndpointDidRegister(manager, name, error); });
}

// ---------------------------------------------------------------------------------------
// EPScalablePipeManagerManagerFactory

const std::shared_ptr<EPScalablePipeManagerManagerFactory>&
EPScalablePipeManagerManagerFactory::sharedPipeManagerManagerFactory() {
  // A function-local static is built once, on first use, even if several threads arrive together.
  static const auto shared = std::make_shared<EPScalablePipeManagerManagerFactory>();
  return shared;
}

std::shared_ptr<EPScalablePipeManagerManager> EPScalablePipeManagerManagerFactory::pipeManagerManagerWithName_type_priority(
    const std::string& name, int32_t type, int32_t priority) {
  // Indexing adds an empty weak reference for an unknown name, so a new name and one whose manager
  // has died both fail lock() and go on to creation.
  if (auto existing = _pipeManagers[name].lock()) {
    epLibraryLog()->logDefault(
        "EPScalablePipeManagerManagerFactory: Reusing existing EPScalablePipeManagerManager %p to manage pipe %@",
        existing.get(), name);
    return existing;
  }
  auto made = EPScalablePipeManagerManager::initWithName_type_priority(name, type, priority);
  // Replaces the empty or expired entry. Being weak, it doesn't prolong the manager's life.
  _pipeManagers[name] = made;
  epLibraryLog()->logDefault(
      "EPScalablePipeManagerManagerFactory: Created new EPScalablePipeManagerManager %p to manage pipe %@", made.get(),
      name);
  return made;
}
