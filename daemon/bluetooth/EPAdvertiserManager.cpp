/*
 * Advertises a pairing service over Bluetooth and shares that one advertisement among the
 * EPAdvertiser handles given to clients. Setters and radio callbacks record a fact in a flag or
 * field and then run update(), which compares the wanted state with the reached one and takes the
 * steps that are now possible. The usual path is peripheral available, agent and key available,
 * service added, advertising started, with the radio's answer to one step leading to the next.
 * Events travel the other way, from the manager to the handles and from each handle to its owner.
 * State is touched on one sequence, which the checks at the top of the methods enforce.
 */
#include "daemon/bluetooth/EPAdvertiserManager.h"

#include "daemon/bluetooth/EPFactory.h"
#include "daemon/foundation/VKQueue.h"
#include "platform/runtime/format.h"

using platform::Value;
namespace bt = platform::bluetooth;

namespace {
const char* yesNo(bool b) { return b ? "YES" : "NO"; }
std::string errorText(const platform::ErrorRef& error) {
  return error ? error->safeDescription() : std::string("(null)");
}
// Compares what a remote device can see: the UUID, properties and permissions. Two nulls are
// equal, and null differs from any real characteristic. Handlers play no part, so swapping one for
// another of the same kind counts as no change.
bool sameCharacteristic(const bt::CharacteristicRef& a, const bt::CharacteristicRef& b) {
  if (!a || !b) return !a && !b;
  return a->uuid() == b->uuid() && a->properties() == b->properties() && a->permissions() == b->permissions();
}
}  // namespace

// ---------------------------------------------------------------------------------------
// EPAdvertiserManagerCharacteristic

bt::CharacteristicRef EPAdvertiserManagerCharacteristic::characteristic() const {
  // A record without handlers has nothing to offer. It yields null, and update() leaves it out of
  // the service.
  if (!readHandler && !writeHandler) return nullptr;
  uint8_t properties = 0;
  uint8_t permissions = 0;
  // Each handler adds its own property and one matching permission. A record with just a read
  // handler and encryptionRequired set gets kRead with kReadEncryptionRequired, and no write bits
  // at all.
  if (readHandler) {
    properties |= bt::CharacteristicProperty::kRead;
    permissions |= encryptionRequired ? bt::AttributePermission::kReadEncryptionRequired
                                      : bt::AttributePermission::kReadable;
  }
  if (writeHandler) {
    properties |= bt::CharacteristicProperty::kWrite;
    permissions |= encryptionRequired ? bt::AttributePermission::kWriteEncryptionRequired
                                      : bt::AttributePermission::kWriteable;
  }
  return std::make_shared<bt::Characteristic>(characteristicUUID, properties, permissions);
}

// Function objects cannot be compared with each other, so two records are equal when the same
// handlers are present, even if these do different things.
bool EPAdvertiserManagerCharacteristic::isEqual(const EPAdvertiserManagerCharacteristic& other) const {
  return characteristicUUID == other.characteristicUUID && encryptionRequired == other.encryptionRequired &&
         static_cast<bool>(readHandler) == static_cast<bool>(other.readHandler) &&
         static_cast<bool>(writeHandler) == static_cast<bool>(other.writeHandler);
}

std::string EPAdvertiserManagerCharacteristic::description() const {
  return platform::format("Characteristic: %@ encryptionRequired: %@ readable:%@ writeable:%@",
                          characteristicUUID.string(), yesNo(encryptionRequired), yesNo(bool(readHandler)),
                          yesNo(bool(writeHandler)));
}

// ---------------------------------------------------------------------------------------
// EPAdvertiser

std::shared_ptr<EPAdvertiserManager> EPAdvertiser::manager() const {
  // The unchecked cast relies on the handle having been made through
  // EPAdvertiserManager::resourceClass(), which pairs this handle type with this manager.
  return std::static_pointer_cast<EPAdvertiserManager>(_resourceManager);
}

