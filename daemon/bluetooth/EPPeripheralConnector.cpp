/*
 * Drives one Bluetooth peer through finding, connecting and holding as a state machine stepped by
 * update() on the resource queue. Handle demand, timer expiry, scan sightings and central events
 * all lead to update(), which reads the current facts afresh and moves at most one state per pass;
 * setState() queues the next pass. A running persistence timer counts as demand, so the link
 * outlives the last handle until the timer fires. The manager holds itself through me from a pass
 * that finds demand until the teardown pass, because the registry of managers keeps only weak
 * references.
 */
#include "daemon/bluetooth/EPPeripheralConnector.h"

#include <cmath>

#include "daemon/bluetooth/EPDispatchTimer.h"
#include "daemon/bluetooth/EPFactory.h"
#include "daemon/foundation/VKPreferences.h"
#include "daemon/foundation/VKQueue.h"
#include "platform/runtime/format.h"

using platform::bluetooth::CentralManagerRef;
using platform::bluetooth::PeripheralRef;
using platform::bluetooth::PeripheralState;

namespace {

const char* yesNo(bool value) { return value ? "YES" : "NO"; }

// The grace period: the preference in milliseconds when it is a whole, non-negative
// number, else the default.
double persistenceDurationFromPreferences() {
  auto preferences = VKPreferences::initWithDomain(EPPeripheralConnectorManager::kPreferencesDomain);
  auto value = preferences->objectForKeyedSubscript(EPPeripheralConnectorManager::kPersistencePreferenceKey);
  if (!value || !value->isNumber()) return EPPeripheralConnectorManager::kDefaultConnectPersistenceTimerDuration;
  auto number = value->asDouble();
  // The finiteness test has to stay: the floor of infinity equals infinity, so the whole-number
  // test alone would let it through. 250.5 and -1 fall back to the 1.0 second default, while 0 is
  // accepted.
  if (!number || !std::isfinite(*number) || *number < 0 || std::floor(*number) != *number)
    return EPPeripheralConnectorManager::kDefaultConnectPersistenceTimerDuration;
  // Milliseconds become seconds: a preference of 1500 gives 1.5.
  return *number / 1000.0;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// EPPeripheralConnector

std::shared_ptr<EPPeripheralConnectorManager> EPPeripheralConnector::manager() const {
  return std::static_pointer_cast<EPPeripheralConnectorManager>(_resourceManager);
}

// Only a flag is set here, no disconnect starts. It is read when demand ends, so call this before
// the last handle goes; afterwards the persistence timer may already be running.
void EPPeripheralConnector::setPeripheralConnectorShouldForceDisconnect() {
  if (auto m = manager()) m->setPeripheralConnectorShouldForceDisconnect();
}

// Does nothing once the handle has no manager; otherwise the manager starts over from
// Disconnected.
void EPPeripheralConnector::peripheralWasInvalidated() {
  if (auto m = manager()) m->peripheralWasInvalidated();
}

// ---------------------------------------------------------------------------------------
// EPPeripheralConnectorManager

std::shared_ptr<EPPeripheralConnectorManager> EPPeripheralConnectorManager::initWithUuid(const platform::UUID& uuid) {
  // The object must be owned by a shared_ptr, because update() and queueUpdate() call
  // shared_from_this().
  return std::make_shared<EPPeripheralConnectorManager>(uuid);
}

// The preference is read once per manager, so a changed value reaches only managers built
// afterwards.
EPPeripheralConnectorManager::EPPeripheralConnectorManager(const platform::UUID& uuid)
    : EPResourceManager(EPFactory::queue()), _uuid(uuid) {
  _connectPersistenceTimerDuration = persistenceDurationFromPreferences();
  epLibraryLog()->logDefault("EPPeripheralConnectorManager[%p]: Managing BT peripheral %@ connect persistence timer %1.2f",
                             this, _uuid.string(), _connectPersistenceTimerDuration);
}

EPPeripheralConnectorManager::~EPPeripheralConnectorManager() {
  if (_connectPersistenceTimer) _connectPersistenceTimer->cancel();
}

std::string EPPeripheralConnectorManager::stringForEPPeripheralConnectorState(EPPeripheralConnectorState state) {
  switch (state) {
    case EPPeripheralConnectorStateDisconnected: return "EPPeripheralConnectorStateDisconnected";
    case EPPeripheralConnectorStateDiscovering: return "EPPeripheralConnectorStateDiscovering";
    case EPPeripheralConnectorStateConnecting: return "EPPeripheralConnectorStateConnecting";
    case EPPeripheralConnectorStateConnected: return "EPPeripheralConnectorStateConnected";
    default: return "EPPeripheralConnectorState unknown";
  }
}

// newConnectorWithDelegate() casts its result statically to EPPeripheralConnector, so the maker
// given here must go on producing that type.
EPResourceClass EPPeripheralConnectorManager::resourceClass() const {
  return {EPPeripheralConnector::kClassName, [] { return std::make_shared<EPPeripheralConnector>(); }};
}

std::shared_ptr<EPPeripheralConnector> EPPeripheralConnectorManager::newConnectorWithDelegate(
    const std::shared_ptr<EPResourceOwnerDelegate>& owner) {
  return std::static_pointer_cast<EPPeripheralConnector>(newResourceWithDelegate(owner));
}

// Demand in the wide sense: a handle exists, or the grace period is still running. The states test
// this rather than needsResource(), which is what keeps a link up between two users.
bool EPPeripheralConnectorManager::needsResourceWithExpiry() const {
  return needsResource() || _connectPersistenceTimer != nullptr;
}

// A handle taken during the grace period finds the state still Connected with the link up, so the
// update() here can report it available at once, with no new scan or connect.
void EPPeripheralConnectorManager::createResource() {
  clearConnectPersistenceTimer();
  EPResourceManager::createResource();
  update();
}

void EPPeripheralConnectorManager::destroyResource() {
  // The timer must be set before update() runs. Without it needsResourceWithExpiry() would be
  // false and the pass would start the disconnect immediately.
  setConnectPersistenceTimer();
  EPResourceManager::destroyResource();
  update();
}

// Forces the state back whatever it was. The next pass then either tears down, if demand has gone,
// or drops the held peripheral and looks for the peer again.
void EPPeripheralConnectorManager::peripheralWasInvalidated() {
  VESK_CHECK_SEQUENCE(_sequence);
  _state = EPPeripheralConnectorStateDisconnected;
  queueUpdate();
}

bool EPPeripheralConnectorManager::centralAvailable() const {
  return _central && _central->availability() == EPResourceAvailabilityResourceIsAvailable;
}

// Central events can concern other peers, so they are filtered by identifier; a null peripheral is
// not ours.
bool EPPeripheralConnectorManager::isOurs(const PeripheralRef& peripheral) const {
  return peripheral && peripheral->identifier() == _uuid;
}

// Records the new state and leaves acting on it to a later pass, so update() is not re-entered
// from inside its own switch.
void EPPeripheralConnectorManager::setState(EPPeripheralConnectorState state) {
  VESK_CHECK_SEQUENCE(_sequence);
  _state = state;
  queueUpdate();
}

void EPPeripheralConnectorManager::queueUpdate() {
  // The block holds a strong reference, so the manager lives at least until the queued pass has
  // run.
  auto self = std::static_pointer_cast<EPPeripheralConnectorManager>(shared_from_this());
  _queue->async([self] { self->update(); });
}

void EPPeripheralConnectorManager::update() {
  VESK_CHECK_SEQUENCE(_sequence);
  auto keep = shared_from_this();  // the teardown below may drop the last other reference
  // Kept because setState() may change _state during this pass, while _lastState must receive the
  // state the pass started in.
  const EPPeripheralConnectorState began = _state;
  const char* peripheralState =
      _captivePeripheral ? EPCentralManagerManager::stringForPeripheralState(
                               static_cast<int32_t>(_captivePeripheral->state()))
                         : nullptr;
  epLibraryLog()->logDefault("EPPeripheralConnectorManager[%p]: update %@ peripheral %@ (%@) needsResource %@ timer %@",
                             this, stringForEPPeripheralConnectorState(_state),
                             _captivePeripheral ? _captivePeripheral->identifier().string() : std::string("(null)"),
                             peripheralState ? peripheralState : "(null)", yesNo(needsResource()),
                             _connectPersistenceTimer ? "RUNNING" : "NOT SET");
  switch (_state) {
    case EPPeripheralConnectorStateDisconnected:
      if (!needsResourceWithExpiry()) {
        // The peripheral is still held from the earlier state, since leaving Connecting or
        // Connected does not clear it. Cancelling must come before _central is dropped below,
        // because the request goes through that handle.
        if (_captivePeripheral && (_captivePeripheral->state() == PeripheralState::Connected ||
                                   _captivePeripheral->state() == PeripheralState::Connecting)) {
          cancelPeripheralConnection(_captivePeripheral);
        }
        setAvailability_withError(EPResourceAvailabilityResourceIsBecomingAvailable, nullptr);
        if (_central) _central->invalidate();
        _central.reset();
        _discoverer.reset();
        _captivePeripheral.reset();
        // Ends the self-reference taken below. From here only keep, queued blocks and outside
        // holders keep the object alive, and the write to _lastState after the switch relies on
        // keep.
        me.reset();
        break;
      }
      // Demand exists, so start afresh: a peripheral from an earlier attempt is dropped and must
      // be found again through the discoverer.
      _captivePeripheral.reset();
      // A deliberate reference cycle: the manager stays alive while there is demand, even if the
      // caller drops the pointer it got from the registry. The teardown branch above breaks it.
      me = std::static_pointer_cast<EPPeripheralConnectorManager>(shared_from_this());
      // Passes can repeat in this state while the central is not yet available, so the discoverer
      // and the central handle are created only if absent.
      if (!_discoverer) {
        const auto& discovery = EPPeripheralConnectorManagerFactory::sharedConnectorManagerFactory()->discovery();
        if (discovery.setShouldScanForProximity) discovery.setShouldScanForProximity(false);
        if (discovery.newDiscovererWithDelegate) {
          _discoverer = discovery.newDiscovererWithDelegate(
              std::static_pointer_cast<EPPeripheralConnectorManager>(shared_from_this()));
        }
      }
      if (!_central) {
        auto factory = EPFactory::sharedFactory();
        if (factory && factory->agentManager()) {
          _central = factory->agentManager()->newCentralManagerWithDelegate(
              std::static_pointer_cast<EPPeripheralConnectorManager>(shared_from_this()));
        }
      }
      // With no available central the state stays put, and resourceAvailabilityDidChange() brings
      // the next pass.
      if (centralAvailable()) setState(EPPeripheralConnectorStateDiscovering);
      break;

    case EPPeripheralConnectorStateDiscovering:
      setAvailability_withError(EPResourceAvailabilityResourceIsBecomingAvailable, nullptr);
      // Passing this check also proves that _central is non-null, which the connect step below
      // relies on.
      if (!centralAvailable() || !needsResourceWithExpiry()) {
        setState(EPPeripheralConnectorStateDisconnected);
        break;
      }
      if (_discoverer) {
        // A null result means the scan has not seen the peer yet; discovererDeviceDidAppear() runs
        // another pass when one appears.
        if (auto peripheral = _discoverer->peripheralForDeviceWithUUID(_uuid)) {
          _captivePeripheral = peripheral;
          _discoverer.reset();  // scanning for this connector ends
        }
      }
      if (_captivePeripheral && _central->manager()) {
        epLibraryLog()->logDefault("EPPeripheralConnectorManager[%p]: Requesting connection to peripheral %@", this,
                                   _uuid.string());
        _central->manager()->connectPeripheral(_captivePeripheral, {});
        setState(EPPeripheralConnectorStateConnecting);
      }
      break;

    case EPPeripheralConnectorStateConnecting:
      setAvailability_withError(EPResourceAvailabilityResourceIsBecomingAvailable, nullptr);
      // A failed or dropped attempt shows up as a platform state of Disconnected and restarts the
      // search. While the platform still reports Connecting, neither branch applies and the pass
      // just waits for the next event.
      if (!needsResourceWithExpiry() || !centralAvailable() || !_captivePeripheral ||
          _captivePeripheral->state() == PeripheralState::Disconnected) {
        setState(EPPeripheralConnectorStateDisconnected);
      } else if (_captivePeripheral->state() == PeripheralState::Connected) {
        epLibraryLog()->logDefault("EPPeripheralConnectorManager[%p]: peripheral %@ has become connected", this,
                                   _uuid.string());
        setState(EPPeripheralConnectorStateConnected);
      }
      break;

    case EPPeripheralConnectorStateConnected:
      if (!needsResourceWithExpiry() || !centralAvailable()) {
        setState(EPPeripheralConnectorStateDisconnected);
      } else if (_captivePeripheral && _captivePeripheral->state() == PeripheralState::Connected) {
        // The only place that reports the resource available, and only after the platform itself
        // says the link is up.
        setAvailability_withError(EPResourceAvailabilityResourceIsAvailable, nullptr);
      } else {
        epLibraryLog()->logDefault("EPPeripheralConnectorManager[%p]: peripheral %@ has become disconnected", this,
                                   _uuid.string());
        setAvailability_withError(EPResourceAvailabilityResourceIsBecomingAvailable, nullptr);
        // Link lost while still wanted: the next pass starts discovery again, so reconnecting is
        // automatic.
        setState(EPPeripheralConnectorStateDisconnected);
      }
      break;

    default:
      break;
  }
  // isConnected() reads this value, so it trails _state by a pass. When Connecting (2) sees the
  // link up, _state becomes 3 but _lastState is 2 and isConnected() is false; the next pass begins
  // in 3, reports availability, and stores 3.
  _lastState = began;
}

// The force flag serves one request. It is cleared even when no central is available to take the
// cancel, so it does not carry over to a later connection.
void EPPeripheralConnectorManager::cancelPeripheralConnection(const PeripheralRef& peripheral) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (centralAvailable() && _central->manager() && peripheral) {
    epLibraryLog()->logDefault("EPPeripheralConnectorManager[%p]: Cancelling connection to peripheral %@ force %@",
                               this, peripheral->identifier().string(), yesNo(_forceDisconnect));
    _central->manager()->cancelPeripheralConnection(peripheral, _forceDisconnect);
  }
  _forceDisconnect = false;
}

void EPPeripheralConnectorManager::setConnectPersistenceTimer() {
  VESK_CHECK_SEQUENCE(_sequence);
  // A forced disconnect skips the grace period: with no timer set and no handle left, the queued
  // pass finds no demand and heads for teardown.
  if (_forceDisconnect) {
    epLibraryLog()->logDefault(
        "EPPeripheralConnectorManager[%p]: No more demand for connection. _forceDisconnect set. Skipping setting timer.",
        this);
    clearConnectPersistenceTimer();
    queueUpdate();
    return;
  }
  epLibraryLog()->logDefault(
      "EPPeripheralConnectorManager[%p]: No more demand for connection. Starting connection persistence timer %1.0f "
      "seconds.",
      this, _connectPersistenceTimerDuration);
  clearConnectPersistenceTimer();
  // The timer block holds the manager weakly, so a pending timer does not prolong its life; a
  // timer that fires after the manager is gone does nothing.
  std::weak_ptr<EPResourceManager> weak = weak_from_this();
  _connectPersistenceTimer = EPNewOneShotTimer(_queue, _connectPersistenceTimerDuration, [weak] {
    auto self = std::static_pointer_cast<EPPeripheralConnectorManager>(weak.lock());
    if (!self) return;
    epLibraryLog()->logDefault("EPPeripheralConnectorManager[%p]: Connection persistence timer timed out!", self.get());
    // The timer is dealt with before update(), because needsResourceWithExpiry() treats a non-null
    // timer as demand and would otherwise keep the link.
    EPCancelTimer(self->_connectPersistenceTimer);
    self->update();
  });
}

void EPPeripheralConnectorManager::clearConnectPersistenceTimer() {
  VESK_CHECK_SEQUENCE(_sequence);
  if (!_connectPersistenceTimer) return;
  epLibraryLog()->logDefault("EPPeripheralConnectorManager[%p]: Clearing persistence timer!", this);
  EPCancelTimer(_connectPersistenceTimer);
}

// The argument is ignored: update() asks the central handle for its availability itself.
void EPPeripheralConnectorManager::resourceAvailabilityDidChange(const EPResourceRef&) { update(); }

void EPPeripheralConnectorManager::discovererDeviceDidAppear(const platform::UUID&) { update(); }

// The event serves only as a wake-up. update() reads the peripheral's own state, so a late or
// repeated event cannot push the machine into a wrong state by itself.
void EPPeripheralConnectorManager::centralManagerDidConnectPeripheral(const CentralManagerRef&,
                                                                      const PeripheralRef& peripheral) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (!isOurs(peripheral)) return;
  epLibraryLog()->logDefault("EPPeripheralConnectorManager[%p]: didConnectPeripheral %@", this, _uuid.string());
  update();
}

