/*
 * Drives a Bluetooth pairing as a state machine, with one class playing the phone's or the watch's
 * part according to an operand of the entry. Callbacks mostly end in update(), which looks at what
 * is present and creates what is missing next. The phone finds the watch, reads an encrypted
 * record, writes an answer and pairs with the key from that record. The watch advertises, stashes
 * its key and answers a pairing request with it. Errors and timeouts while pairing lead to the
 * unpairing state, which undoes a recorded pairing and then reports.
 */
#include "daemon/migration/EPSagaTransactionPairing.h"

#include <algorithm>

#include "daemon/bluetooth/EPFactory.h"
#include "daemon/bluetooth/EPKeymaster.h"
#include "daemon/bluetooth/EPPeripheralObserver.h"
#include "daemon/foundation/VKPreferences.h"
#include "daemon/foundation/VKQueue.h"
#include "daemon/migration/EPSagaServiceNames.h"
#include "daemon/migration/EPSagaServiceOOBStash.h"
#include "daemon/migration/EPServiceRegistry.h"
#include "daemon/records/VKPBBTMigrationChallengeWrite.h"
#include "daemon/records/VKPBBTMigrationOOBRead.h"
#include "platform/bluetooth/bluetooth.h"
#include "platform/deviceattributes/deviceattributes.h"

using platform::Value;

namespace {

platform::ErrorRef stepError(int64_t code, const std::string& description) {
  return platform::Error::withDescription(EPSagaTransactionPairing::kErrorDomain, code, description);
}

std::optional<Value> preference(const char* domain, const char* key) {
  return VKPreferences::initWithDomain(domain)->objectForKeyedSubscript(key);
}

// A missing value, or one that is not a bool, counts as false.
bool boolPreference(const char* domain, const char* key) {
  auto value = preference(domain, key);
  return value && value->asBool().value_or(false);
}

// A null handle counts as unavailable, so callers can test one that has not been created yet.
bool available(const EPResourceRef& handle) {
  return handle && handle->availability() == EPResourceAvailabilityResourceIsAvailable;
}

// Compares addresses, so an item matches itself and not an equal one.
template <typename T>
bool holds(const std::vector<std::shared_ptr<T>>& list, const T* item) {
  return std::any_of(list.begin(), list.end(), [item](const auto& p) { return p.get() == item; });
}

template <typename T>
void removeItem(std::vector<std::shared_ptr<T>>& list, const T* item) {
  list.erase(std::remove_if(list.begin(), list.end(), [item](const auto& p) { return p.get() == item; }), list.end());
}

// Parsed once, on first use. The constant must be a valid UUID string, as the result is
// dereferenced without a test.
const platform::UUID& migrationOOBCharacteristicUUID() {
  static const platform::UUID uuid = *platform::UUID::fromString(EPMigrationOOBCharacteristicUUIDString);
  return uuid;
}

const platform::UUID& migrationChallengeCharacteristicUUID() {
  static const platform::UUID uuid = *platform::UUID::fromString(EPMigrationChallengeCharacteristicUUIDString);
  return uuid;
}

}  // namespace

EPSagaTransactionPairing::~EPSagaTransactionPairing() {
  // The handles go by themselves; only the timers must not outlive the step.
  if (_globalTimer) _globalTimer->cancel();
  if (_pairingTimer) _pairingTimer->cancel();
}

// Needs the object to be owned by a shared_ptr, so it cannot be used in the constructor or the
// destructor.
std::shared_ptr<EPSagaTransactionPairing> EPSagaTransactionPairing::self() {
  return std::static_pointer_cast<EPSagaTransactionPairing>(shared_from_this());
}

// Falls back to the factory's queue before an entry has been taken, or when the entry has no
// queue.
platform::DispatchQueueRef EPSagaTransactionPairing::queue() const {
  auto queue = _routingSlipEntry ? _routingSlipEntry->queue() : nullptr;
  return queue ? queue : EPFactory::queue();
}

// A missing entry or operand means the watch's role.
bool EPSagaTransactionPairing::isCompanion() const {
  if (!_routingSlipEntry) return false;
  return _routingSlipEntry->objectForKeyedSubscript(kIAmACompanionDevice).boolValue().value_or(false);
}

// This operand is the record that a pairing succeeded: pairer_completedWithError() writes and
// persists it, alreadyPaired() tests it, and the end of the unpairing erases it.
std::optional<platform::UUID> EPSagaTransactionPairing::newlyPairedTandrelID() const {
  return _routingSlipEntry ? _routingSlipEntry->objectForKeyedSubscript(kNewlyPairedTandrelID).uuid() : std::nullopt;
}

void EPSagaTransactionPairing::dropHandle(EPResourceRef& handle) {
  if (handle) handle->invalidate();
  handle.reset();
}

