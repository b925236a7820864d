/*
 * Carries queued writes to one characteristic by recomputing a state after each event. A new
 * write, an availability change, a GATT callback or a timeout leads to update(), which derives the
 * next state from the queue, the central and the connector; setState() then runs that state's
 * entry action, and write() issues whatever is still unissued. Responses, timeouts and discovery
 * failures meet in finishEntry(), which removes one entry and posts its completion. Entries hold
 * the writer strongly, so methods that may finish one first take a reference to themselves. The
 * code relies on running on the factory queue.
 */
#include "daemon/bluetooth/EPCharacteristicWriter.h"

#include <algorithm>

#include "daemon/bluetooth/EPDispatchTimer.h"
#include "daemon/bluetooth/EPFactory.h"
#include "daemon/foundation/VKQueue.h"

using platform::bluetooth::CharacteristicRef;
using platform::bluetooth::PeripheralRef;
using platform::bluetooth::ServiceRef;

// The timer can be null here, since _writeTimedOutWithEntry drops it before the entry is finished.
EPCharacteristicWriterWriteEntry::~EPCharacteristicWriterWriteEntry() {
  if (_timer) _timer->cancel();
}

// Wiring happens here and not in the constructor because the central and the observer are given a
// shared_ptr to the writer, which does not exist until make_shared has returned.
std::shared_ptr<EPCharacteristicWriter> EPCharacteristicWriter::initWithPeripheral_serviceUUID_characteristicUUID(
    const std::shared_ptr<EPPeripheralObserver>& peripheral, const platform::UUID& serviceUUID,
    const platform::UUID& characteristicUUID) {
  auto writer = std::make_shared<EPCharacteristicWriter>(peripheral, serviceUUID, characteristicUUID);
  auto factory = EPFactory::sharedFactory();
  // Without a factory or agent manager _central stays null. update() then holds the writer in
  // Connecting, and each queued write ends through its own timer.
  if (factory && factory->agentManager()) writer->_central = factory->agentManager()->newCentralManagerWithDelegate(writer);
  if (writer->_peripheral) writer->_peripheral->setDelegate(writer);
  // The block owns the writer until it has run. A caller that queues a write straight after this
  // call is ahead of the block, and from then on the queued entry keeps the writer alive.
  EPFactory::queue()->async([writer] { writer->update(); });
  return writer;
}

EPCharacteristicWriter::EPCharacteristicWriter(std::shared_ptr<EPPeripheralObserver> peripheral,
                                               platform::UUID serviceUUID, platform::UUID characteristicUUID)
    : _peripheral(std::move(peripheral)),
      _discovery(serviceUUID, characteristicUUID),
      _sequence("EPCharacteristicWriter", EPFactory::queue()) {}

// Cannot run while a write is queued, because each queued entry holds a strong reference to its
// writer.
EPCharacteristicWriter::~EPCharacteristicWriter() = default;

std::string EPCharacteristicWriter::stringForEPCharacteristicWriterState(EPCharacteristicWriterState state) {
  return EPGattStepName(state, "EPCharacteristicWriterState", "Writing");
}

// A code outside the list still gives an error with the right domain and code, only with an empty
// description.
platform::ErrorRef EPCharacteristicWriter::makeError(int64_t code) {
  const char* text = "";
  switch (code) {
    case EPCharacteristicWriterErrorTimeout: text = "Timeout writing to Bluetooth characteristic"; break;
    case EPCharacteristicWriterErrorServiceNotDiscovered: text = "Service not discovered"; break;
    case EPCharacteristicWriterErrorCharacteristicNotDiscovered: text = "Characteristic not discovered"; break;
    case EPCharacteristicWriterErrorInvalidated: text = "Writer invalidated"; break;
    default: break;
  }
  return platform::Error::withDescription(EPCharacteristicWriterErrorDomain, code, text);
}

PeripheralRef EPCharacteristicWriter::platformPeripheral() const {
  return _peripheral ? _peripheral->peripheral() : nullptr;
}

// Without an observer this is false for any peripheral, so the GATT callbacks are then ignored.
bool EPCharacteristicWriter::fromOurPeer(const PeripheralRef& peripheral) const {
  return _peripheral && _peripheral->isPeripheral(peripheral);
}

