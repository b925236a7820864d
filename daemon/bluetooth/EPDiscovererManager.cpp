/*
 * Runs one Bluetooth scan on behalf of however many discoverers are alive and passes what it finds
 * back to them. A sighting goes from the central manager to the shared device collection, whose
 * events return to the manager, then to the discoverers, then to their owners. Scan start and
 * stop, the central's lifetime and the health reports are settled in update(), which works from
 * current state and can be called again at will. Discoverers hold the manager strongly and the
 * manager holds them weakly, so releasing a discoverer is what withdraws its need for the scan.
 * The manager's state belongs to the factory queue.
 */
#include "daemon/bluetooth/EPDiscovererManager.h"

#include <algorithm>

#include "daemon/bluetooth/EPDispatchTimer.h"
#include "daemon/bluetooth/EPFactory.h"
#include "daemon/bluetooth/EPPeripheralConnector.h"
#include "daemon/foundation/VKQueue.h"
#include "framework/veskregistry/VKLogging.h"
#include "platform/runtime/format.h"
#include "platform/time/clock.h"

using platform::Value;
namespace bt = platform::bluetooth;

namespace {

double now() { return platform::Clock::wallNow(); }

// The connectors' view of the scan: a discoverer of their own, whose appear events they hear.
class EPConnectorDiscovererAdapter : public EPConnectorDiscoverer,
                                     public EPDiscovererDelegate,
                                     public std::enable_shared_from_this<EPConnectorDiscovererAdapter> {
 public:
  // Returns nullptr while there is no shared factory or it has no discoverer manager. The adapter
  // owns its discoverer and is held only weakly as that discoverer's delegate, so the two form no
  // cycle and letting the adapter go also releases the discoverer.
  static std::shared_ptr<EPConnectorDiscoverer> make(const std::shared_ptr<EPConnectorDiscovererDelegate>& delegate) {
    auto factory = EPFactory::sharedFactory();
    if (!factory || !factory->discovererManager()) return nullptr;
    auto adapter = std::make_shared<EPConnectorDiscovererAdapter>();
    adapter->delegate_ = delegate;
    adapter->discoverer_ = factory->newDiscovererWithDelegate(adapter);
    return adapter;
  }
  bt::PeripheralRef peripheralForDeviceWithUUID(const platform::UUID& uuid) const override {
    if (!discoverer_) return nullptr;
    const auto& devices = discoverer_->manager()->devicesDictionary();
    auto it = devices.find(uuid);
    // The cast gives nullptr for a peer that is not a peripheral, so callers see the same result
    // as for an unknown UUID.
    return it == devices.end() ? nullptr : std::dynamic_pointer_cast<bt::Peripheral>(it->second->peer());
  }
  void discoverer_deviceDidAppear(const std::shared_ptr<EPDiscoverer>&, const EPDeviceRef& device) override {
    if (auto delegate = delegate_.lock()) delegate->discovererDeviceDidAppear(device->uuid());
  }
  // This is the owner name that pass() prints in its log lines.
  std::string className() const override { return "EPPeripheralConnectorManager"; }

 private:
  std::weak_ptr<EPConnectorDiscovererDelegate> delegate_;
  std::shared_ptr<EPDiscoverer> discoverer_;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// EPDiscoverer

std::shared_ptr<EPDiscoverer> EPDiscoverer::initWithManager_withDelegate(
    const std::shared_ptr<EPDiscovererManager>& manager, const std::shared_ptr<EPDiscovererDelegate>& delegate) {
  auto discoverer = std::make_shared<EPDiscoverer>();
  // The strong reference lets the accessors below use the manager without a check. The delegate is
  // weak, so an owner can hold its discoverer without a cycle.
  discoverer->_manager = manager;
  discoverer->_delegate = delegate;
  return discoverer;
}

// By now the manager's weak entry for this object has expired, so the recount that follows no
// longer includes it.
EPDiscoverer::~EPDiscoverer() {
  if (_manager) _manager->removeDiscoverer(this);
}

// The map is copied, so a caller may iterate over it while the collection changes.
std::map<platform::UUID, EPDeviceRef> EPDiscoverer::devices() const { return _manager->devicesDictionary(); }
std::set<EPDeviceRef> EPDiscoverer::displayableDevices() const {
  return _manager->deviceCollection()->displayableDevices();
}
std::set<EPDeviceRef> EPDiscoverer::proximateDevices() const { return _manager->deviceCollection()->proximateDevices(); }
// This empties the collection shared by all discoverers, not a view private to this one, and
// raises no disappear events.
void EPDiscoverer::clear() { _manager->clear(); }

// Delivers one event to the owner, or drops it if the owner is gone. The local strong reference
// keeps the owner alive through the call. A null selector means deliver without logging, which the
// appear and disappear events use.
void EPDiscoverer::pass(DeviceEvent event, const char* selector, const EPDeviceRef& device) {
  auto owner = _delegate.lock();
  if (!owner) return;
  if (selector) {
    epLibraryLog()->logDefault(std::string("Calling ") + selector + " with device %@ on object %@[%p]", device,
                               owner->className(), owner.get());
  }
  ((*owner).*event)(shared_from_this(), device);
}

void EPDiscoverer::collection_deviceDidAppear(const std::shared_ptr<EPDeviceCollection>&, const EPDeviceRef& d) {
  pass(&EPDiscovererDelegate::discoverer_deviceDidAppear, nullptr, d);
}
void EPDiscoverer::collection_deviceDidUpdate(const std::shared_ptr<EPDeviceCollection>&, const EPDeviceRef& d) {
  pass(&EPDiscovererDelegate::discoverer_deviceDidUpdate, "discoverer:deviceDidUpdate:", d);
}
void EPDiscoverer::collection_deviceDidBecomeDisplayable(const std::shared_ptr<EPDeviceCollection>&,
                                                         const EPDeviceRef& d) {
  pass(&EPDiscovererDelegate::discoverer_deviceDidBecomeDisplayable, "discoverer:deviceDidBecomeDisplayable:", d);
}
void EPDiscoverer::collection_deviceDidBecomeProximate(const std::shared_ptr<EPDeviceCollection>&,
                                                       const EPDeviceRef& d) {
  pass(&EPDiscovererDelegate::discoverer_deviceDidBecomeProximate, "discoverer:deviceDidBecomeProximate:", d);
}
void EPDiscoverer::collection_deviceDidDisappear(const std::shared_ptr<EPDeviceCollection>&, const EPDeviceRef& d) {
  pass(&EPDiscovererDelegate::discoverer_deviceDidDisappear, nullptr, d);
}
void EPDiscoverer::collection_deviceDidBecomeUndisplayable(const std::shared_ptr<EPDeviceCollection>&,
                                                           const EPDeviceRef& d) {
  pass(&EPDiscovererDelegate::discoverer_deviceDidBecomeUndisplayable, "discoverer:deviceDidBecomeUndisplayable:", d);
}
void EPDiscoverer::collection_deviceDidBecomeUnproximate(const std::shared_ptr<EPDeviceCollection>&,
                                                         const EPDeviceRef& d) {
  pass(&EPDiscovererDelegate::discoverer_deviceDidBecomeUnproximate, "discoverer:deviceDidBecomeUnproximate:", d);
}

void EPDiscoverer::discovererBluetoothMayHaveFailed() {
  auto owner = _delegate.lock();
  // An owner that does not handle this event gets neither the call nor the log line.
  if (!owner || !owner->implements_discovererBluetoothMayHaveFailed()) return;
  epLibraryLog()->logDefault("Calling discovererBluetoothMayHaveFailed: on object %@[%p]", owner->className(),
                             owner.get());
  owner->discovererBluetoothMayHaveFailed(shared_from_this());
}

void EPDiscoverer::discovererBluetoothIsWorking() {
  auto owner = _delegate.lock();
  if (!owner || !owner->implements_discovererBluetoothIsWorking()) return;
  epLibraryLog()->logDefault("Calling discovererBluetoothIsWorking: on object %@[%p]", owner->className(), owner.get());
  owner->discovererBluetoothIsWorking(shared_from_this());
}

// ---------------------------------------------------------------------------------------
// EPDiscovererManager

std::shared_ptr<EPDiscovererManager> EPDiscovererManager::create() {
  auto manager = std::make_shared<EPDiscovererManager>();
  VKPowerAssertionActivity::addActivityGroup({kPowerActivityName});
  // The collection keeps only a weak link to its delegate, so the manager must already be owned by
  // a shared pointer here. The first update is queued for the same reason: it relies on
  // shared_from_this().
  manager->_deviceCollection = EPDeviceCollection::initWithDelegate(manager);
  manager->queueUpdate();
  return manager;
}

EPDiscovererManager::EPDiscovererManager() : _sequence("EPDiscovererManager", EPFactory::queue()) {}

EPDiscovererManager::~EPDiscovererManager() {
  if (_currentTimer) _currentTimer->cancel();
}

void EPDiscovererManager::installConnectorDiscovery() {
  // The connector factory is shared and may outlive this manager, so its callback holds a weak
  // reference and does nothing once the manager is gone.
  std::weak_ptr<EPDiscovererManager> weak = weak_from_this();
  EPPeripheralConnectorManagerFactory::sharedConnectorManagerFactory()->setDiscovery(
      {[weak](bool scan) {
         if (auto self = weak.lock()) self->setScanForProximity(scan);
       },
       [](const std::shared_ptr<EPConnectorDiscovererDelegate>& delegate) {
         return EPConnectorDiscovererAdapter::make(delegate);
       }});
}

// Several queued updates do no harm, since each one acts only on the difference between the
// current state and the wanted one.
void EPDiscovererManager::queueUpdate() {
  std::weak_ptr<EPDiscovererManager> weak = weak_from_this();
  EPFactory::queue()->async([weak] {
    if (auto self = weak.lock()) self->update();
  });
}

std::vector<std::shared_ptr<EPDiscoverer>> EPDiscovererManager::liveDiscoverers() const {
  std::vector<std::shared_ptr<EPDiscoverer>> out;
  for (const auto& w : _discoverers)
    if (auto d = w.lock()) out.push_back(d);
  return out;
}

// False both when there is no central and when there is one that is not ready.
bool EPDiscovererManager::centralAvailable() const {
  return _central && _central->availability() == EPResourceAvailabilityResourceIsAvailable;
}

std::shared_ptr<EPDiscoverer> EPDiscovererManager::newDiscovererWithDelegate(
    const std::shared_ptr<EPDiscovererDelegate>& owner) {
  VESK_CHECK_SEQUENCE(_sequence);
  auto discoverer = EPDiscoverer::initWithManager_withDelegate(shared_from_this(), owner);
  // Expired entries are swept here; elsewhere they are merely skipped by liveDiscoverers(). The
  // update is queued rather than run, so the scan does not start inside this call.
  _discoverers.erase(std::remove_if(_discoverers.begin(), _discoverers.end(), [](const auto& w) { return w.expired(); }),
                     _discoverers.end());
  _discoverers.push_back(discoverer);
  queueUpdate();
  return discoverer;
}

void EPDiscovererManager::removeDiscoverer(const EPDiscoverer*) {
  // Reached from a discoverer's destructor, on whatever thread let its owner go: the
  // recount is the factory queue's.
  if (!_sequence.queue() || _sequence.queue()->isCurrent()) {
    update();
    return;
  }
  queueUpdate();
}

// Brings the scan in line with demand. With a live discoverer it obtains a central, scans once
// that is available, and empties the collection while it is not. With none it stops the scan and
// gives up the central when no devices remain. Last, it reports a change of health state.
void EPDiscovererManager::update() {
  VESK_CHECK_SEQUENCE(_sequence);
  // Callbacks below may drop outside references. This one is declared before the discoverer list,
  // so it is released after it, and a discoverer whose last reference is in that list can still
  // call back into the manager as it dies.
  auto keep = shared_from_this();
  auto live = liveDiscoverers();
  if (!live.empty()) {
    // The first discoverer after an idle spell starts with a clean failure count.
    if (!_wasNeedingDiscovering) {
      _wasNeedingDiscovering = true;
      _pairingFailures = 0;
    }
    // A new central may not be available yet; resourceAvailabilityDidChange() then brings control
    // back here to start the scan.
    if (!_central) {
      if (auto factory = EPFactory::sharedFactory()) _central = factory->agentManager()->newCentralManagerWithDelegate(keep);
    }
    if (centralAvailable() && !_isScanning) {
      _isScanning = true;
      bool byIdentifier = _discoverDeviceUUIDs && !_discoverDeviceUUIDs->empty();
      // Duplicates are wanted because repeat advertisements are what refresh a device already in
      // the collection.
      Value::Dictionary options{{Value(bt::ScanOption::kAllowDuplicates), Value(true)},
                                {Value(bt::ScanOption::kPrivilegedDaemon), Value(true)}};
      if (byIdentifier) {
        Value::Array peers;
        for (const auto& uuid : *_discoverDeviceUUIDs) peers.push_back(Value(uuid));
        options[Value(bt::ScanOption::kPeers)] = Value(peers);
      }
      epLibraryLog()->logDefault("EPDiscovererManager[%p]: Starting scan with options %@", this, Value(options));
      _powerAssertion = VKPowerAssertionActivity::activityWithName(kPowerActivityName);
      std::vector<platform::UUID> services;
      // With two identifiers listed, kPeers holds those two and the service list stays empty. With
      // no list, or an empty one, kPeers is absent and the scan filters on the pairing service.
      if (!byIdentifier) services.push_back(EPPairingServiceUUID());
      if (auto manager = _central->manager()) manager->scanForPeripherals(services, options);
      // The watchdog runs only for the service scan, so silence from listed peers is not reported
      // as a Bluetooth failure.
      if (byIdentifier) cancelDiscoveryCounter();
      else clearAndStartDiscoveryCounter();
    }
    // Clearing _isScanning makes the next update() with an available central issue a fresh scan
    // request.
    if (!centralAvailable()) {
      cancelDiscoveryCounter();
      _isScanning = false;
      _deviceCollection->clear();
    }
  } else {
    cancelDiscoveryCounter();
    // Going back to None raises no event, but it lets the next discovery session report Working or
    // MayHaveFailed afresh.
    _newBluetoothState = EPBluetoothStateNone;
    _wasNeedingDiscovering = false;
    if (_isScanning) {
      _isScanning = false;
      if (centralAvailable()) {
        epLibraryLog()->logDefault("EPDiscovererManager[%p]: No more discoverers, stopping the scan", this);
        if (auto manager = _central->manager()) manager->stopScan();
        _powerAssertion.reset();
      }
    }
    // The central is kept while devices remain, even with nobody discovering.
    // collection_deviceDidDisappear() calls update() again so that it can be released later.
    if (_deviceCollection->devicesDictionary().empty() && _central) {
      _central->invalidate();
      _central.reset();
    }
  }

  // Events follow changes only, so setting the same state twice notifies once. The new state is
  // stored before the callbacks, so a nested update() does not repeat the report.
  if (_newBluetoothState != _bluetoothState) {
    _bluetoothState = _newBluetoothState;
    if (_bluetoothState == EPBluetoothStateWorking) {
      toDiscoverers([](EPDiscoverer& d) { d.discovererBluetoothIsWorking(); });
    } else if (_bluetoothState == EPBluetoothStateMayHaveFailed) {
      toDiscoverers([](EPDiscoverer& d) { d.discovererBluetoothMayHaveFailed(); });
    }
  }
}

// Stops a running scan and queues an update to start it with the new settings. If two settings
// change before that update runs, the second call returns early and the one queued update picks up
// both. When idle there is nothing to restart.
void EPDiscovererManager::restartScan(const char* reason) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (!_isScanning) return;
  _isScanning = false;
  if (centralAvailable()) {
    epLibraryLog()->logDefault("EPDiscovererManager[%p]: Stopping the scan because the %@ changed", this,
                               std::string(reason));
    if (auto manager = _central->manager()) manager->stopScan();
  }
  queueUpdate();
}

void EPDiscovererManager::setDiscoverDeviceUUIDs(const std::optional<std::vector<platform::UUID>>& uuids) {
  VESK_CHECK_SEQUENCE(_sequence);
  // The comparison is exact: the same identifiers in another order, or an empty list in place of
  // none, count as a change and restart the scan.
  if (uuids == _discoverDeviceUUIDs) return;
  _discoverDeviceUUIDs = uuids;
  restartScan("identifier list");
}

void EPDiscovererManager::setScanForProximity(bool scan) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (scan == _scanForProximity) return;
  _scanForProximity = scan;
  restartScan("proximity flag");
}