// --- begin

void EPSagaTransactionPairing::takeEntry(const EPRoutingSlipEntryRef& entry,
                                         const std::shared_ptr<EPServiceRegistry>& registry) {
  // Used by both begin and rollback, so a rollback on a fresh object finds its services too. A
  // missing factory is replaced by the shared one; a missing stash stays null and is tested where
  // it is used.
  takeEntryQueue(entry, __func__);
  _serviceRegistry = registry;
  _factory = registry ? registry->service<EPFactory>(kFactoryServiceName) : nullptr;
  if (!_factory) _factory = EPFactory::sharedFactory();
  _oobKeyStash = registry ? registry->service<EPSagaServiceOOBStash>(EPSagaServiceNameOOBStash) : nullptr;
  _routingSlipEntry = entry;
}

std::shared_ptr<EPSetServiceDisconnection> EPSagaTransactionPairing::fetchDisconnector() {
  // Set even when the registry has no such service, so that later updates do not ask again.
  _disconnectorFetched = true;
  _disconnector = _serviceRegistry ? _serviceRegistry->service<EPSetServiceDisconnection>(
                                         EPSagaStepServiceName::kSetServiceDisconnection)
                                   : nullptr;
  return _disconnector;
}

void EPSagaTransactionPairing::beginTransactionWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>& registry) {
  takeEntry(entry, registry);
  // Has to follow takeEntry(), because a changed name is passed on to the factory fetched there.
  updateAdvertisingName();
  clientLog()->logDefault("EPSagaTransactionPairing: Setting transaction timeout of %1.0f seconds",
                          kTransactionTimeoutSeconds);
  // Started before the state changes, because setState() runs the first update at once and that
  // work should already be bounded.
  _globalTimer = makeTimer(kTransactionTimeoutSeconds, true);
  setState(kStatePairing);
}

void EPSagaTransactionPairing::beginRollbackWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>& registry) {
  takeEntry(entry, registry);
  // setState() ignores a change to the current state, so a rollback requested while already
  // unpairing has to call update() itself.
  if (_state == kStateUnpairing) {
    update();
  } else {
    setState(kStateUnpairing);
  }
}

// --- state

void EPSagaTransactionPairing::setState(uint32_t state) {
  if (state == _state) return;
  clientLog()->logDefault("Changing EPSagaTransactionPairing state from %d -> %d", static_cast<int>(_state),
                          static_cast<int>(state));
  _state = state;
  if (state != kStatePairing) {
    cancelTimers();
    // Success keeps the pairers and their devices, and below also the advertiser, the readers and
    // the connector. Unpairing and finishing let go of them.
    if (state != kStatePaired) {
      _pairers.clear();
      _pairingDevices.clear();
      _answeredPairers.clear();
    }
    _unpairer.reset();
    _discoverer.reset();
    dropHandle(_sharedKey);
    if (state == kStateUnpairing || state == kStateFinished) {
      dropHandle(_advertiser);
      for (auto& reader : _readers) {
        if (reader->reader) reader->reader->invalidate();
        if (reader->writer) reader->writer->invalidate();
      }
      _readers.clear();
      // Not invalidated: after success it is the device's own pairing connector.
      _connector.reset();
      _connectorManager.reset();
    }
  }
  update();
  // update() may change the state itself, so these calls nest. Entering unpairing with no recorded
  // device moves on to finished inside update(), and that inner call reports. The outer call tests
  // its own argument and not _state, so it does not report a second time.
  if (state == kStateFinished || state == kStatePaired) reportCompletion();
}

// In the other states this does nothing, so a callback that comes after the report starts no new
// work.
void EPSagaTransactionPairing::update() {
  if (_state == kStatePairing) {
    updateInPairing();
  } else if (_state == kStateUnpairing) {
    updateInUnpairing();
  }
}

void EPSagaTransactionPairing::updateInPairing() {
  // Updates run many times in one attempt; the two fetched flags keep the disconnection and the
  // clearing of the pairing flags from being repeated.
  if (!_disconnectorFetched) {
    if (auto disconnector = fetchDisconnector()) disconnector->setServiceDisconnectionWithBool(true);
  }
  if (!_notifierFetched) {
    _notifierFetched = true;
    auto notifier = _serviceRegistry ? _serviceRegistry->service<EPRegisterMXRAccountPlusDeviceNotificationRequest>(
                                           EPSagaStepServiceName::kMXRAccountPlusDeviceNotifier)
                                     : nullptr;
    if (notifier) notifier->clearPairingFlags();
  }
  // An entry that already names a paired device starts no new search or advertising. On the phone,
  // connectUp() opens the connector.
  if (auto paired = newlyPairedTandrelID()) {
    connectUp(*paired);
    return;
  }
  // The key is a handle that may not be available yet. Both roles wait for it, and
  // resourceAvailabilityDidChange() brings control back here when that changes.
  if (!_sharedKey) {
    auto keymaster = _serviceRegistry ? _serviceRegistry->service<EPKeymaster>(kKeymasterServiceName) : nullptr;
    if (keymaster) _sharedKey = keymaster->newKeyWithDelegate(self());
  }
  if (isCompanion()) {
    updateCompanionRole();
  } else {
    updateWatchRole();
  }
}