// The timer is created when the write is queued, so the timeout covers connecting, discovery and
// waiting as well as the response. With 30 seconds and a connection that takes 12, the peer has 18
// left to answer. On an invalidated writer the entry is still queued, but update() finishes it at
// once with the Invalidated error.
void EPCharacteristicWriter::writeData_timeout_begin_completion(const platform::Data& data, double timeout,
                                                                std::function<void()> begin,
                                                                std::function<void(const platform::ErrorRef&)> completion) {
  VESK_CHECK_SEQUENCE(_sequence);
  auto entry = std::make_shared<EPCharacteristicWriterWriteEntry>();
  entry->_data = data;
  entry->_begin = std::move(begin);
  entry->_completion = std::move(completion);
  // The entry owns the timer and the timer owns this block, so a strong capture would form a cycle
  // that keeps the entry alive.
  std::weak_ptr<EPCharacteristicWriterWriteEntry> weakEntry = entry;
  entry->_timer = EPNewOneShotTimer(EPFactory::queue(), timeout, [weakEntry] {
    auto e = weakEntry.lock();
    // finishEntry() clears _writer, so a timer that fires after its write was finished does
    // nothing.
    if (!e || !e->_writer) return;
    // A local reference is needed because finishing the entry clears e->_writer, which may be the
    // last thing holding the writer during the call below.
    auto writer = e->_writer;
    writer->_writeTimedOutWithEntry(e);
  });
  // A deliberate cycle between writer, queue and entry. It lets a caller drop the writer right
  // after queueing, as EPDevice::writeData_begin_completion does, and finishEntry() breaks it.
  entry->_writer = shared_from_this();
  _writeFIFO.push_back(entry);
  // Both calls are needed. update() starts the connection when the writer was idle, but entry
  // actions run only when the state changes, so a write added while already in Writing is issued
  // by the write() call. In other states write() returns at once.
  update();
  write();
}

void EPCharacteristicWriter::writeData_begin_completion(const platform::Data& data, std::function<void()> begin,
                                                        std::function<void(const platform::ErrorRef&)> completion) {
  writeData_timeout_begin_completion(data, kDefaultTimeout, std::move(begin), std::move(completion));
}

void EPCharacteristicWriter::invalidate() {
  VESK_CHECK_SEQUENCE(_sequence);
  // Nothing sets this back, so later writes on this writer fail too.
  _invalidated = true;
  update();
}

// The checks run in order of precedence: invalidated, nothing to write, no central, connected, not
// connected. The outcome depends on current conditions and not on which event arrived, so extra
// calls do no harm when nothing has changed.
void EPCharacteristicWriter::update() {
  // Finishing entries below may drop the last outside references to this object.
  auto keep = shared_from_this();
  if (_invalidated) {
    auto error = makeError(EPCharacteristicWriterErrorInvalidated);
    // Iterates over a copy because finishEntry() erases from _writeFIFO, which would invalidate
    // the iterators of a loop over the queue itself.
    auto queued = _writeFIFO;
    for (const auto& entry : queued) finishEntry(error, entry);
    _writeFIFO.clear();
    setState(EPCharacteristicWriterStateIdle);
    EPInvalidateAndRelease(_central, _peripheral, _connector);
    return;
  }
  // Idle releases the connector, so the connection is given up as soon as the last write has
  // finished.
  if (_writeFIFO.empty()) {
    if (_state != EPCharacteristicWriterStateIdle) setState(EPCharacteristicWriterStateIdle);
    return;
  }
  // Losing the central throws the writer back to Connecting from any later state, which discards
  // the discovery results and marks the writes for issuing again.
  if (!_central || _central->availability() != EPResourceAvailabilityResourceIsAvailable) {
    if (_state != EPCharacteristicWriterStateConnecting) setState(EPCharacteristicWriterStateConnecting);
    return;
  }
  if (_connector && _connector->availability() == EPResourceAvailabilityResourceIsAvailable) {
    // The discovery object picks the next step from the current one; an equal result means it is
    // waiting for a callback and nothing needs to be done.
    if (auto next = _discovery.stepOnceConnected(_state); next != _state) setState(next);
    return;
  }
  // Reached when there is no connector yet or its connection is not up, including a link lost
  // during discovery or writing.
  if (_state != EPCharacteristicWriterStateConnecting) setState(EPCharacteristicWriterStateConnecting);
}