void EPDiscovererManager::clear() {
  VESK_CHECK_SEQUENCE(_sequence);
  _deviceCollection->clear();
}

const std::map<platform::UUID, EPDeviceRef>& EPDiscovererManager::devicesDictionary() const {
  return _deviceCollection->devicesDictionary();
}

void EPDiscovererManager::recordButtonPress(uint64_t responseFlags) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (responseFlags == 0) vk_daemon_log()->logDefault("Bluetooth alert response- Default button");
  else if (responseFlags == 1) vk_daemon_log()->logDefault("Bluetooth alert response- Alternate button");
  else vk_daemon_log()->logDefault("Bluetooth alert response- unknown response type");
}

// --- watchdog

void EPDiscovererManager::_setTimerDuration_withBlock(double seconds, std::function<void()> block) {
  // There is a single timer slot, so arming it replaces whatever was pending. A null block only
  // cancels, and the duration is then ignored.
  VESK_CHECK_SEQUENCE(_sequence);
  EPCancelTimer(_currentTimer);
  if (!block) return;
  std::weak_ptr<EPDiscovererManager> weak = weak_from_this();
  _currentTimer = EPNewOneShotTimer(EPFactory::queue(), seconds, [weak, block = std::move(block)] {
    // The slot is emptied before the block runs, so a timer that the block arms is not cancelled
    // afterwards.
    if (auto self = weak.lock()) EPCancelTimer(self->_currentTimer);
    block();
  });
}

