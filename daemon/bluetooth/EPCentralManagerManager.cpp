/*
 * Turns the events of one platform Bluetooth central object into calls on the owners of many
 * handles. An event enters at the manager, which checks its queue and that the event comes from
 * the platform object it now holds, then goes to the handles, and each handle logs it and passes
 * it to its owner. A power change also becomes the availability of the shared resource, set before
 * the handles hear of it. Creating and destroying the resource sets and clears the platform
 * object, and with it which events are let through.
 */
#include "daemon/bluetooth/EPCentralManagerManager.h"

#include "daemon/bluetooth/EPFactory.h"
#include "daemon/foundation/VKQueue.h"
#include "platform/runtime/format.h"

using platform::bluetooth::CentralManagerDelegate;
using platform::bluetooth::CentralManagerRef;
using platform::bluetooth::ManagerState;
using platform::bluetooth::PeripheralRef;

// Powered off, unsupported and unauthorized count as final and carry an error with code 2, 3 or 4
// in the caller's domain. Final holds only until the next state event: a radio that is switched
// off gives code 2, and when it is switched on again the same mapping gives available with a null
// error.
std::pair<EPResourceAvailability, platform::ErrorRef> EPAvailabilityForManagerState(ManagerState state,
                                                                                    const char* domain) {
  switch (state) {
    case ManagerState::PoweredOn:
      return {EPResourceAvailabilityResourceIsAvailable, nullptr};
    case ManagerState::Unsupported:
      return {EPResourceAvailabilityResourceWillNotBecomeAvailable,
              platform::Error::withDescription(domain, 3, "Bluetooth is not supported")};
    case ManagerState::Unauthorized:
      return {EPResourceAvailabilityResourceWillNotBecomeAvailable,
              platform::Error::withDescription(domain, 4, "Bluetooth is unauthorized")};
    case ManagerState::PoweredOff:
      return {EPResourceAvailabilityResourceWillNotBecomeAvailable,
              platform::Error::withDescription(domain, 2, "Bluetooth is powered off")};
    // States that settle nothing yet, such as Unknown, give no error, so owners keep waiting
    // instead of failing.
    default:
      return {EPResourceAvailabilityResourceIsBecomingAvailable, nullptr};
  }
}

namespace {
// Used for log text only; a null peripheral is logged as "(null)" instead of being dereferenced.
std::string peripheralIdentifier(const PeripheralRef& peripheral) {
  return peripheral ? peripheral->identifier().string() : std::string("(null)");
}
}  // namespace

// ---------------------------------------------------------------------------------------
// EPCentralManager

std::shared_ptr<EPCentralManagerManager> EPCentralManager::managerManager() const {
  // The cast is unchecked, so a handle of this class must belong to an EPCentralManagerManager. A
  // null resource manager stays null through the cast, and manager() relies on that.
  return std::static_pointer_cast<EPCentralManagerManager>(_resourceManager);
}

// Null both when the handle has no manager and when the manager holds no platform object, which is
// the case before createResource() and after destroyResource(). Callers must test the result each
// time rather than keep an old one.
CentralManagerRef EPCentralManager::manager() const {
  auto m = managerManager();
  return m ? m->manager() : nullptr;
}

// Like the other handle events below, it stops before logging when the owner offers no event
// interface, so a log line here means that an owner was really called. A null central is logged as
// state 0 but passed on as null.
void EPCentralManager::centralManagerDidUpdateState(const CentralManagerRef& central) {
  auto owner = eventOwner();
  if (!owner.events) return;
  epLibraryLog()->logDefault("EPCentralManager[%p]: Calling centralManagerDidUpdateState: on %@[%p] state %ld",
                             this, owner.name, owner.address,
                             static_cast<long>(central ? static_cast<int32_t>(central->state()) : 0));
  owner.events->centralManagerDidUpdateState(central);
}

void EPCentralManager::centralManagerDidConnectPeripheral(const CentralManagerRef& central,
                                                          const PeripheralRef& peripheral) {
  auto owner = eventOwner();
  if (!owner.events) return;
  epLibraryLog()->logDefault("EPCentralManager[%p]: Calling didConnectPeripheral: %@ on %@[%p]", this,
                             peripheralIdentifier(peripheral), owner.name, owner.address);
  owner.events->centralManagerDidConnectPeripheral(central, peripheral);
}

