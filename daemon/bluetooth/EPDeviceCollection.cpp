/*
 * Tracks the Bluetooth peers currently seen and tells a delegate as they appear, become
 * displayable or proximate, lose that state and disappear. A peer enters through one of the two
 * newDevice methods, which wrap it in an info object, have that info make the device and store
 * both under the peer's UUID. From then on update(), run on arrivals, on a peer's invalidation and
 * by a repeating timer, asks the held devices what has lapsed and queues an event for each change.
 * The info relays its device's invalidation, deallocation and pairing results up to the
 * collection. The state belongs to the factory queue.
 */
#include "daemon/bluetooth/EPDeviceCollection.h"

#include <vector>

#include "daemon/bluetooth/EPFactory.h"
#include "daemon/bluetooth/EPPeripheralObserver.h"
#include "daemon/foundation/VKQueue.h"
#include "framework/veskregistry/VKLogging.h"
#include "platform/runtime/format.h"
#include "platform/time/clock.h"

namespace bt = platform::bluetooth;

// ---------------------------------------------------------------------------------------
// EPDeviceInfo

EPDeviceInfo::EPDeviceInfo(bt::PeerRef peer) : _peer(std::move(peer)), _sequence("EPDeviceInfo", EPFactory::queue()) {
  // Copied out because reset() drops the peer, while the collection still needs the UUID
  // afterwards to find this info's entry.
  if (_peer) _uuid = _peer->identifier();
}

std::shared_ptr<EPDeviceInfo> EPDeviceInfo::initWithPeer(const bt::PeerRef& peer) {
  return std::make_shared<EPDeviceInfo>(peer);
}

EPDeviceRef EPDeviceInfo::newPeripheralDeviceWithAdvertisementData_withRSSI(
    const platform::Value::Dictionary& advertisementData, const platform::Value& rssi) {
  VESK_CHECK_SEQUENCE(_sequence);
  _deviceWasHere = true;
  auto device = EPDevice::newDeviceWithInfo_withAdvertisementData_withRSSI(shared_from_this(), advertisementData, rssi);
  // The device holds its info strongly, so the link back must be weak, or neither would ever be
  // freed.
  _device = device;
  return device;
}

EPDeviceRef EPDeviceInfo::newCentralDevice() {
  VESK_CHECK_SEQUENCE(_sequence);
  _deviceWasHere = true;
  auto device = EPDevice::newDeviceWithInfo(shared_from_this());
  _device = device;
  return device;
}

void EPDeviceInfo::reset() {
  VESK_CHECK_SEQUENCE(_sequence);
  _peripheralFactory.reset();
  _peer.reset();
  _connectors.reset();
}

// A pairing that is still being ended counts too; once the device is gone the answer is false.
bool EPDeviceInfo::isPairing() const {
  auto device = _device.lock();
  return device && device->isPairing();
}

// Made on first use. A peer that is not a Peripheral fails the cast and yields an empty pointer.
// The reference is to the member itself, so a caller that needs the factory beyond a reset() must
// copy it.
const std::shared_ptr<EPPeripheralObserverFactory>& EPDeviceInfo::peripheralFactory() {
  VESK_CHECK_SEQUENCE(_sequence);
  if (!_peripheralFactory) {
    if (auto peripheral = std::dynamic_pointer_cast<bt::Peripheral>(_peer))
      _peripheralFactory = EPPeripheralObserverFactory::initWithPeripheral(peripheral);
  }
  return _peripheralFactory;
}

// The manager is chosen on the first request and kept, so later owners draw their connectors from
// the same one. Returns nullptr once the device is gone, or when a peripheral's factory could not
// be made.
EPResourceRef EPDeviceInfo::newConnectorWithDelegate(const std::shared_ptr<EPResourceOwnerDelegate>& owner) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (_device.expired()) return nullptr;
  if (!_connectors) {
    if (_peer && _peer->isPeripheral()) {
      if (auto& factory = peripheralFactory()) _connectors = factory->connectorManager();
    } else {
      // A central that reached this side is connected already.
      _connectors = std::make_shared<EPNullResourceManager>(EPFactory::queue());
    }
  }
  return _connectors ? _connectors->newResourceWithDelegate(owner) : nullptr;
}