void EPCharacteristicWriter::setState(EPCharacteristicWriterState state) {
  if (state == _state) return;
  epLibraryLog()->logDefault("EPCharacteristicWriter[%p]: %@ -> %@", this, stringForEPCharacteristicWriterState(_state),
                             stringForEPCharacteristicWriterState(state));
  // Stored before the entry action runs, because that action may call setState() again. Entering
  // DiscoverServices moves straight on to WaitingForServices; storing the state afterwards would
  // overwrite the newer value with the older one.
  _state = state;
  _updateStateWithNewState(state);
}

void EPCharacteristicWriter::_updateStateWithNewState(EPCharacteristicWriterState state) {
  switch (state) {
    case EPCharacteristicWriterStateIdle:
      // What was discovered belongs to the connection being released, so the next connection has
      // to search again.
      _discovery.reset();
      if (_connector) _connector->invalidate();
      _connector.reset();
      break;
    case EPCharacteristicWriterStateConnecting:
      _discovery.reset();
      // A connector left from an earlier attempt is kept, so returning to Connecting does not
      // create a second one.
      if (!_connector && _peripheral) _connector = _peripheral->newConnectorWithDelegate(shared_from_this());
      // Written again on the new connection; a write nobody waits for keeps its mark.
      for (const auto& entry : _writeFIFO) {
        // begin is not called again for such a write, as write() cleared it the first time. If
        // only the response was lost, the peer receives the same bytes twice.
        if (entry->_completion) entry->_written = false;
      }
      break;
    case EPCharacteristicWriterStateDiscoverServices:
      epLibraryLog()->logDefault("EPCharacteristicWriter[%p]: Discovering service %@", this,
                                 _discovery.serviceUUID().string());
      _discovery.discoverServices(platformPeripheral());
      // The state has to move on in the same step, because peripheralDidDiscoverServices drops any
      // answer that does not find the writer in WaitingForServices.
      setState(EPCharacteristicWriterStateWaitingForServices);
      break;
    case EPCharacteristicWriterStateDiscoverNextCharacteristics:
      // False means there is no service left to ask, so the search starts over from a fresh
      // Connecting state.
      if (!_discovery.discoverNextCharacteristics(platformPeripheral())) {
        epLibraryLog()->logError(
            "EPCharacteristicWriter[%p]: No services in list at EPCharacteristicWriterStateDiscoverNextCharacteristics",
            this);
        setState(EPCharacteristicWriterStateConnecting);
        break;
      }
      epLibraryLog()->logDefault("EPCharacteristicWriter[%p]: Discovering characteristic %@ on service %p", this,
                                 _discovery.characteristicUUID().string(), _discovery.discoveringService().get());
      setState(EPCharacteristicWriterStateWaitingForCharacteristics);
      break;
    case EPCharacteristicWriterStateWriting:
      write();
      break;
    // The waiting states have no entry action; a callback, a timer or an availability change moves
    // them on.
    default:
      break;
  }
}

void EPCharacteristicWriter::write() {
  if (_state != EPCharacteristicWriterStateWriting) return;
  auto keep = shared_from_this();
  // A begin block may queue another write, which appends to _writeFIFO and calls write() again.
  // The copy keeps this loop's iterators valid through that.
  auto queued = _writeFIFO;
  for (const auto& entry : queued) {
    if (!entry->_written) {
      // Marked before anything else happens, so a nested write() started from a begin block does
      // not issue the same entry twice.
      entry->_written = true;
      epLibraryLog()->logDefault("EPCharacteristicWriter[%p]: Writing %lu bytes", this,
                                 static_cast<unsigned long>(entry->_data.size()));
      if (auto p = platformPeripheral(); p && _discovery.characteristic())
        p->writeValue(entry->_data, _discovery.characteristic(), true);
    }
    if (entry->_begin) {
      // Moved out and cleared before the call, so begin runs at most once, even when the write is
      // repeated after a reconnect. The explicit null is needed because a moved-from std::function
      // is not guaranteed to be empty.
      auto begin = std::move(entry->_begin);
      entry->_begin = nullptr;
      epLibraryLog()->logDefault("EPCharacteristicWriter[%p]: Calling begin block", this);
      // Called directly within this step, unlike completions, which are posted to the queue.
      begin();
    }
  }
}