void EPSagaTransactionPairing::updateCompanionRole() {
  // One search at a time: it starts when the shared key is available and no discoverer, reader or
  // pairer exists. After a match the discoverer is gone, and the reader entry then holds off
  // another search.
  if (!available(_sharedKey) || !_factory || _discoverer || !_readers.empty() || !_pairers.empty()) return;
  auto watch = _routingSlipEntry->objectForKeyedSubscript(kDiscoverableTandrelID).uuid();
  // Without a watch identifier in the entry the filter is emptied, and the match is left to the
  // advertised name in discoverer_deviceDidBecomeDisplayable().
  _factory->setDiscovererDeviceUUIDs(watch ? std::optional<std::vector<platform::UUID>>(std::vector{*watch})
                                           : std::nullopt);
  _factory->setDiscovererShouldScanForProximity(false);
  _discoverer = _factory->newDiscovererWithDelegate(self());
  if (!_discoverer) return;
  // Replayed later, so that they arrive after this update has returned.
  std::weak_ptr<EPSagaTransactionPairing> weak = self();
  for (const auto& device : _discoverer->displayableDevices()) {
    queue()->async([weak, discoverer = _discoverer, device] {
      if (auto step = weak.lock()) step->discoverer_deviceDidBecomeDisplayable(discoverer, device);
    });
  }
}

void EPSagaTransactionPairing::updateWatchRole() {
  // Started by the watch's first update, before the keys are ready, so the wait for them counts
  // against this timeout as well.
  if (!_pairingTimer) _pairingTimer = makeTimer(kPairingTimeoutSeconds, false);
  if (!available(_sharedKey) || !_factory) return;
  // Passed on again at later updates, so that forgetting a refused phone can open the watch to the
  // next one.
  _factory->setAdvertiserNotAvailableToPair(startedPairing());
  _factory->setDontAdvertiseWithServiceUUID(true);
  if (!_advertiser) {
    _factory->setAdvertisingName(_advertisingName);
    _factory->setFastAdvertising(false);
    _advertiser = _factory->newAdvertiserWithDelegate(self());
  }
  if (!_oobKeyGenerator) _oobKeyGenerator = _factory->newKeyGeneratorWithDelegate(self());
  // The generator may need time too; generatorUpdatedKey() and the availability callback return
  // here until there is a key.
  if (!available(_oobKeyGenerator) || !_oobKeyGenerator->key() || !_oobKeyStash) return;
  const platform::Data& key = *_oobKeyGenerator->key();
  auto stashed = _oobKeyStash->oobKey();
  // The first key seen becomes the reference. If the generator gives A, A is stashed and further
  // updates with A pass; if it later gives B, the comparison fails and the attempt is rolled back.
  if (!stashed) {
    _oobKeyStash->setOobKey(key);
    stashed = key;
  } else if (*stashed != key) {
    // The phone holds a key the watch no longer pairs with; telling it to pair would only
    // end in a failed pairing.
    _routingSlipEntry->addError(stepError(kErrorOOBKeyChanged, "OOB key changed"));
    _routingSlipEntry->persist();
    setState(kStateUnpairing);
    return;
  }
  if (_calledReadyToPair) return;
  // Set before the call, so the delegate is not told again by later updates, even if its answer
  // leads straight back into update().
  _calledReadyToPair = true;
  auto readyToPair = _serviceRegistry ? _serviceRegistry->service<EPSagaTransactionPairingIsReadyToPair>(
                                            EPSagaStepServiceName::kPairingIsReadyToPair)
                                      : nullptr;
  if (!readyToPair) return;
  clientLog()->logDefault("Ready to pair, calling service delegate");
  readyToPair->pairingTransactionIsReadyToPair(shared_from_this());
}

void EPSagaTransactionPairing::endAttempt() {
  // Updates in the unpairing state come through here again; the flag lets the work below run once
  // per object.
  if (_reconnectionRequested) return;
  _reconnectionRequested = true;
  // The key of a failed or undone attempt must not outlive it: a retry within the stash's
  // lifetime would find it, take a fresh key for stale and fail.
  if (_oobKeyStash) _oobKeyStash->clearOOBKey();
  // A rollback on a fresh object has not fetched this service yet, but must still lift a
  // disconnection made by an earlier forward run.
  if (!_disconnectorFetched) fetchDisconnector();
  if (_disconnector) _disconnector->setServiceDisconnectionWithBool(false);
}