// Starts a new measuring period and arms the watchdog. If no peripheral is sighted within
// kDiscoveryWatchdogSeconds, the state becomes MayHaveFailed; the scan itself keeps running, since
// _isScanning stays set.
void EPDiscovererManager::clearAndStartDiscoveryCounter() {
  VESK_CHECK_SEQUENCE(_sequence);
  _discoveryCounter = 0;
  _ttrDate = now();
  _discoveryStartTime = _ttrDate;
  std::weak_ptr<EPDiscovererManager> weak = weak_from_this();
  _setTimerDuration_withBlock(kDiscoveryWatchdogSeconds, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->cancelDiscoveryCounter();
    self->_newBluetoothState = EPBluetoothStateMayHaveFailed;
    self->update();
  });
}

// Closes the measuring period and disarms the watchdog. It may be called repeatedly: the start
// time is zeroed on the first close, so later calls log nothing and leave _ttrDuration alone.
void EPDiscovererManager::cancelDiscoveryCounter() {
  VESK_CHECK_SEQUENCE(_sequence);
  double at = now();
  if (_discoveryStartTime > 0 && at > _discoveryStartTime) {
    double d = at - _discoveryStartTime;
    _discoveryStartTime = 0;
    _ttrDuration = d;
    // Both bounds are exclusive. A period from 1000.0 to 1012.5 gives 12.5 and logs the sighting
    // count; one of 2.0 seconds takes the other branch.
    if (d > 3 && d < 300) {
      epLibraryLog()->logDefault(
          "EPDiscovererManager[%p]: Discovery timer canceled. %ld discovery delegate calls received after %1.2f seconds",
          this, static_cast<long>(_discoveryCounter), d);
    } else {
      epLibraryLog()->logDefault("EPDiscovererManager[%p]: Not enough time discovering. %1.2f", this, d);
    }
  }
  _setTimerDuration_withBlock(0, nullptr);
}