void EPCharacteristicWriter::_writeTimedOutWithEntry(const EPCharacteristicWriterWriteEntryRef& entry) {
  if (!entry) return;
  // The timer has already fired, so it is dropped here and finishEntry() has nothing left to
  // cancel.
  entry->_timer.reset();
  _writeFinishedWithError_withEntry(makeError(EPCharacteristicWriterErrorTimeout), entry);
}

// A null entry leaves the choice to finishEntry(). The update() that follows either goes on with
// the remaining writes or releases the connection.
void EPCharacteristicWriter::_writeFinishedWithError_withEntry(const platform::ErrorRef& error,
                                                               EPCharacteristicWriterWriteEntryRef entry) {
  auto keep = shared_from_this();
  finishEntry(error, std::move(entry));
  update();
}

// The entry is taken by value because a null one is replaced below, and because the erased queue
// element may have been its last other owner. Callers must hold a reference to the writer, since
// this can release the one inside the entry.
void EPCharacteristicWriter::finishEntry(const platform::ErrorRef& error, EPCharacteristicWriterWriteEntryRef entry) {
  // An invalidated write was stopped on request, so it is logged as a cancellation and not as an
  // error.
  if (error && error->is(EPCharacteristicWriterErrorDomain, EPCharacteristicWriterErrorInvalidated)) {
    epLibraryLog()->logDefault("EPCharacteristicWriter[%p]: Write canceled", this);
  } else if (error) {
    epLibraryLog()->logError("EPCharacteristicWriter[%p]: _writeFinishedWithError %@", this, error->safeDescription());
  } else {
    epLibraryLog()->logDefault("EPCharacteristicWriter[%p]: _writeFinishedWithError no error", this);
  }
  if (!entry) {
    // The write in flight: the oldest one issued. Before anything was issued on this
    // connection (a discovery failure), the oldest queued write is the one it concerns.
    auto issued = std::find_if(_writeFIFO.begin(), _writeFIFO.end(), [](const auto& e) { return e->_written; });
    if (issued != _writeFIFO.end()) {
      entry = *issued;
    } else if (error && !_writeFIFO.empty()) {
      entry = _writeFIFO.front();
    } else {
      // A success with nothing issued belongs to no queued write and is dropped.
      return;
    }
  }
  auto it = std::find(_writeFIFO.begin(), _writeFIFO.end(), entry);
  if (it == _writeFIFO.end()) return;  // finished already
  // Removed before the completion is posted, so a second finish of the same entry stops at the
  // check above.
  _writeFIFO.erase(it);
  EPCancelTimer(entry->_timer);
  // Breaks the cycle that kept the writer alive for this write.
  entry->_writer.reset();
  if (entry->_completion) {
    auto completion = std::move(entry->_completion);
    entry->_completion = nullptr;
    // Posted so that the caller's code runs after the state machine has settled, and may queue new
    // writes from there. The block holds only the completion and the error, not the writer.
    EPFactory::queue()->async([completion, error] { completion(error); });
  }
}

// The central and the connector both report here. Which one changed does not matter, as update()
// looks at both again.
void EPCharacteristicWriter::resourceAvailabilityDidChange(const EPResourceRef&) {
  VESK_CHECK_SEQUENCE(_sequence);
  update();
}

void EPCharacteristicWriter::peripheralDidDiscoverServices(const PeripheralRef& peripheral,
                                                           const platform::ErrorRef& error) {
  VESK_CHECK_SEQUENCE(_sequence);
  // An answer left over from an earlier connection finds another state and is ignored.
  if (!fromOurPeer(peripheral) || _state != EPCharacteristicWriterStateWaitingForServices) return;
  auto keep = shared_from_this();
  switch (_discovery.didDiscoverServices(peripheral, error)) {
    case EPGattDiscovery::Outcome::Failed:
      // No write is finished for a failed discovery. The search starts again, and the timers of
      // the queued writes bound how long that can go on.
      setState(EPCharacteristicWriterStateConnecting);
      break;
    case EPGattDiscovery::Outcome::NotFound:
      epLibraryLog()->logError("EPCharacteristicWriter[%p]: Did NOT find service %@", this,
                               _discovery.serviceUUID().string());
      // Nothing has normally been issued at this point, so the null entry resolves to the front of
      // the queue: one write fails, not the whole queue.
      finishEntry(makeError(EPCharacteristicWriterErrorServiceNotDiscovered), nullptr);
      break;
    default:
      epLibraryLog()->logDefault("EPCharacteristicWriter[%p]: Found service %@", this,
                                 _discovery.serviceUUID().string());
      setState(EPCharacteristicWriterStateDiscoverNextCharacteristics);
      break;
  }
  update();
}