// The error is not used; a wanted link is sought again whatever ended it.
void EPPeripheralConnectorManager::centralManagerDidDisconnectPeripheral(const CentralManagerRef&,
                                                                         const PeripheralRef& peripheral,
                                                                         const platform::ErrorRef&) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (!isOurs(peripheral)) return;
  epLibraryLog()->logDefault("EPPeripheralConnectorManager[%p]: didDisconnectPeripheral %@", this, _uuid.string());
  update();
}

void EPPeripheralConnectorManager::centralManagerConnectionStateDidChange(const CentralManagerRef&,
                                                                          const PeripheralRef& peripheral) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (!isOurs(peripheral)) return;
  epLibraryLog()->logDefault("EPPeripheralConnectorManager[%p]: connectionStateDidChange %@", this, _uuid.string());
  update();
}

// ---------------------------------------------------------------------------------------
// EPPeripheralConnectorManagerFactory

const std::shared_ptr<EPPeripheralConnectorManagerFactory>&
EPPeripheralConnectorManagerFactory::sharedConnectorManagerFactory() {
  static const auto shared = std::make_shared<EPPeripheralConnectorManagerFactory>();
  return shared;
}

std::shared_ptr<EPPeripheralConnectorManager> EPPeripheralConnectorManagerFactory::connectorManagerWithUuid(
    const platform::UUID& uuid) {
  // Indexing adds an empty entry for a new identifier, whose lock() yields null just as an expired
  // one does, so both cases fall through to creation and the entry is overwritten.
  if (auto existing = _connectorManagers[uuid].lock()) {
    epLibraryLog()->logDefault(
        "EPPeripheralConnectorManagerFactory: Reusing existing EPPeripheralConnectorManager %p to manage BT peripheral %@",
        existing.get(), uuid.string());
    return existing;
  }
  auto made = EPPeripheralConnectorManager::initWithUuid(uuid);
  // Stored weakly, so the returned pointer is the only thing holding the new manager until a pass
  // with demand sets its self-reference.
  _connectorManagers[uuid] = made;
  epLibraryLog()->logDefault(
      "EPPeripheralConnectorManagerFactory: Created new EPPeripheralConnectorManager %p to manage BT peripheral %@",
      made.get(), uuid.string());
  return made;
}

// Looks up with find(), so asking about an unknown peer adds no entry, and removes an entry whose
// manager has died.
bool EPPeripheralConnectorManagerFactory::isConnected(const platform::UUID& uuid) {
  auto it = _connectorManagers.find(uuid);
  if (it == _connectorManagers.end()) return false;
  auto manager = it->second.lock();
  if (!manager) {
    _connectorManagers.erase(it);
    return false;
  }
  return manager->isConnected();
}