// --- health

void EPDiscovererManager::collectionPairingFailure(const std::shared_ptr<EPDeviceCollection>&) {
  VESK_CHECK_SEQUENCE(_sequence);
  // The value before the increment is compared, so the report comes on failure number
  // kPairingFailuresBeforeReport + 1 since the last reset. Further failures set the same state and
  // notify nobody again.
  int32_t before = _pairingFailures++;
  if (before >= kPairingFailuresBeforeReport) {
    _newBluetoothState = EPBluetoothStateMayHaveFailed;
    update();
  }
}

// One success wipes the failure count and, after a MayHaveFailed report, tells the discoverers
// that Bluetooth works again.
void EPDiscovererManager::collectionPairingSuccess(const std::shared_ptr<EPDeviceCollection>&) {
  VESK_CHECK_SEQUENCE(_sequence);
  _pairingFailures = 0;
  _newBluetoothState = EPBluetoothStateWorking;
  update();
}

// --- events

void EPDiscovererManager::resourceAvailabilityDidChange(const EPResourceRef&) { update(); }

void EPDiscovererManager::centralManagerDidDiscoverPeripheral(const bt::CentralManagerRef&,
                                                              const bt::PeripheralRef& peripheral,
                                                              const Value::Dictionary& advertisementData,
                                                              const Value& rssi) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (!peripheral) return;
  ++_discoveryCounter;
  // Any sighting proves the radio is delivering, so the watchdog is disarmed. The start time is
  // left in place, so cancelDiscoveryCounter() can still log the duration and the full count.
  _setTimerDuration_withBlock(0, nullptr);
  const auto& devices = _deviceCollection->devicesDictionary();
  auto it = devices.find(peripheral->identifier());
  if (it != devices.end()) {
    it->second->updateWithPeripheral_withAdvertisementData_withRSSI(peripheral, advertisementData, rssi);
  } else {
    // The result is not needed, because the collection keeps the device and raises its events. A
    // peer out of range leaves no record, so its next advertisement comes through here again.
    _deviceCollection->newDeviceWithPeripheral_withAdvertisementData_withRSSI(peripheral, advertisementData, rssi);
  }
}