void EPSagaTransactionPairing::updateInUnpairing() {
  // Also when this object asked for the disconnection itself: the messaging services must
  // not stay down after a failed or undone pairing.
  endAttempt();
  auto paired = newlyPairedTandrelID();
  // Nothing was paired, so there is nothing to undo and the step finishes at once.
  if (!paired) {
    setState(kStateFinished);
    return;
  }
  // Kept in a member so that later updates do not start a second one. The step goes on in
  // unpairer_didFinishUnpairingDevices().
  if (!_unpairer) _unpairer = EPMassUnpairer::initWithDelegate_UUIDs(self(), std::set<platform::UUID>{*paired});
}

void EPSagaTransactionPairing::updateAdvertisingName() {
  std::optional<std::string> name;
  // A name is used when the first setting does not forbid it and the second asks for it; if the
  // stored name is missing or not text, the default stands in. Otherwise the name stays empty, and
  // the phone then matches the watch by identifier alone.
  if (!boolPreference(kPreferencesDomain, kShouldNotDiscoverWithName) &&
      boolPreference(kPreferencesDomain, kAdvertiseMigrationWithNameEnabled)) {
    auto value = preference(kMXRPreferencesDomain, kAdvertiseMigrationName);
    const std::string* text = value ? value->asString() : nullptr;
    name = text ? *text : std::string(kDefaultAdvertisingName);
  }
  setAdvertisingName(name);
}

void EPSagaTransactionPairing::setAdvertisingName(const std::optional<std::string>& name) {
  // An unchanged name is not sent again, and that includes an empty one at the start;
  // updateWatchRole() sets the name itself before it creates the advertiser.
  if (name == _advertisingName) return;
  _advertisingName = name;
  if (_factory) _factory->setAdvertisingName(name);
}

void EPSagaTransactionPairing::connectUp(const platform::UUID& uuid) {
  // Does nothing on the watch or when a connector exists. If no connector could be made, the
  // member stays null and a later call tries again.
  if (!isCompanion() || _connector) return;
  if (!_connectorManager) {
    const auto& managers = EPPeripheralConnectorManagerFactory::sharedConnectorManagerFactory();
    _connectorManager = managers->connectorManagerWithUuid(uuid);
  }
  if (_connectorManager) _connector = _connectorManager->newConnectorWithDelegate(self());
}

// --- tests

bool EPSagaTransactionPairing::alreadyPaired() const { return newlyPairedTandrelID().has_value(); }

// On the phone the pairer sits in its reader entry until it completes, so the entries are
// searched. On the watch it is in _pairers from the moment a request is accepted.
bool EPSagaTransactionPairing::startedPairing() const {
  if (alreadyPaired()) return true;
  if (isCompanion()) {
    return std::any_of(_readers.begin(), _readers.end(), [](const auto& entry) { return entry->pairer != nullptr; });
  }
  return !_pairers.empty();
}

// True while a reader exists that has no data yet; timedOut() uses this to choose its error.
bool EPSagaTransactionPairing::isReadingCharacteristic() const {
  return std::any_of(_readers.begin(), _readers.end(),
                     [](const auto& entry) { return entry->reader && !entry->reader->readData(); });
}

EPSagaTransactionPairingReaderEntryRef EPSagaTransactionPairing::findPairingReaderEntryWithReader_andRemove(
    const EPCharacteristicReader* reader, bool remove) {
  // A null argument matches nothing. Without that test it would match an entry whose reader has
  // already been dropped.
  auto it = std::find_if(_readers.begin(), _readers.end(),
                         [reader](const auto& entry) { return reader && entry->reader.get() == reader; });
  if (it == _readers.end()) return nullptr;
  auto found = *it;
  if (remove) _readers.erase(it);
  return found;
}

EPSagaTransactionPairingReaderEntryRef EPSagaTransactionPairing::findPairingReaderEntryWithPairer_andRemove(
    const EPPairer* pairer, bool remove) {
  // Entries have no pairer until the challenge write succeeds, so a null argument is ruled out
  // here too.
  auto it = std::find_if(_readers.begin(), _readers.end(),
                         [pairer](const auto& entry) { return pairer && entry->pairer.get() == pairer; });
  if (it == _readers.end()) return nullptr;
  auto found = *it;
  if (remove) _readers.erase(it);
  return found;
}

// --- failure and time