void EPCharacteristicWriter::peripheralDidDiscoverCharacteristics(const PeripheralRef& peripheral,
                                                                  const ServiceRef& service,
                                                                  const platform::ErrorRef& error) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (!fromOurPeer(peripheral)) return;
  // Logged ahead of the state check, so an error that comes too late to matter still shows up in
  // the log.
  if (error) {
    epLibraryLog()->logError("EPCharacteristicWriter[%p]: Characteristic discovery error %@", this,
                             error->safeDescription());
  }
  if (_state != EPCharacteristicWriterStateWaitingForCharacteristics) return;
  auto keep = shared_from_this();
  auto outcome = _discovery.didDiscoverCharacteristics(peripheral, service, error);
  // A discovery error counts as the characteristic missing on that service.
  if (outcome == EPGattDiscovery::Outcome::Failed)
    outcome = _discovery.hasServicesLeft() ? EPGattDiscovery::Outcome::NextService : EPGattDiscovery::Outcome::NotFound;
  switch (outcome) {
    case EPGattDiscovery::Outcome::Ignored:
      // Nothing changed, so update() is skipped here and in the Waiting case.
      return;
    case EPGattDiscovery::Outcome::Waiting:
      epLibraryLog()->logDefault("EPCharacteristicWriter[%p]: Asking again for characteristic %@ on service %p", this,
                                 _discovery.characteristicUUID().string(), service.get());
      return;
    case EPGattDiscovery::Outcome::Found:
      epLibraryLog()->logDefault("EPCharacteristicWriter[%p]: Found characteristic %@", this,
                                 _discovery.characteristicUUID().string());
      setState(EPCharacteristicWriterStateWriting);
      break;
    case EPGattDiscovery::Outcome::NextService:
      epLibraryLog()->logDefault("EPCharacteristicWriter[%p]: Did not find characteristic %@ on service %p", this,
                                 _discovery.characteristicUUID().string(), service.get());
      // The entry action asks the next service and returns to WaitingForCharacteristics, so
      // services are searched one after another until one has the characteristic.
      setState(EPCharacteristicWriterStateDiscoverNextCharacteristics);
      break;
    default:
      epLibraryLog()->logDefault("EPCharacteristicWriter[%p]: Did not find characteristic %@ on any service", this,
                                 _discovery.characteristicUUID().string());
      finishEntry(makeError(EPCharacteristicWriterErrorCharacteristicNotDiscovered), nullptr);
      break;
  }
  update();
}

void EPCharacteristicWriter::peripheralDidWriteValue(const PeripheralRef& peripheral,
                                                     const CharacteristicRef& characteristic,
                                                     const platform::ErrorRef& error) {
  VESK_CHECK_SEQUENCE(_sequence);
  // Responses for other characteristics of the same peer can arrive here too; counting one of them
  // would finish the wrong write.
  if (!fromOurPeer(peripheral) || !characteristic || characteristic->uuid() != _discovery.characteristicUUID() ||
      _state != EPCharacteristicWriterStateWriting) {
    return;
  }
  auto keep = shared_from_this();
  // This one ATT error means connect again, not that the write failed. The entry stays queued, and
  // passing through Connecting clears the mark of each write that has a completion, so those are
  // issued again under their original timers.
  if (error && error->is(platform::bluetooth::kATTErrorDomain, EPAttributeProtocolReconnectCode)) {
    setState(EPCharacteristicWriterStateConnecting);
    update();
    return;
  }
  // The callback does not say which write it answers, so the null entry picks the oldest one
  // issued. A null error is success.
  _writeFinishedWithError_withEntry(error, nullptr);
}