void EPDeviceInfo::device_peerDidInvalidate(const EPDeviceRef&, const bt::PeerRef& peer) {
  VESK_CHECK_SEQUENCE(_sequence);
  auto keep = shared_from_this();
  // After this the info no longer has the peer, which is why the delegate is handed the one from
  // the argument.
  if (_peer) reset();
  if (auto delegate = _delegate.lock()) delegate->deviceInfo_peerDidInvalidate(keep, peer);
}

void EPDeviceInfo::deviceDidDeallocate(const EPDevice*) {
  VESK_CHECK_SEQUENCE(_sequence);
  auto keep = shared_from_this();
  // The delegate hears first, while the info still has whatever peer and connectors it held;
  // reset() then releases them. The keep reference matters because the collection erases its own
  // reference during this call.
  if (auto delegate = _delegate.lock()) delegate->deviceInfoDeviceDidDeallocate(keep);
  reset();
}

void EPDeviceInfo::devicePairingFailure(const EPDeviceRef&) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (auto delegate = _delegate.lock()) delegate->deviceInfoPairingFailure(shared_from_this());
}

void EPDeviceInfo::devicePairingSuccess(const EPDeviceRef&) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (auto delegate = _delegate.lock()) delegate->deviceInfoPairingSuccess(shared_from_this());
}

std::string EPDeviceInfo::description() const {
  return platform::format("%@[%p] %@", className(), this, _uuid.string());
}

// ---------------------------------------------------------------------------------------
// EPDeviceCollection

std::shared_ptr<EPDeviceCollection> EPDeviceCollection::initWithDelegate(
    const std::shared_ptr<EPDeviceCollectionDelegate>& delegate) {
  auto collection = std::make_shared<EPDeviceCollection>();
  collection->_delegate = delegate;
  collection->_startTime = platform::Clock::wallNow();
  return collection;
}

EPDeviceCollection::EPDeviceCollection() : _sequence("EPDeviceCollection", EPFactory::queue()) {}

EPDeviceCollection::~EPDeviceCollection() {
  if (_purgeTimer) _purgeTimer->cancel();
}

// Storing a device under a UUID already present releases the collection's hold on the earlier
// device. If that one is deallocated at once, its info entry is removed before the new info goes
// in below. The collection must already be owned by a shared_ptr, as it hands itself out as
// delegate.
void EPDeviceCollection::addDevice(const std::shared_ptr<EPDeviceInfo>& info, const EPDeviceRef& device) {
  _devicesDictionary[info->uuid()] = device;
  _updateTimer();
  _deviceInfos[info->uuid()] = info;
  info->setDelegate(shared_from_this());
}

EPDeviceRef EPDeviceCollection::newDeviceWithPeripheral_withAdvertisementData_withRSSI(
    const bt::PeripheralRef& peripheral, const platform::Value::Dictionary& advertisementData,
    const platform::Value& rssi) {
  VESK_CHECK_SEQUENCE(_sequence);
  // A peripheral out of range gets no device at all, so no event is sent for it.
  if (!peripheral || !EPDevice::isInRangeWithRSSI(rssi)) return nullptr;
  auto info = EPDeviceInfo::initWithPeer(peripheral);
  auto device = info->newPeripheralDeviceWithAdvertisementData_withRSSI(advertisementData, rssi);
  if (!device) return nullptr;
  addDevice(info, device);
  // Queued ahead of update(), so the appearance comes before any displayable or proximate event
  // that update() queues for the same device.
  queueEvent(&EPDeviceCollectionDelegate::collection_deviceDidAppear, device);
  update();
  return device;
}