void EPSagaTransactionPairing::failWithError(const platform::ErrorRef& error) {
  // Once the step has reported, nothing may add to its entry any more.
  if (_state != kStatePairing && _state != kStateUnpairing) return;
  clientLog()->logError("EPSagaTransactionPairing: failWithError: %@",
                        error ? error->safeDescription() : std::string("(null)"));
  if (_factory) _factory->setAdvertiserNotAvailableToPair(true);
  // Recorded and persisted before the state changes, because setState() may report completion
  // before it returns.
  _routingSlipEntry->addError(error);
  _routingSlipEntry->persist();
  // Out of the lists first, so that their failed completions are not taken as a second failure.
  auto pairers = std::move(_pairers);
  _pairers.clear();
  _pairingDevices.clear();
  _answeredPairers.clear();
  for (const auto& pairer : pairers) pairer->invalidateWithError(error);
  // A failure while pairing starts the undo; one during the undo ends the step instead of starting
  // it over.
  if (_state == kStatePairing) {
    setState(kStateUnpairing);
  } else {
    setState(kStateFinished);
  }
}

platform::DispatchTimerRef EPSagaTransactionPairing::makeTimer(double seconds, bool transactionTimer) {
  auto& serial = transactionTimer ? _globalTimerSerial : _pairingTimerSerial;
  // Numbers tell a timer from its replacement. Say the global timer holds 1 and the first read
  // replaces it with 2: a late firing of 1 finds 2 as current and does nothing. The caller must
  // store the returned timer in the matching member, as only the number is set here.
  serial = ++_timerSerials;
  auto& held = transactionTimer ? _globalTimer : _pairingTimer;
  if (held) held->cancel();
  auto timer = platform::DispatchTimer::create(queue());
  std::weak_ptr<EPSagaTransactionPairing> weak = self();
  // The capture copies the number; the local name is a reference to the member, which changes with
  // the next timer.
  timer->setEventHandler([weak, transactionTimer, serial = serial] {
    if (auto step = weak.lock()) step->timerFired(transactionTimer, serial);
  });
  // Converts seconds to nanoseconds: 1.5 s becomes 1,500,000,000.
  timer->schedule(static_cast<int64_t>(seconds * 1e9));
  timer->resume();
  return timer;
}

void EPSagaTransactionPairing::timerFired(bool transactionTimer, uint64_t serial) {
  auto& held = transactionTimer ? _globalTimer : _pairingTimer;
  const uint64_t current = transactionTimer ? _globalTimerSerial : _pairingTimerSerial;
  // A firing already on its way when the timer was replaced or cleared does nothing.
  if (!held || current != serial) return;
  held->cancel();
  held.reset();
  timedOut();
}

// Clears the handles as well as cancelling, so a firing already queued stops at the test in
// timerFired().
void EPSagaTransactionPairing::cancelTimers() {
  for (auto* timer : {&_globalTimer, &_pairingTimer}) {
    if (*timer) (*timer)->cancel();
    timer->reset();
  }
  _globalTimerSerial = 0;
  _pairingTimerSerial = 0;
}

void EPSagaTransactionPairing::timedOut() {
  // After success the step has reported; a late timer must not undo the pairing.
  if (_state != kStatePairing && _state != kStateUnpairing) return;
  clientLog()->logError("Migration Bluetooth pairing timed out- logging error and rolling back");
  // A phone whose reader still waits for data gets the characteristics error; once the data has
  // been read, the same timer gives the plain timeout.
  if (_state == kStatePairing && isReadingCharacteristic()) {
    failWithError(stepError(kErrorTimeoutDiscoveringCharacteristics, "Timeout discovering characteristics"));
  } else {
    failWithError(stepError(_state == kStatePairing ? kErrorTimeout : kErrorTimeoutOutsidePairing, "Timeout"));
  }
}

// --- Bluetooth layer callbacks

void EPSagaTransactionPairing::resourceAvailabilityDidChange(const EPResourceRef&) {
  // Which resource changed does not matter, since update() tests the handles itself.
  VESK_CHECK_SEQUENCE(_sequence);
  update();
}

void EPSagaTransactionPairing::generatorUpdatedKey(const std::shared_ptr<EPOOBKeyGenerator>&) {
  VESK_CHECK_SEQUENCE(_sequence);
  update();
}

void EPSagaTransactionPairing::advertiser_deviceDidAppear(const std::shared_ptr<EPAdvertiser>&, const EPDeviceRef&) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (_state == kStatePairing) update();
}

