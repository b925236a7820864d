/*
 * Reads one characteristic from one peer and hands its delegate at most one result: data, no data,
 * or an error. update() picks the state from what is available now (the central handle, the
 * connection, the discovery progress), setState() runs that state's action, and the platform's
 * answers lead back to update(). A timer limits each attempt, and early failures are absorbed by
 * starting again. Giving up the weak delegate reference marks the reader as finished, and the next
 * update() then releases its resources. All of this state is used on the factory queue without
 * locks.
 */
#include "daemon/bluetooth/EPCharacteristicReader.h"

#include "daemon/bluetooth/EPDispatchTimer.h"
#include "daemon/bluetooth/EPFactory.h"
#include "daemon/foundation/VKQueue.h"

using platform::bluetooth::CharacteristicRef;
using platform::bluetooth::PeripheralRef;
using platform::bluetooth::ServiceRef;

// Readers must be made here and not through the constructor alone, because the central handle and
// the observer need a shared_ptr to the reader as their delegate. Without a factory or agent
// manager _central stays null, and update() then keeps the reader idle.
std::shared_ptr<EPCharacteristicReader> EPCharacteristicReader::initWithDelegate_timeout_peripheral_serviceUUID_characteristicUUID(
    const std::shared_ptr<EPCharacteristicReaderDelegate>& delegate, double timeout,
    const std::shared_ptr<EPPeripheralObserver>& peripheral, const platform::UUID& serviceUUID,
    const platform::UUID& characteristicUUID) {
  auto reader = std::make_shared<EPCharacteristicReader>(delegate, timeout, peripheral, serviceUUID, characteristicUUID);
  auto factory = EPFactory::sharedFactory();
  if (factory && factory->agentManager()) reader->_central = factory->agentManager()->newCentralManagerWithDelegate(reader);
  if (reader->_peripheral) reader->_peripheral->setDelegate(reader);
  epLibraryLog()->logDefault("EPCharacteristicReader[%p]: init to read characteristic %@", reader.get(),
                             characteristicUUID.string());
  // The first step is queued so that the caller can store the returned reader before anything
  // happens. The block's strong reference keeps the reader alive until then.
  EPFactory::queue()->async([reader] { reader->update(); });
  return reader;
}

std::shared_ptr<EPCharacteristicReader> EPCharacteristicReader::initWithDelegate_peripheral_serviceUUID_characteristicUUID(
    const std::shared_ptr<EPCharacteristicReaderDelegate>& delegate,
    const std::shared_ptr<EPPeripheralObserver>& peripheral, const platform::UUID& serviceUUID,
    const platform::UUID& characteristicUUID) {
  return initWithDelegate_timeout_peripheral_serviceUUID_characteristicUUID(delegate, kDefaultTimeout, peripheral,
                                                                             serviceUUID, characteristicUUID);
}

EPCharacteristicReader::EPCharacteristicReader(const std::shared_ptr<EPCharacteristicReaderDelegate>& delegate,
                                               double timeout, std::shared_ptr<EPPeripheralObserver> peripheral,
                                               platform::UUID serviceUUID, platform::UUID characteristicUUID)
    : _timeout(timeout),
      _delegate(delegate),
      _peripheral(std::move(peripheral)),
      _discovery(serviceUUID, characteristicUUID),
      _sequence("EPCharacteristicReader", EPFactory::queue()) {}

// The timer block holds only a weak pointer, so a pending timer does not stop the reader from
// being destroyed.
EPCharacteristicReader::~EPCharacteristicReader() {
  if (_timer) _timer->cancel();
}

std::string EPCharacteristicReader::stringForEPCharacteristicReaderState(EPCharacteristicReaderState state) {
  return EPGattStepName(state, "EPCharacteristicReaderState", "Reading");
}

PeripheralRef EPCharacteristicReader::platformPeripheral() const {
  return _peripheral ? _peripheral->peripheral() : nullptr;
}

bool EPCharacteristicReader::fromOurPeer(const PeripheralRef& peripheral) const {
  return _peripheral && _peripheral->isPeripheral(peripheral);
}

// A missing observer counts as unavailable; the state actions use this as their guard before
// sending a request.
bool EPCharacteristicReader::observerAvailable() const {
  return _peripheral && _peripheral->availability() == EPResourceAvailabilityResourceIsAvailable;
}