// Returns a copy, so a caller can iterate it while devices come and go. A handle without a manager
// gives an empty map.
std::map<platform::UUID, EPDeviceRef> EPAdvertiser::devices() const {
  auto m = manager();
  return m ? m->devicesDictionary() : std::map<platform::UUID, EPDeviceRef>{};
}

// The owner is held weakly and may be gone, or may not implement the advertiser protocol. Both
// cases give null, and the callbacks below then drop the event.
std::shared_ptr<EPAdvertiserDelegate> EPAdvertiser::owner() const {
  return std::dynamic_pointer_cast<EPAdvertiserDelegate>(_ownerDelegate.lock());
}

void EPAdvertiser::collection_deviceDidAppear(const std::shared_ptr<EPDeviceCollection>&, const EPDeviceRef& device) {
  auto o = owner();
  if (!o) return;
  // The local strong reference keeps the owner alive through the log line and the call, even if
  // its last other reference goes away meanwhile.
  epLibraryLog()->logDefault("Calling advertiser:deviceDidAppear: with device %@ on %@[%p]", device, o->className(),
                             o.get());
  o->advertiser_deviceDidAppear(std::static_pointer_cast<EPAdvertiser>(shared_from_this()), device);
}

void EPAdvertiser::collection_deviceDidDisappear(const std::shared_ptr<EPDeviceCollection>&,
                                                 const EPDeviceRef& device) {
  // This callback is optional for owners, so the owner is asked first whether it implements it.
  // The appear and pairing request callbacks are called without asking.
  auto o = owner();
  if (!o || !o->implements_advertiser_deviceDidDisappear()) return;
  epLibraryLog()->logDefault("Calling advertiser:deviceDidDisappear: with device %@ on %@[%p]", device,
                             o->className(), o.get());
  o->advertiser_deviceDidDisappear(std::static_pointer_cast<EPAdvertiser>(shared_from_this()), device);
}

void EPAdvertiser::advertiser_receivedPairingRequestForDevice(const EPDeviceRef& device) {
  auto o = owner();
  if (!o) return;
  epLibraryLog()->logDefault("Calling advertiser:receivedPairingRequestForDevice: with device %@ on %@[%p]", device,
                             o->className(), o.get());
  o->advertiser_receivedPairingRequestForDevice(std::static_pointer_cast<EPAdvertiser>(shared_from_this()), device);
}

void EPAdvertiser::advertiser_receivedData(const platform::Data& data) {
  auto o = owner();
  if (!o || !o->implements_advertiser_receivedData()) return;
  epLibraryLog()->logDefault("Calling advertiser:receivedData: on %@[%p]", o->className(), o.get());
  o->advertiser_receivedData(std::static_pointer_cast<EPAdvertiser>(shared_from_this()), data);
}

// ---------------------------------------------------------------------------------------
// EPAdvertiserManager

EPAdvertiserManager::EPAdvertiserManager(platform::DispatchQueueRef queue) : EPResourceManager(std::move(queue)) {}

// The device collection takes the manager as its delegate, and the queued update needs a weak
// reference to it. Neither exists until a shared_ptr owns the object, so this work cannot move
// into the constructor.
std::shared_ptr<EPAdvertiserManager> EPAdvertiserManager::create() {
  auto manager = std::make_shared<EPAdvertiserManager>(EPFactory::queue());
  manager->_deviceCollection = EPDeviceCollection::initWithDelegate(manager);
  manager->queueUpdate();
  return manager;
}

// Names the handle class and tells the base class how to build one, so that
// newResourceWithDelegate returns an object that can be cast to EPAdvertiser.
EPResourceClass EPAdvertiserManager::resourceClass() const {
  return {EPAdvertiser::kClassName, [] { return std::make_shared<EPAdvertiser>(); }};
}

std::shared_ptr<EPAdvertiserManager> EPAdvertiserManager::self() {
  return std::static_pointer_cast<EPAdvertiserManager>(shared_from_this());
}

// Runs update() in a later turn of the queue. The weak reference means a waiting update does not
// keep the manager alive; if it is gone by then, nothing happens.
void EPAdvertiserManager::queueUpdate() {
  VESK_CHECK_SEQUENCE(_sequence);
  std::weak_ptr<EPResourceManager> weak = weak_from_this();
  _queue->async([weak] {
    if (auto s = weak.lock()) std::static_pointer_cast<EPAdvertiserManager>(s)->update();
  });
}