void EPSagaTransactionPairing::advertiser_receivedPairingRequestForDevice(const std::shared_ptr<EPAdvertiser>&,
                                                                          const EPDeviceRef& device) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (boolPreference(kPreferencesDomain, kShouldIgnoreBTPairingRequest)) {
    clientLog()->logDefault(
        "EPSagaTransactionPairing: ************* Debug/Test Mode! Ignoring Bluetooth Pairing Requests!");
    return;
  }
  // The watch takes one phone at a time. While a pairer is held, or once the pairing timer is
  // gone, further requests are dropped.
  if (!device || _state != kStatePairing || startedPairing() || !_pairingTimer || isCompanion()) return;
  auto pairer = device->newPairerWithDelegate(self());
  if (!pairer) return;
  // Held so that the pairer lives on after this call, until it is refused or the step lets go of
  // it.
  _pairers.push_back(pairer);
  _pairingDevices.push_back(device);
}

void EPSagaTransactionPairing::discoverer_deviceDidBecomeDisplayable(const std::shared_ptr<EPDiscoverer>&,
                                                                     const EPDeviceRef& device) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (_state != kStatePairing || !device || alreadyPaired() || !_globalTimer) return;
  auto watch = _routingSlipEntry->objectForKeyedSubscript(kDiscoverableTandrelID).uuid();
  // Either match is enough. An unset advertising name is ruled out first, so that a device without
  // a name cannot match on that ground.
  const bool matches = (watch && device->uuid() == *watch) || (_advertisingName && device->name() == _advertisingName);
  if (!matches) return;
  connectUp(device->uuid());
  auto observer = device->newObserverWithDelegate(nullptr);
  if (!observer) return;
  auto entry = std::make_shared<EPSagaTransactionPairingReaderEntry>();
  entry->device = device;
  entry->reader = EPCharacteristicReader::initWithDelegate_timeout_peripheral_serviceUUID_characteristicUUID(
      self(), kReadTimeoutSeconds, observer, EPPairingServiceUUID(), migrationOOBCharacteristicUUID());
  _readers.push_back(entry);
  // A match ends the search; the entry just added keeps updateCompanionRole() from starting
  // another.
  _discoverer.reset();
}

void EPSagaTransactionPairing::characteristicReader_didRead(const std::shared_ptr<EPCharacteristicReader>& reader,
                                                            const std::optional<platform::Data>& data) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (_state != kStatePairing) return;
  // A reader this step no longer holds says nothing about this attempt.
  auto entry = findPairingReaderEntryWithReader_andRemove(reader.get(), false);
  if (!entry) {
    clientLog()->logError("Could not locate pairing reader entry for read response");
    return;
  }
  if (!data) {
    clientLog()->logError("Reader read no data");
    failWithError(stepError(kErrorReaderReadNoData, "Reader read no data"));
    return;
  }
  // A missing shared key, a failed decryption and a record that cannot be parsed all end in the
  // same error.
  auto plaintext = _sharedKey ? _sharedKey->decryptPayload(*data) : std::nullopt;
  auto record = plaintext ? VKPBBTMigrationOOBRead::initWithData(*plaintext) : nullptr;
  if (!record) {
    clientLog()->logError("Could not decrypt OOB key in read response");
    failWithError(stepError(kErrorCouldNotDecrypt, "Could not decrypt payload"));
    return;
  }
  // The first entry to give a readable record wins. Others, such as those from replayed devices,
  // are dropped, and their later callbacks find no entry.
  _readers = {entry};
  // The first readable record restarts the transaction timer at its full length. The flag makes
  // this happen once, so further reads cannot extend the attempt.
  if (!_watchReadFirstTime) {
    _watchReadFirstTime = true;
    updateAdvertisingName();
    clientLog()->logDefault(
        "EPSagaTransactionPairing: First read received from watch, resetting transaction timeout of %1.0f seconds",
        kTransactionTimeoutSeconds);
    _globalTimer = makeTimer(kTransactionTimeoutSeconds, true);
  }
  if (record->errorCode() != 0) {
    // The step's error code separates a fatal report from an ordinary one, while the watch's own
    // number travels in the user info.
    const bool fatal = record->errorIsFatal();
    Value::Dictionary userInfo{
        {Value(platform::ErrorKey::kLocalizedDescription),
         Value(std::string(fatal ? "Watch returned FATAL error code" : "Watch returned error code"))},
        {Value("watchErrorCode"), Value(static_cast<int64_t>(record->errorCode()))}};
    failWithError(platform::Error::make(kErrorDomain, fatal ? kErrorWatchFatalError : kErrorWatchError, userInfo));
    return;
  }
  auto observer = entry->device ? entry->device->newObserverWithDelegate(nullptr) : nullptr;
  if (entry->reader) entry->reader->invalidate();
  // With the reader gone, isReadingCharacteristic() no longer counts this entry, so a later
  // timeout is reported as a pairing timeout.
  entry->reader.reset();
  if (!observer) return;
  entry->writer = EPCharacteristicWriter::initWithPeripheral_serviceUUID_characteristicUUID(
      observer, EPPairingServiceUUID(), migrationChallengeCharacteristicUUID());
  VKPBBTMigrationChallengeWrite answer;
  // The challenge goes back unchanged, encrypted as part of the whole answer.
  if (record->hasChallenge()) answer.setChallenge(record->challenge());
  auto attributes = _serviceRegistry ? _serviceRegistry->facilities().deviceAttributes : nullptr;
  auto name = attributes ? attributes->copyAnswer(platform::deviceattributes::key::kUserAssignedDeviceName)
                         : std::nullopt;
  // The name is encrypted by itself and then once more within the answer. If there is no name or
  // its encryption fails, the answer goes out without it.
  if (const std::string* text = name ? name->asString() : nullptr) {
    if (auto encryptedName = _sharedKey->encryptPayload(platform::Data(text->begin(), text->end()))) {
      answer.setEncryptedPhoneName(*encryptedName);
    }
  }
  const platform::Data bytes = answer.data();
  // An answer that archives to no bytes is handled like a failed encryption.
  auto envelope = bytes.empty() ? std::nullopt : _sharedKey->encryptPayload(bytes);
  if (!envelope) {
    // The transaction timer decides.
    clientLog()->logError("Could not archive challenge response for write");
    return;
  }
  // Copied out because the record does not outlive this call. The key reaches the entry after the
  // write has succeeded.
  std::optional<platform::Data> oobKey;
  if (record->hasOobKey()) oobKey = record->oobKey();
  std::weak_ptr<EPSagaTransactionPairing> weak = self();
  entry->writer->writeData_timeout_begin_completion(
      *envelope, kWriteTimeoutSeconds, [] {}, [weak, entry, oobKey](const platform::ErrorRef& error) {
        if (auto step = weak.lock()) step->challengeWriteCompleted(entry, oobKey, error);
      });
}