// The error goes to the owner unchanged; EPErrorNote only shapes the log text. The owner has to
// tell from the error and the peripheral whether the disconnect concerns it.
void EPCentralManager::centralManagerDidDisconnectPeripheral(const CentralManagerRef& central,
                                                             const PeripheralRef& peripheral,
                                                             const platform::ErrorRef& error) {
  auto owner = eventOwner();
  if (!owner.events) return;
  epLibraryLog()->logDefault("EPCentralManager[%p]: Calling didDisconnectPeripheral: %@ on %@[%p] with %@",
                             this, peripheralIdentifier(peripheral), owner.name, owner.address, EPErrorNote(error));
  owner.events->centralManagerDidDisconnectPeripheral(central, peripheral, error);
}

void EPCentralManager::centralManagerConnectionStateDidChange(const CentralManagerRef& central,
                                                              const PeripheralRef& peripheral) {
  auto owner = eventOwner();
  if (!owner.events) return;
  epLibraryLog()->logDefault("EPCentralManager[%p]: Calling connectionStateDidChange: %@ on %@[%p]", this,
                             peripheralIdentifier(peripheral), owner.name, owner.address);
  owner.events->centralManagerConnectionStateDidChange(central, peripheral);
}

void EPCentralManager::centralManagerDidFailToConnectPeripheral(const CentralManagerRef& central,
                                                                const PeripheralRef& peripheral,
                                                                const platform::ErrorRef& error) {
  auto owner = eventOwner();
  if (!owner.events) return;
  epLibraryLog()->logDefault("EPCentralManager[%p]: Calling didFailToConnectPeripheral: %@ on %@[%p] with %@",
                             this, peripheralIdentifier(peripheral), owner.name, owner.address, EPErrorNote(error));
  owner.events->centralManagerDidFailToConnectPeripheral(central, peripheral, error);
}

// The name and signal strength worked out here serve the log alone. The owner receives the full
// advertisement dictionary and the original RSSI value.
void EPCentralManager::centralManagerDidDiscoverPeripheral(const CentralManagerRef& central,
                                                           const PeripheralRef& peripheral,
                                                           const platform::Value::Dictionary& advertisementData,
                                                           const platform::Value& rssi) {
  auto owner = eventOwner();
  if (!owner.events) return;
  // The dictionary is keyed by platform::Value, so the key constant has to be wrapped before the
  // lookup. A missing name and a name that is not a string both end up as "(null)".
  auto localName = advertisementData.find(platform::Value(platform::bluetooth::AdvertisementKey::kLocalName));
  std::string advertisedName =
      localName != advertisementData.end() && localName->second.asString() ? *localName->second.asString() : "(null)";
  // An RSSI value that is not an integer is logged as 0, so 0 in the log does not prove that this
  // strength was measured.
  epLibraryLog()->logDefault("EPCentralManager[%p]: Calling didDiscoverPeripheral: %@ name %@ RSSI %ld on %@[%p]",
                             this, peripheralIdentifier(peripheral), advertisedName,
                             static_cast<long>(rssi.asInt64().value_or(0)), owner.name, owner.address);
  owner.events->centralManagerDidDiscoverPeripheral(central, peripheral, advertisementData, rssi);
}

// ---------------------------------------------------------------------------------------
// EPCentralManagerManager

EPCentralManagerManager::EPCentralManagerManager() : EPEventResourceManager(EPFactory::queue()) {}
// The queue given here is also handed to the platform object in createResource(), so its events
// arrive where this manager's state is used.
EPCentralManagerManager::EPCentralManagerManager(platform::DispatchQueueRef queue)
    : EPEventResourceManager(std::move(queue)) {}

// Must be called on the manager's queue, like the events, because the set of handles is shared
// with the fan-out.
std::shared_ptr<EPCentralManager> EPCentralManagerManager::newManagerWithDelegate(
    const std::shared_ptr<EPResourceOwnerDelegate>& owner) {
  VESK_CHECK_SEQUENCE(_sequence);
  return newHandleWithDelegate(owner);
}

// Takes the raw integer so that a value outside 0 to 3 can be passed in; such a value gives
// nullptr, which the caller must replace before logging.
const char* EPCentralManagerManager::stringForPeripheralState(int32_t state) {
  switch (state) {
    case 0: return "Disconnected";
    case 1: return "Connecting";
    case 2: return "Connected";
    case 3: return "Disconnecting";
    default: return nullptr;
  }
}