std::shared_ptr<EPAdvertiser> EPAdvertiserManager::newAdvertiserWithDelegate(
    const std::shared_ptr<EPResourceOwnerDelegate>& owner) {
  auto handle = std::static_pointer_cast<EPAdvertiser>(newResourceWithDelegate(owner));
  auto keep = self();
  std::weak_ptr<EPAdvertiser> weak = handle;
  // A handle created after a pairing request arrived would otherwise miss it, so pending requests
  // are replayed to it. Doing so on the queue lets the caller store the returned handle first. The
  // manager is held strongly, but the handle weakly, so one that was dropped or invalidated in the
  // meantime hears nothing.
  _queue->async([keep, weak] {
    auto h = weak.lock();
    if (!h || h->invalidated()) return;
    for (const auto& [uuid, device] : keep->devicesDictionary()) {
      if (device->pendingPairingRequest()) h->advertiser_receivedPairingRequestForDevice(device);
    }
  });
  return handle;
}

void EPAdvertiserManager::setName(const std::optional<std::string>& name) {
  VESK_CHECK_SEQUENCE(_sequence);
  // Setting the same name again must not disturb the running advertisement. A different name, or a
  // change to none, takes effect at once through update().
  if (name == _name) return;
  _name = name;
  update();
}

void EPAdvertiserManager::setFastAdvertising(bool fast) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (fast == _fastAdvertising) return;
  _fastAdvertising = fast;
  update();
}

// Unlike setName, this does not call update() directly, so the agent and key are created or
// dropped after the caller's current work on the queue is finished.
void EPAdvertiserManager::setNotAvailableToPair(bool notAvailable) {
  VESK_CHECK_SEQUENCE(_sequence);
  _notAvailableToPair = notAvailable;
  queueUpdate();
}

void EPAdvertiserManager::setDontAdvertiseWithServiceUUID(bool dont) {
  VESK_CHECK_SEQUENCE(_sequence);
  _dontAdvertiseWithServiceUUID = dont;
  queueUpdate();
}

// Adds a characteristic or replaces the one with the same UUID. Registering the service again is
// costly for connected devices, so it happens only if the visible shape changed. Replacing a write
// handler by another one leaves the service alone, while adding a read handler beside it or
// changing the encryption rebuilds it.
void EPAdvertiserManager::addCharacteristic_encryptionRequired_withReadHandler_writeHandler(
    const platform::UUID& uuid, bool encryptionRequired, EPAdvertiserReadHandler readHandler,
    EPAdvertiserWriteHandler writeHandler) {
  VESK_CHECK_SEQUENCE(_sequence);
  EPAdvertiserManagerCharacteristic record;
  record.encryptionRequired = encryptionRequired;
  record.characteristicUUID = uuid;
  record.readHandler = std::move(readHandler);
  record.writeHandler = std::move(writeHandler);
  auto old = _characteristics.find(uuid);
  // The comparison has to come before the assignment below, which overwrites the old record that
  // the iterator points to.
  bool changed = old == _characteristics.end() || !sameCharacteristic(old->second.characteristic(), record.characteristic());
  _characteristics[uuid] = std::move(record);
  // The new record is stored in any case, and incoming requests look handlers up by UUID, so a
  // replaced handler works at once. With no users there is no service to rebuild; the next one is
  // built from _characteristics anyway.
  if (referenceCounter() > 0 && changed) {
    _shouldUpdateCharacteristics = true;
    update();
  }
}

void EPAdvertiserManager::removeCharacteristic(const platform::UUID& uuid) {
  VESK_CHECK_SEQUENCE(_sequence);
  bool had = _characteristics.erase(uuid) > 0;
  if (had && referenceCounter() > 0) {
    _shouldUpdateCharacteristics = true;
    update();
  }
}

const std::map<platform::UUID, EPDeviceRef>& EPAdvertiserManager::devicesDictionary() const {
  return _deviceCollection->devicesDictionary();
}