// Defines a manager method that hands the event to the method of the same name on each discoverer.
// Disappearance is written out separately because it must also run update().
#define EP_PASS_TO_DISCOVERERS(event)                                                              \
  void EPDiscovererManager::event(const std::shared_ptr<EPDeviceCollection>& c, const EPDeviceRef& d) { \
    toDiscoverers([&](EPDiscoverer& discoverer) { discoverer.event(c, d); });                      \
  }
EP_PASS_TO_DISCOVERERS(collection_deviceDidAppear)
EP_PASS_TO_DISCOVERERS(collection_deviceDidBecomeDisplayable)
EP_PASS_TO_DISCOVERERS(collection_deviceDidBecomeProximate)
EP_PASS_TO_DISCOVERERS(collection_deviceDidUpdate)
EP_PASS_TO_DISCOVERERS(collection_deviceDidBecomeUndisplayable)
EP_PASS_TO_DISCOVERERS(collection_deviceDidBecomeUnproximate)
#undef EP_PASS_TO_DISCOVERERS

void EPDiscovererManager::collection_deviceDidDisappear(const std::shared_ptr<EPDeviceCollection>& c,
                                                        const EPDeviceRef& d) {
  VESK_CHECK_SEQUENCE(_sequence);
  // Discoverers hear of the loss first, since the update() that follows may invalidate the
  // central.
  toDiscoverers([&](EPDiscoverer& discoverer) { discoverer.collection_deviceDidDisappear(c, d); });
  update();
}

void EPDiscovererManager::collection_deviceInfoDidDealloc(const std::shared_ptr<EPDeviceCollection>& c,
                                                          const std::shared_ptr<EPDeviceInfo>& info) {
  VESK_CHECK_SEQUENCE(_sequence);
  toDiscoverers([&](EPDiscoverer& discoverer) { discoverer.collection_deviceInfoDidDealloc(c, info); });
}