// No signal strength is known here, so there is no range check. The appearance and the first
// update() share one later block, which lets the caller receive the device before the delegate
// hears of it.
EPDeviceRef EPDeviceCollection::newDeviceWithPeer(const bt::PeerRef& peer) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (!peer) return nullptr;
  auto info = EPDeviceInfo::initWithPeer(peer);
  auto device = info->newCentralDevice();
  if (!device) return nullptr;
  addDevice(info, device);
  auto self = shared_from_this();
  EPFactory::queue()->async([self, device] {
    if (auto delegate = self->_delegate.lock()) delegate->collection_deviceDidAppear(self, device);
    self->update();
  });
  return device;
}

void EPDeviceCollection::queueEvent(Event event, const EPDeviceRef& device) {
  auto self = shared_from_this();
  // The block holds the device strongly, so a disappearance can still be delivered after the
  // dictionary has let go of it. The delegate is looked up when the block runs; if it has gone by
  // then, the event is dropped.
  EPFactory::queue()->async([self, device, event] {
    if (auto delegate = self->_delegate.lock()) ((*delegate).*event)(self, device);
  });
}

void EPDeviceCollection::update() {
  VESK_CHECK_SEQUENCE(_sequence);
  // Ending the timer below can release the collection's reference to itself, so this one holds it
  // until the call returns.
  auto keep = shared_from_this();
  // Records the largest number held at once: sizes of 3, 5 and then 2 leave it at 5.
  if (_devicesDictionary.size() > static_cast<uint32_t>(_maxDevicesSeen))
    _maxDevicesSeen = static_cast<int32_t>(_devicesDictionary.size());
  std::vector<platform::UUID> keys;
  // The loop erases entries, so it walks a copy of the keys instead of the map.
  for (const auto& [uuid, device] : _devicesDictionary) keys.push_back(uuid);
  bool expired = false;
  auto log = epLibraryLog();
  for (const auto& uuid : keys) {
    auto it = _devicesDictionary.find(uuid);
    if (it == _devicesDictionary.end()) continue;
    EPDeviceRef device = it->second;
    bool E = device->isExpired();
    bool D = device->isDisplayabilityExpired();
    bool P = device->isProximateExpired();
    std::string id = device->uuid().string();
    std::string name = device->name().value_or("(null)");
    // erase() returns 1 only if the device was in the set, so a loss is reported once. A device
    // whose proximity lapses is reported on that pass; on the next pass erase() returns 0 and
    // nothing is queued.
    if (P && _proximateDevices.erase(device)) {
      log->logDefault("EPDeviceCollection: Device %@ %@ has become unproximate", id, name);
      queueEvent(&EPDeviceCollectionDelegate::collection_deviceDidBecomeUnproximate, device);
    }
    if (D && _displayableDevices.erase(device)) {
      log->logDefault("EPDeviceCollection: Device %@ %@ has become undisplayable", id, name);
      queueEvent(&EPDeviceCollectionDelegate::collection_deviceDidBecomeUndisplayable, device);
    }
    if (E) {
      _devicesDictionary.erase(uuid);
      log->logDefault("EPDeviceCollection: Device %@ %@ has expired", id, name);
      queueEvent(&EPDeviceCollectionDelegate::collection_deviceDidDisappear, device);
      expired = true;
    }
    // The set remembers what was already reported: a device that stays displayable over three
    // passes gives one event, on the first.
    if (!D && !_displayableDevices.count(device)) {
      _displayableDevices.insert(device);
      log->logDefault("EPDeviceCollection: Device %@ %@ has become displayable", id, name);
      queueEvent(&EPDeviceCollectionDelegate::collection_deviceDidBecomeDisplayable, device);
    }
    if (!P && !_proximateDevices.count(device)) {
      _proximateDevices.insert(device);
      log->logDefault("EPDeviceCollection: Device %@ %@ has become proximate", id, name);
      queueEvent(&EPDeviceCollectionDelegate::collection_deviceDidBecomeProximate, device);
    }
  }
  if (expired) _updateTimer();
}