// A missing handle counts as unavailable, so callers need no null check of their own.
bool EPAdvertiserManager::handleAvailable(const EPResourceRef& handle) const {
  return handle && handle->availability() == EPResourceAvailabilityResourceIsAvailable;
}

bool EPAdvertiserManager::peripheralAvailable() const { return handleAvailable(_peripheral); }

// Asks for the peripheral and runs a first pass. Without a shared factory _peripheral stays empty,
// and update() then reports that the resource is still becoming available.
void EPAdvertiserManager::createResource() {
  EPResourceManager::createResource();
  if (auto factory = EPFactory::sharedFactory()) _peripheral = factory->agentManager()->newPeripheralManagerWithDelegate(self());
  update();
}

// Gives up everything held for advertising, while the wanted name, modes and characteristics stay
// for the next createResource().
void EPAdvertiserManager::destroyResource() {
  EPResourceManager::destroyResource();
  _isAdvertising = false;
  // Advertising is stopped before the handle is invalidated, because the radio's manager is
  // reached through that handle.
  if (peripheralAvailable()) {
    epLibraryLog()->logDefault("EPAdvertiserManager[%p]: Stopping advertising, the resource is not needed", this);
    if (auto pm = _peripheral->manager()) pm->stopAdvertising();
  }
  if (_peripheral) _peripheral->invalidate();
  _peripheral.reset();
  if (_agent) _agent->invalidate();
  _agent.reset();
  if (_key) _key->invalidate();
  _key.reset();
  // With these flags cleared, a later peripheral starts from the beginning: it adds the service
  // again and then advertises.
  _waitingForServiceToBeAdded = _serviceAdded = _waitingForAdvertisingToStart = false;
  update();
}