void EPSagaTransactionPairing::challengeWriteCompleted(const EPSagaTransactionPairingReaderEntryRef& entry,
                                                       const std::optional<platform::Data>& oobKey,
                                                       const platform::ErrorRef& error) {
  // The entry must still be listed, as a failure or another entry's read may have dropped it
  // during the write.
  if (_state != kStatePairing || std::find(_readers.begin(), _readers.end(), entry) == _readers.end()) return;
  if (error) {
    clientLog()->logError("Characteristic write of challenge failed with error %@", error->safeDescription());
    failWithError(error);
    return;
  }
  // Stored before the pairer is created, because pairer_requestWithType_passkey() takes the
  // phone's key from the entry.
  entry->oobKey = oobKey;
  if (entry->device) entry->device->setEnableOOBPairing(true);
  _pairingTimer = makeTimer(kPairingTimeoutSeconds, false);
  update();
  // The state is tested again after update(), which is able to leave pairing. Setting the pairer
  // is what makes startedPairing() true on the phone.
  if (_state == kStatePairing && entry->device) entry->pairer = entry->device->newPairerWithDelegate(self());
}

void EPSagaTransactionPairing::characteristicReader_didFailWithError(
    const std::shared_ptr<EPCharacteristicReader>& reader, const platform::ErrorRef& error) {
  VESK_CHECK_SEQUENCE(_sequence);
  // An error from a reader that is no longer listed is ignored.
  if (_state != kStatePairing || !findPairingReaderEntryWithReader_andRemove(reader.get(), false)) return;
  failWithError(error);
}

// Gives the watch's slot back: once _pairers is empty, startedPairing() is false and another
// request can be accepted. While pairing goes on, update() must follow so that the advertiser is
// told.
void EPSagaTransactionPairing::forgetPairer(const std::shared_ptr<EPPairer>& pairer) {
  removeItem(_pairers, pairer.get());
  removeItem(_answeredPairers, pairer.get());
  if (pairer && pairer->device()) removeItem(_pairingDevices, pairer->device().get());
}