// Empties the sets without queueing disappearance events. The info entries are left alone here;
// each goes when its device is deallocated.
void EPDeviceCollection::clear() {
  VESK_CHECK_SEQUENCE(_sequence);
  epLibraryLog()->logDefault("EPDeviceCollection: Clearing all devices");
  _proximateDevices.clear();
  _displayableDevices.clear();
  _devicesDictionary.clear();
  _updateTimer();
}

// Matches the timer to the dictionary: started with the first device, left running while others
// come and go, stopped when none remain. Call it after each change that may fill or empty the
// dictionary.
void EPDeviceCollection::_updateTimer() {
  VESK_CHECK_SEQUENCE(_sequence);
  if (!_devicesDictionary.empty()) {
    if (_purgeTimer) return;
    // Keeps the collection alive while it holds devices, even if its creator lets go. The timer's
    // handler captures only a weak reference, so clearing this member is enough to end that hold.
    me = shared_from_this();
    std::weak_ptr<EPDeviceCollection> weak = me;
    _purgeTimer = platform::DispatchTimer::create(EPFactory::queue());
    _purgeTimer->setEventHandler([weak] {
      if (auto self = weak.lock()) self->update();
    });
    // Devices lapse with time, not through an event, so without this repeat a silent one would
    // stay until another arrival or invalidation triggered update().
    _purgeTimer->schedule(platform::Clock::secondsToNanos(kPurgeInterval), platform::Clock::secondsToNanos(kPurgeInterval),
                          platform::Clock::secondsToNanos(kPurgeLeeway));
    _purgeTimer->resume();
    return;
  }
  // Only the end of a run is reported: a collection that held nothing stays quiet.
  if (!_purgeTimer) return;
  _purgeTimer->cancel();
  _purgeTimer.reset();
  double elapsed = platform::Clock::wallNow() - _startTime;
  if (_maxDevicesSeen != 0) {
    vk_daemon_log()->logDefault("During the last discovery %ld unique devices were seen in about %1.2f seconds",
                                static_cast<long>(_maxDevicesSeen), elapsed);
  } else {
    vk_daemon_log()->logDefault("During the last discovery NO DEVICES were seen in about %1.2f seconds", elapsed);
  }
  // Must stay last: it may drop the final reference and destroy the collection, so no member can
  // be touched after it.
  me.reset();
}

void EPDeviceCollection::deviceInfo_peerDidInvalidate(const std::shared_ptr<EPDeviceInfo>&, const bt::PeerRef& peer) {
  VESK_CHECK_SEQUENCE(_sequence);
  // Removes nothing directly; update() drops the device only if it now reports itself expired.
  if (peer && _devicesDictionary.count(peer->identifier())) update();
}

void EPDeviceCollection::deviceInfoDeviceDidDeallocate(const std::shared_ptr<EPDeviceInfo>& info) {
  VESK_CHECK_SEQUENCE(_sequence);
  auto keep = shared_from_this();
  if (!info) return;
  auto it = _deviceInfos.find(info->uuid());
  // The identity check protects a newer info stored under the same UUID: when an older device is
  // deallocated late, its info no longer matches and the current entry stays.
  if (it != _deviceInfos.end() && it->second == info) _deviceInfos.erase(it);
  if (auto delegate = _delegate.lock()) delegate->collection_deviceInfoDidDealloc(keep, info);
}

void EPDeviceCollection::deviceInfoPairingFailure(const std::shared_ptr<EPDeviceInfo>&) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (auto delegate = _delegate.lock()) delegate->collectionPairingFailure(shared_from_this());
}

void EPDeviceCollection::deviceInfoPairingSuccess(const std::shared_ptr<EPDeviceInfo>&) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (auto delegate = _delegate.lock()) delegate->collectionPairingSuccess(shared_from_this());
}