// Moves the radio one pass closer to the wanted state and can be called at any time. The waiting
// flags mark requests whose answer is still due, so repeated calls do not send them twice. The
// order counts: first outdated state is torn down, then helpers are obtained, then the service is
// added, then advertising starts. A first run typically takes several passes, each set off by a
// callback further down.
void EPAdvertiserManager::update() {
  VESK_CHECK_SEQUENCE(_sequence);
  auto keep = self();
  // The peripheral handle can exist before it has a manager, which is why the calls on pm below
  // are guarded.
  auto pm = _peripheral ? _peripheral->manager() : nullptr;
  if (_shouldUpdateCharacteristics) {
    // Clearing the service flags together with the request makes the registration step below add a
    // fresh service in this same pass, if the peripheral and helpers are ready.
    _shouldUpdateCharacteristics = _waitingForServiceToBeAdded = _serviceAdded = false;
    setAvailability_withError(EPResourceAvailabilityResourceIsBecomingAvailable, nullptr);
    epLibraryLog()->logDefault("EPAdvertiserManager[%p]: Removing all services to update the characteristics", this);
    if (pm) pm->removeAllServices();
  }
  // The active values are those the next start will use, and the others are those that were asked
  // for. They are copied even when nothing is being advertised, since the start step reads the
  // active ones.
  if (_name != _activeAdvertisingName || _fastAdvertising != _activeFastAdvertising ||
      _dontAdvertiseWithServiceUUID != _activeDontAdvertiseWithServiceUUID) {
    _activeAdvertisingName = _name;
    _activeFastAdvertising = _fastAdvertising;
    _activeDontAdvertiseWithServiceUUID = _dontAdvertiseWithServiceUUID;
    if (_isAdvertising) {
      // If the name goes from "A" to "B" while advertising, both flags drop here. The start step
      // at the end of this pass then sees a service but no advertisement and starts again with
      // "B".
      _isAdvertising = _waitingForAdvertisingToStart = false;
      if (peripheralAvailable()) {
        setAvailability_withError(EPResourceAvailabilityResourceIsBecomingAvailable, nullptr);
        epLibraryLog()->logDefault(
            "EPAdvertiserManager[%p]: Stopping advertising, changing advertised name or advertising interval", this);
        if (pm) pm->stopAdvertising();
      }
    }
  }
  // The agent and the key serve pairing alone, so they are obtained just while pairing is offered.
  // Each is requested once and kept; its availability arrives later and runs update() again.
  if (_peripheral && !_notAvailableToPair) {
    auto factory = EPFactory::sharedFactory();
    if (!_agent && factory) _agent = factory->agentManager()->newAgentWithDelegate_fromCentral(keep, false);
    if (!_key && factory) _key = factory->newKeyGeneratorWithDelegate(keep);
  }
  if (!peripheralAvailable()) {
    // Whatever was registered or advertised is treated as lost along with the peripheral. Once it
    // becomes available again, resourceAvailabilityDidChange brings control back here and both
    // steps are repeated.
    _waitingForAdvertisingToStart = _isAdvertising = _waitingForServiceToBeAdded = _serviceAdded = false;
    setAvailability_withError(EPResourceAvailabilityResourceIsBecomingAvailable, nullptr);
    return;
  }
  // A pairing service must not appear before pairing can be answered, so it waits for both agent
  // and key. When pairing is off there is nothing to wait for.
  bool mayRegister = _notAvailableToPair || (handleAvailable(_agent) && handleAvailable(_key));
  if (mayRegister && !_serviceAdded && !_waitingForServiceToBeAdded) {
    _waitingForServiceToBeAdded = true;
    std::vector<bt::CharacteristicRef> list;
    for (const auto& [uuid, record] : _characteristics) {
      if (auto c = record.characteristic()) list.push_back(c);
    }
    // The pairing characteristic joins the clients' ones while pairing is offered. It has no
    // handler record; writes to it are recognised by UUID in
    // peripheralManagerDidReceiveWriteRequests.
    if (!_notAvailableToPair) {
      list.push_back(std::make_shared<bt::Characteristic>(
          EPPairingCharacteristicUUID(), bt::CharacteristicProperty::kWrite | bt::CharacteristicProperty::kNotify,
          bt::AttributePermission::kWriteable));
    }
    auto service = std::make_shared<bt::Service>(EPPairingServiceUUID(), true);
    service->setCharacteristics(list);
    epLibraryLog()->logDefault("EPAdvertiserManager[%p]: Adding service %@", this, service);
    if (pm) pm->addService(service);
  }
  // Advertising waits until the service is confirmed, so a device that connects finds it there.
  // The waiting flag keeps the passes before the radio's answer from starting twice.
  if (_serviceAdded && !_isAdvertising && !_waitingForAdvertisingToStart) {
    _waitingForAdvertisingToStart = true;
    Value::Dictionary data;
    if (_activeAdvertisingName) data[Value(bt::AdvertisementKey::kLocalName)] = Value(*_activeAdvertisingName);
    // The service UUID is left out in either of two cases: pairing is not available, or the caller
    // asked for it to be hidden. A name, if set, is advertised regardless.
    if (!_notAvailableToPair && !_activeDontAdvertiseWithServiceUUID)
      data[Value(bt::AdvertisementKey::kServiceUUIDs)] = Value(Value::Array{Value(EPPairingServiceUUID())});
    if (_activeFastAdvertising) data[Value(bt::AdvertisementKey::kAdvertisingInterval)] = Value(kFastAdvertisingInterval);
    epLibraryLog()->logDefault("EPAdvertiserManager[%p]: Stopping advertising before starting it again", this);
    if (pm) pm->stopAdvertising();
    epLibraryLog()->logDefault("EPAdvertiserManager[%p]: Starting advertising with %@", this, Value(data));
    if (pm) pm->startAdvertising(data);
  }
  // Switching pairing off releases helpers obtained in an earlier pass. The service itself is not
  // rebuilt here, because mayRegister matters only while no service has been added.
  if (_notAvailableToPair) {
    if (_agent) _agent->invalidate();
    _agent.reset();
    if (_key) _key->invalidate();
    _key.reset();
  }
}

// --- events

void EPAdvertiserManager::resourceAvailabilityDidChange(const EPResourceRef&) { update(); }
// The key is one of the conditions for adding the service, so a new key may let update() go a step
// further.
void EPAdvertiserManager::generatorUpdatedKey(const std::shared_ptr<EPOOBKeyGenerator>&) { update(); }