void EPSagaTransactionPairing::pairer_requestWithType_passkey(const std::shared_ptr<EPPairer>& pairer, int32_t type,
                                                              std::optional<uint32_t>) {
  VESK_CHECK_SEQUENCE(_sequence);
  namespace PairingType = platform::bluetooth::PairingType;
  if (_state != kStatePairing || !pairer) return;
  const bool companion = isCompanion();
  if (type != PairingType::PasskeyOutOfBand) {
    // Only the out-of-band pairing proves the phone read the key. On the watch a refused peer
    // gives the slot back, so a stray phone cannot hold off the new one.
    if (!companion) forgetPairer(pairer);
    // On the phone the pairer stays in its entry, so a failed completion from it ends the attempt.
    // On the watch it has been forgotten by now, and its completion changes nothing.
    pairer->invalidateWithError(stepError(kErrorWrongPairingType, "Wrong Bluetooth pairing type received"));
    if (!companion) update();
    return;
  }
  if (!_pairingTimer || alreadyPaired()) return;
  std::optional<platform::Data> key;
  if (companion) {
    auto entry = findPairingReaderEntryWithPairer_andRemove(pairer.get(), false);
    if (!entry) return;
    key = entry->oobKey;
  } else {
    // The stashed key is given to a pairer this step has accepted and still holds, not to a
    // stranger.
    if (!holds(_pairers, pairer.get())) return;
    key = _oobKeyStash ? _oobKeyStash->oobKey() : std::nullopt;
    if (!key) {
      clientLog()->logError("EPPairerDelegate pairer:requestWithType:passkey: OOBKey is missing");
      return;
    }
    // Marked before the response goes out, because pairer_completedWithError() lets an answered
    // pairer decide the step. The test avoids a second mark if the request is repeated.
    if (!holds(_answeredPairers, pairer.get())) _answeredPairers.push_back(pairer);
  }
  if (!key) return;
  pairer->respondWithType_accept_data(PairingType::PasskeyOutOfBand, true,
                                      {{Value(platform::bluetooth::PairingDataKey::kOOBData), Value(*key)}});
}

void EPSagaTransactionPairing::pairer_completedWithError(const std::shared_ptr<EPPairer>& pairer,
                                                         const platform::ErrorRef& error) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (_state != kStatePairing || !pairer) return;
  if (isCompanion()) {
    // Taking the entry out also means that a repeated completion of the same pairer finds nothing
    // and returns.
    if (!findPairingReaderEntryWithPairer_andRemove(pairer.get(), true)) return;
    if (error) {
      _routingSlipEntry->addError(error);
      _routingSlipEntry->persist();
      setState(kStateUnpairing);
      return;
    }
    // The reader entry that held the pairer is gone, so these lists keep it and its device through
    // the paired state.
    _pairers.push_back(pairer);
    if (pairer->device()) _pairingDevices.push_back(pairer->device());
  } else {
    if (!holds(_answeredPairers, pairer.get())) {
      // Not the phone that was given the key: it neither completes nor fails the step.
      if (holds(_pairers, pairer.get())) {
        clientLog()->logDefault(
            "EPSagaTransactionPairing: ignoring the end of a pairing not answered with the OOB key");
        forgetPairer(pairer);
        update();
      }
      return;
    }
    if (error) {
      forgetPairer(pairer);
      _routingSlipEntry->addError(error);
      _routingSlipEntry->persist();
      setState(kStateUnpairing);
      return;
    }
  }
  auto device = pairer->device();
  if (!device) return;
  // Written and persisted before setState(), which reports completion. A later rollback, even on a
  // fresh object, reads this operand to know what to unpair.
  _routingSlipEntry->operands()[kNewlyPairedTandrelID] = EPSagaOperandUUID::initWithUUID(device->uuid());
  _routingSlipEntry->persist();
  // Replaces a connector that connectUp() may have opened, and is set on the watch as well.
  _connector = device->pairingConnector();
  setState(kStatePaired);
}

EPResourceRef EPSagaTransactionPairing::pairer_newEndpointWithDelegate(
    const std::shared_ptr<EPPairer>&, const std::shared_ptr<EPResourceOwnerDelegate>& owner) {
  VESK_CHECK_SEQUENCE(_sequence);
  // The endpoint a pairer asks for comes from a null resource manager, made at the first request
  // and reused afterwards.
  if (!_fakePipeManager) _fakePipeManager = std::make_shared<EPNullResourceManager>(queue());
  return _fakePipeManager->newResourceWithDelegate(owner);
}

void EPSagaTransactionPairing::unpairer_didFinishUnpairingDevices(const std::shared_ptr<EPMassUnpairer>& unpairer,
                                                                  const std::set<platform::UUID>& devices) {
  VESK_CHECK_SEQUENCE(_sequence);
  // A report from an unpairer that is no longer the current one is ignored.
  if (_state != kStateUnpairing || unpairer != _unpairer) return;
  auto paired = newlyPairedTandrelID();
  // The identifier is erased when the device is among those unpaired. Otherwise it stays, along
  // with an error, so that another rollback can try again; the step finishes in both cases.
  if (!paired || devices.count(*paired)) {
    _routingSlipEntry->operands().erase(kNewlyPairedTandrelID);
  } else {
    _routingSlipEntry->addError(stepError(
        kErrorCouldNotUnpair, platform::format("Bluetooth was not able to unpair device %@ during rollback",
                                               paired->string())));
  }
  _routingSlipEntry->persist();
  setState(kStateFinished);
}