void EPCentralManagerManager::createResource() {
  VESK_CHECK_SEQUENCE(_sequence);
  EPResourceManager::createResource();
  // shared_from_this() needs the manager to be owned by a shared_ptr already, so the resource
  // cannot be created from the constructor.
  auto delegate = std::dynamic_pointer_cast<platform::bluetooth::CentralManagerDelegate>(shared_from_this());
  // The event methods compare their sender with _manager, so events pass only after this
  // assignment.
  _manager = platform::bluetooth::CentralManager::create(delegate, _queue);
  epLibraryLog()->logDefault("EPCentralManagerManager[%p]: Created central manager %p with delegate %@[%p]", this,
                             _manager.get(), className(), this);
}

// Once _manager is cleared, a late event from the old platform object no longer matches and is
// dropped. The pointer is logged before the reset because it is gone afterwards.
void EPCentralManagerManager::destroyResource() {
  VESK_CHECK_SEQUENCE(_sequence);
  EPResourceManager::destroyResource();
  epLibraryLog()->logDefault("EPCentralManagerManager[%p]: Releasing central manager %p", this, _manager.get());
  _manager.reset();
}

void EPCentralManagerManager::centralManagerDidUpdateState(const CentralManagerRef& central) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (central != _manager) return;  // a released platform object
  // A null central passes the check above when _manager is null too, so the state is read only
  // after a null test and falls back to Unknown.
  auto [availability, error] =
      EPAvailabilityForManagerState(central ? central->state() : ManagerState::Unknown, EPCentralManagerErrorDomain);
  // Availability changes before the fan-out, so an owner that asks for it while handling the event
  // already sees the new value.
  setAvailability_withError(availability, error);
  fanOut([&](EPCentralManager& h) { h.centralManagerDidUpdateState(central); });
}

// The event is not matched to the handle that asked for the connection. Every owner reached has to
// compare the peripheral with its own.
void EPCentralManagerManager::centralManagerDidConnectPeripheral(const CentralManagerRef& central,
                                                                 const PeripheralRef& peripheral) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (central != _manager) return;  // a released platform object
  epLibraryLog()->logDefault("EPCentralManagerManager[%p]: didConnectPeripheral %@", this,
                             peripheralIdentifier(peripheral));
  fanOut([&](EPCentralManager& h) { h.centralManagerDidConnectPeripheral(central, peripheral); });
}

void EPCentralManagerManager::centralManagerDidDisconnectPeripheral(const CentralManagerRef& central,
                                                                    const PeripheralRef& peripheral,
                                                                    const platform::ErrorRef& error) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (central != _manager) return;  // a released platform object
  epLibraryLog()->logDefault("EPCentralManagerManager[%p]: didDisconnectPeripheral %@", this,
                             peripheralIdentifier(peripheral));
  fanOut([&](EPCentralManager& h) { h.centralManagerDidDisconnectPeripheral(central, peripheral, error); });
}

void EPCentralManagerManager::centralManagerConnectionStateDidChange(const CentralManagerRef& central,
                                                                     const PeripheralRef& peripheral) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (central != _manager) return;  // a released platform object
  // The state is read from the peripheral at the time of the event and used only in the log;
  // owners get the peripheral and read its state themselves.
  const char* state =
      peripheral ? stringForPeripheralState(static_cast<int32_t>(peripheral->state())) : nullptr;
  epLibraryLog()->logDefault("EPCentralManagerManager[%p]: connectionStateDidChange %@ state %@", this,
                             peripheralIdentifier(peripheral), state ? state : "(null)");
  fanOut([&](EPCentralManager& h) { h.centralManagerConnectionStateDidChange(central, peripheral); });
}

void EPCentralManagerManager::centralManagerDidFailToConnectPeripheral(const CentralManagerRef& central,
                                                                       const PeripheralRef& peripheral,
                                                                       const platform::ErrorRef& error) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (central != _manager) return;  // a released platform object
  fanOut([&](EPCentralManager& h) { h.centralManagerDidFailToConnectPeripheral(central, peripheral, error); });
}

// Nothing is logged at this level; each handle with a listening owner writes its own line, so one
// advertisement can appear several times in the log.
void EPCentralManagerManager::centralManagerDidDiscoverPeripheral(const CentralManagerRef& central,
                                                                  const PeripheralRef& peripheral,
                                                                  const platform::Value::Dictionary& advertisementData,
                                                                  const platform::Value& rssi) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (central != _manager) return;  // a released platform object
  fanOut([&](EPCentralManager& h) {
    h.centralManagerDidDiscoverPeripheral(central, peripheral, advertisementData, rssi);
  });
}