void EPAdvertiserManager::peripheralManagerDidStartAdvertising(const bt::PeripheralManagerRef&,
                                                               const platform::ErrorRef& error) {
  VESK_CHECK_SEQUENCE(_sequence);
  // An answer that advertising was already running is as good as success, since the wanted state
  // has been reached. Any other error goes to the handles as final.
  if (!error || (error->domain() == bt::kErrorDomain && error->code() == bt::ErrorCode::kAlreadyAdvertising)) {
    _isAdvertising = true;
    _waitingForAdvertisingToStart = false;
    setAvailability_withError(EPResourceAvailabilityResourceIsAvailable, nullptr);
  } else {
    // The waiting flag stays set on this path, so the update() below does not start advertising
    // again at once and fail in a loop.
    setAvailability_withError(EPResourceAvailabilityResourceWillNotBecomeAvailable, error);
  }
  update();
}

void EPAdvertiserManager::peripheralManagerDidAddService(const bt::PeripheralManagerRef&, const bt::ServiceRef& service,
                                                         const platform::ErrorRef& error) {
  VESK_CHECK_SEQUENCE(_sequence);
  // Answers about services other than the pairing service do not concern the flags kept here.
  if (!service || service->uuid() != EPPairingServiceUUID()) return;
  if (error) {
    epLibraryLog()->logError("Tandrel failed to add service %@ with error %@", service->uuid().string(),
                             errorText(error));
    // _waitingForServiceToBeAdded stays set, so later passes do not repeat the failed request. It
    // is cleared when the characteristics change, the peripheral becomes unavailable or the
    // resource is destroyed.
    return;
  }
  // Both flags must be settled before update(), which starts advertising as soon as it sees the
  // service added.
  _serviceAdded = true;
  _waitingForServiceToBeAdded = false;
  update();
}

// Handles a batch of writes one by one. Pairing data goes to the advertisers and is acknowledged
// here, while other data goes to the client's write handler, which decides the answer itself.
void EPAdvertiserManager::peripheralManagerDidReceiveWriteRequests(const bt::PeripheralManagerRef& pm,
                                                                   const std::vector<bt::ATTRequestRef>& requests) {
  VESK_CHECK_SEQUENCE(_sequence);
  auto keep = self();
  for (const auto& request : requests) {
    if (!request || !request->characteristic()) continue;
    const auto& uuid = request->characteristic()->uuid();
    // A write without a value is passed on as empty data, so receivers need not tell the two
    // apart.
    platform::Data value = request->value().value_or(platform::Data{});
    if (uuid == EPPairingCharacteristicUUID()) {
      // The characteristic and the central are remembered from the latest pairing write and
      // replace those of an earlier one.
      _switchModesCharacteristic = request->characteristic();
      _subscribedCentral = request->central();
      toAdvertisers([&](EPAdvertiser& a) { a.advertiser_receivedData(value); });
      if (pm) pm->respondToRequest(request, bt::ATTResult::kSuccess);
      continue;
    }
    auto record = _characteristics.find(uuid);
    if (record == _characteristics.end() || !record->second.writeHandler) continue;
    clientLog()->logDefault("Calling writeHandler block for characteristic %{public}@ data.length=%{public}@",
                            uuid.string(), std::to_string(value.size()));
    // The handler may keep the reply block and answer much later. A weak reference lets the
    // peripheral manager go away meanwhile, and the reply is then dropped. The request and the id
    // are captured by value, so they outlive this loop.
    std::weak_ptr<bt::PeripheralManager> weakPM = pm;
    std::string id = uuid.string();
    record->second.writeHandler(value, [weakPM, request, id](bool taken) {
      auto p = weakPM.lock();
      if (!p) return;
      clientLog()->logDefault("writeHandler for characteristic %{public}@ answered %@", id, taken ? "YES" : "NO");
      p->respondToRequest(request, taken ? bt::ATTResult::kSuccess : bt::ATTResult::kWriteNotPermitted);
    });
  }
}