// Only sets the flag; the teardown itself is done by update(), the same path that is taken when
// the delegate has gone.
void EPCharacteristicReader::invalidate() {
  VESK_CHECK_SEQUENCE(_sequence);
  epLibraryLog()->logDefault("EPCharacteristicReader[%p]: invalidate call", this);
  _invalidated = true;
  update();
}

void EPCharacteristicReader::update() {
  // The calls below can drop the last outside reference to this reader, so it holds itself until
  // the method returns.
  auto keep = shared_from_this();
  if (!_invalidated && !_delegate.expired()) {
    if (!_central || _central->availability() != EPResourceAvailabilityResourceIsAvailable) {
      // setState() runs the state's action even when the state is unchanged, so the comparison
      // here is what prevents a repeated reset.
      if (_state != EPCharacteristicReaderStateIdle) setState(EPCharacteristicReaderStateIdle);
      return;
    }
    if (_connector && _connector->availability() == EPResourceAvailabilityResourceIsAvailable) {
      // When discovery gives back the current state nothing is run, so repeated updates do not
      // repeat a request.
      if (auto next = _discovery.stepOnceConnected(_state); next != _state) setState(next);
      return;
    }
    // A lost connection in any later state also ends here; entering Connecting throws away the
    // discovery progress.
    if (_state != EPCharacteristicReaderStateConnecting) setState(EPCharacteristicReaderStateConnecting);
    return;
  }
  // The error stays null when the delegate has gone, which makes the finish below final and
  // silent: the timer is cancelled and nobody is called.
  platform::ErrorRef error;
  if (!_delegate.expired()) {
    error = platform::Error::withDescription(EPCharacteristicReaderErrorDomain, EPCharacteristicReaderErrorInvalidated,
                                             "Reader invalidated");
  }
  _readFinishedWithError_withData(error, std::nullopt);
  // Going idle first drops the connector and the timer, before the remaining handles are
  // invalidated.
  setState(EPCharacteristicReaderStateIdle);
  EPInvalidateAndRelease(_central, _peripheral, _connector);
}

// Only the log depends on a real change. The action runs every time, which the retry relies on
// when the reader is already in Connecting.
void EPCharacteristicReader::setState(EPCharacteristicReaderState state) {
  if (state != _state) {
    epLibraryLog()->logDefault("EPCharacteristicReader[%p]: %@ -> %@", this, stringForEPCharacteristicReaderState(_state),
                               stringForEPCharacteristicReaderState(state));
    _state = state;
  }
  _updateStateWithNewState(state);
}

void EPCharacteristicReader::_updateStateWithNewState(EPCharacteristicReaderState state) {
  switch (state) {
    case EPCharacteristicReaderStateIdle:
      EPCancelTimer(_timer);
      _discovery.reset();
      _connector.reset();
      _waitingForRead = false;
      break;
    case EPCharacteristicReaderStateConnecting: {
      // An existing timer is kept, so falling back to Connecting does not extend the attempt. With
      // a timeout of 10 seconds, a connection lost after 7 leaves 3 seconds to reconnect and
      // finish.
      if (!_timer) {
        std::weak_ptr<EPCharacteristicReader> weak = weak_from_this();
        _timer = newDispatchTimerOfDuration_withTimeoutBlock(_timeout, [weak] {
          auto self = weak.lock();
          if (!self) return;
          // The fired timer is dropped before the timeout is handled, since a retry enters
          // Connecting, which makes a new timer only when none is held.
          self->_timer.reset();
          self->_readTimedOut();
        });
      }
      // The reader is the connector's delegate, so a change in the connection comes back through
      // resourceAvailabilityDidChange() and moves the reader on.
      if (!_connector && _peripheral) _connector = _peripheral->newConnectorWithDelegate(shared_from_this());
      _discovery.reset();
      _waitingForRead = false;
      break;
    }
    case EPCharacteristicReaderStateDiscoverServices:
      if (!observerAvailable()) break;
      epLibraryLog()->logDefault("EPCharacteristicReader[%p]: Discovering service %@", this,
                                 _discovery.serviceUUID().string());
      _discovery.discoverServices(platformPeripheral());
      // Answers are accepted only in the waiting state, so the reader moves there as soon as the
      // request is sent.
      setState(EPCharacteristicReaderStateWaitingForServices);
      break;
    case EPCharacteristicReaderStateDiscoverNextCharacteristics: {
      // When no request could be sent the state stays as it is, and the attempt's timer still
      // limits the wait.
      if (!observerAvailable() || !_discovery.discoverNextCharacteristics(platformPeripheral())) break;
      epLibraryLog()->logDefault("EPCharacteristicReader[%p]: Discovering characteristic %@ on service %p", this,
                                 _discovery.characteristicUUID().string(), _discovery.discoveringService().get());
      setState(EPCharacteristicReaderStateWaitingForCharacteristics);
      break;
    }
    case EPCharacteristicReaderStateReading:
      // The flag allows one outstanding read per attempt. It is cleared on idle, on reconnecting
      // and on finishing.
      if (!observerAvailable() || _waitingForRead) break;
      _waitingForRead = true;
      read();
      break;
    default:
      break;
  }
}