// Finds the client's read handler by UUID and passes it a block that answers the request, now or
// later. Having no data to give is answered as not supported, which differs from giving empty
// data.
void EPAdvertiserManager::peripheralManagerDidReceiveReadRequest(const bt::PeripheralManagerRef& pm,
                                                                 const bt::ATTRequestRef& request) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (!request || !request->characteristic()) return;
  const auto& uuid = request->characteristic()->uuid();
  auto record = _characteristics.find(uuid);
  if (record == _characteristics.end() || !record->second.readHandler) return;
  clientLog()->logDefault("Calling readHandler block for characteristic %{public}@", uuid.string());
  std::weak_ptr<bt::PeripheralManager> weakPM = pm;
  record->second.readHandler([weakPM, request](const std::optional<platform::Data>& data) {
    auto p = weakPM.lock();
    if (!p) return;
    if (!data) {
      p->respondToRequest(request, bt::ATTResult::kRequestNotSupported);
      return;
    }
    // An offset past the end is the reader's mistake, answered as such.
    if (request->offset() > data->size()) {
      p->respondToRequest(request, bt::ATTResult::kInvalidOffset);
      return;
    }
    // Long values are read in pieces, so the answer starts at the requested offset. Of 10 bytes,
    // offset 4 returns the last 6, and offset 10 returns an empty value with success, which tells
    // the reader it has reached the end.
    request->setValue(platform::Data(data->begin() + static_cast<std::ptrdiff_t>(request->offset()), data->end()));
    p->respondToRequest(request, bt::ATTResult::kSuccess);
  });
}

// Finds or creates the device behind the peer, makes sure it knows of the request, and then tells
// the advertisers. A request without a peer cannot be tied to a device and is ignored.
void EPAdvertiserManager::pairingAgentPeerDidRequestPairing(const bt::PairingAgentRef& agent, const bt::PeerRef& peer,
                                                            int32_t type, std::optional<uint32_t> passkey) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (!peer) return;
  auto keep = self();
  EPDeviceRef device;
  // A peer seen before keeps its device object, so what clients already hold stays valid and no
  // second entry appears for the same identifier.
  auto it = devicesDictionary().find(peer->identifier());
  if (it != devicesDictionary().end()) {
    device = it->second;
  } else {
    device = _deviceCollection->newDeviceWithPeer(peer);
    if (!device) return;
    const char* typeName = EPDevice::stringFromPairingType(type);
    epLibraryLog()->logDefault("EPAdvertiserManager: pairing request for newly created device %@ type %@ peer %@ %@",
                               device, typeName ? typeName : "(null)", peer->identifier().string(),
                               peer->isPeripheral() ? "peripheral" : "central");
  }
  // A device that pairs holds an agent handle of its own and hears the request there.
  if (!device->agent()) device->pairingAgentPeerDidRequestPairing(agent, peer, type, passkey);
  // The advertisers are told in a later turn of the queue, after the device has dealt with the
  // request. The block holds both manager and device, so neither can vanish before then.
  _queue->async([keep, device] {
    keep->toAdvertisers([&](EPAdvertiser& a) { a.advertiser_receivedPairingRequestForDevice(device); });
  });
}

// Passes the collection's event on to the handles, each of which then calls its own owner if that
// owner still exists.
void EPAdvertiserManager::collection_deviceDidAppear(const std::shared_ptr<EPDeviceCollection>& c,
                                                     const EPDeviceRef& d) {
  VESK_CHECK_SEQUENCE(_sequence);
  toAdvertisers([&](EPAdvertiser& a) { a.collection_deviceDidAppear(c, d); });
}

// Works like the appear event, except that a handle skips an owner that does not implement the
// callback.
void EPAdvertiserManager::collection_deviceDidDisappear(const std::shared_ptr<EPDeviceCollection>& c,
                                                        const EPDeviceRef& d) {
  VESK_CHECK_SEQUENCE(_sequence);
  toAdvertisers([&](EPAdvertiser& a) { a.collection_deviceDidDisappear(c, d); });
}