// Without a platform peripheral or a found characteristic nothing is sent, and the attempt ends by
// its timer. The value arrives in peripheralDidUpdateValue().
void EPCharacteristicReader::read() {
  epLibraryLog()->logDefault("EPCharacteristicReader[%p]: Reading characteristic %@", this,
                             _discovery.characteristicUUID().string());
  if (auto p = platformPeripheral(); p && _discovery.characteristic()) p->readValue(_discovery.characteristic());
}

platform::DispatchTimerRef EPCharacteristicReader::newDispatchTimerOfDuration_withTimeoutBlock(double seconds,
                                                                                              platform::Block block) {
  // The block changes the reader's state, so it must run on the queue that delivers the Bluetooth
  // events; the factory queue is the fallback when there is no central handle.
  auto queue = _central && _central->resourceManager() ? _central->resourceManager()->queue() : EPFactory::queue();
  return EPNewOneShotTimer(queue, seconds, std::move(block));
}

// A timeout is treated like any other failure, so it may lead to another attempt instead of
// reaching the delegate.
void EPCharacteristicReader::_readTimedOut() {
  epLibraryLog()->logDefault("EPCharacteristicReader[%p]: Read timed out", this);
  _readFinishedWithError_withData(platform::Error::withDescription(EPCharacteristicReaderErrorDomain,
                                                                   EPCharacteristicReaderErrorTimeout,
                                                                   "Timeout reading from Bluetooth characteristic"),
                                  std::nullopt);
}

// Ends one attempt. A null error is final at once, even with no data, which is how a missing
// service or characteristic is reported.
void EPCharacteristicReader::_readFinishedWithError_withData(const platform::ErrorRef& error,
                                                             const std::optional<platform::Data>& data) {
  auto keep = shared_from_this();
  if (error) {
    epLibraryLog()->logDefault("EPCharacteristicReader[%p]: _readFinishedWithError %@", this, error->safeDescription());
  } else {
    epLibraryLog()->logDefault("EPCharacteristicReader[%p]: _readFinishedWithError no error", this);
  }
  // Holds the number of finishes before this one. If kAbsorbedFailures were 1, the first failure
  // would see 0 and be retried, and the second would see 1 and be reported.
  const int32_t attempts = _readAttemptCounter++;
  _waitingForRead = false;
  if (attempts >= kAbsorbedFailures || !error) {
    EPCancelTimer(_timer);
    auto delegate = _delegate.lock();
    // From here the delegate counts as expired, so a second finish calls nobody and late values
    // are ignored.
    _delegate.reset();
    if (!delegate) return;
    auto self = keep;
    // The delegate is called from a fresh block, not from inside this call, so it can invalidate
    // or release the reader freely. The block keeps both alive until it has run.
    EPFactory::queue()->async([delegate, self, error, data] {
      if (error) {
        delegate->characteristicReader_didFailWithError(self, error);
      } else {
        delegate->characteristicReader_didRead(self, data);
      }
    });
    return;
  }
  // An absorbed failure: a fresh attempt with its own timer, so the reader never waits
  // without end while its connection stays healthy.
  if (_invalidated || _delegate.expired()) return;
  epLibraryLog()->logDefault("EPCharacteristicReader[%p]: Trying the read again after attempt %d", this, attempts + 1);
  EPCancelTimer(_timer);
  // A timeout can strike while the reader is already in Connecting. update() would then skip the
  // state, so it is set directly here to start the new timer.
  setState(EPCharacteristicReaderStateConnecting);
  update();
}

// It does not matter which resource changed, since update() looks at them all again.
void EPCharacteristicReader::resourceAvailabilityDidChange(const EPResourceRef&) {
  VESK_CHECK_SEQUENCE(_sequence);
  update();
}

void EPCharacteristicReader::peripheralDidDiscoverServices(const PeripheralRef& peripheral,
                                                           const platform::ErrorRef& error) {
  VESK_CHECK_SEQUENCE(_sequence);
  // An answer that belongs to an earlier connection or another peer must not move the current
  // attempt on.
  if (!fromOurPeer(peripheral) || _state != EPCharacteristicReaderStateWaitingForServices) return;
  auto keep = shared_from_this();
  switch (_discovery.didDiscoverServices(peripheral, error)) {
    case EPGattDiscovery::Outcome::Failed:
      // Starts discovery over without counting an attempt. The running timer is kept, so repeated
      // errors still end in a timeout.
      setState(EPCharacteristicReaderStateConnecting);
      break;
    case EPGattDiscovery::Outcome::NotFound:
      epLibraryLog()->logDefault("EPCharacteristicReader[%p]: Did not find service", this);
      // A missing service reaches the delegate as a read without data, not as a failure. The
      // update() below then finds the delegate gone and tears down.
      _readFinishedWithError_withData(nullptr, std::nullopt);
      break;
    default:
      break;
  }
  update();
}

void EPCharacteristicReader::peripheralDidDiscoverCharacteristics(const PeripheralRef& peripheral,
                                                                  const ServiceRef& service,
                                                                  const platform::ErrorRef& error) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (!fromOurPeer(peripheral)) return;
  epLibraryLog()->logDefault("EPCharacteristicReader[%p]: didDiscoverCharacteristicsForService %p error %@", this,
                             service.get(), error ? error->safeDescription() : std::string("none"));
  if (_state != EPCharacteristicReaderStateWaitingForCharacteristics) return;
  auto keep = shared_from_this();
  switch (_discovery.didDiscoverCharacteristics(peripheral, service, error)) {
    case EPGattDiscovery::Outcome::Ignored:
      // Neither this outcome nor Waiting changes the state, so there is nothing for update() to
      // do.
      return;
    case EPGattDiscovery::Outcome::Waiting:
      epLibraryLog()->logDefault("EPCharacteristicReader[%p]: Asking again for characteristic %@ on service %p", this,
                                 _discovery.characteristicUUID().string(), service.get());
      return;
    case EPGattDiscovery::Outcome::Failed:
      setState(EPCharacteristicReaderStateConnecting);
      break;
    case EPGattDiscovery::Outcome::NextService:
      epLibraryLog()->logDefault("EPCharacteristicReader[%p]: Did not find characteristic on service %p", this,
                                 service.get());
      // Entering this state sends the request for the next service and goes back to waiting for
      // its answer.
      setState(EPCharacteristicReaderStateDiscoverNextCharacteristics);
      break;
    case EPGattDiscovery::Outcome::NotFound:
      epLibraryLog()->logError("EPCharacteristicReader[%p]: Did not find characteristic %@ on any service", this,
                               _discovery.characteristicUUID().string());
      _readFinishedWithError_withData(nullptr, std::nullopt);
      break;
    case EPGattDiscovery::Outcome::Found:
      // No state is set here; update() asks discovery for the step that follows.
      break;
  }
  update();
}

void EPCharacteristicReader::peripheralDidUpdateValue(const PeripheralRef& peripheral,
                                                      const CharacteristicRef& characteristic,
                                                      const platform::ErrorRef& error) {
  VESK_CHECK_SEQUENCE(_sequence);
  // The characteristic is matched by UUID, not by object, and only while a read is under way.
  if (!fromOurPeer(peripheral) || _delegate.expired() || _state != EPCharacteristicReaderStateReading ||
      !characteristic || !_discovery.characteristic() ||
      characteristic->uuid() != _discovery.characteristic()->uuid()) {
    return;
  }
  auto keep = shared_from_this();
  // This error code asks for a new connection round: discovery starts again under the same timer,
  // and no attempt is counted.
  if (error && error->is(platform::bluetooth::kATTErrorDomain, EPAttributeProtocolReconnectCode)) {
    setState(EPCharacteristicReaderStateConnecting);
    update();
    return;
  }
  // No update() follows, so after a final result the handles are kept until the next one, for
  // example from invalidate().
  _readFinishedWithError_withData(error, error ? std::nullopt : characteristic->value());
}
