/*
 * Reads one characteristic from, and writes one to, the pairing service of each device that comes
 * near, with subclass hooks choosing the devices and the data. The discoverer reports a device,
 * handleProximateDevice asks the hooks and starts a reader or writer, and the outcome clears the
 * device's entry again. _deviceEntries holds the work in progress by device, and
 * _readerDeviceLookup leads from a reader back to its device. State is touched on the factory
 * queue, and update() brings the central, the discoverer and the entries in line with the current
 * state. Construct the object in a shared_ptr, then call the init method, which queues the first
 * update.
 */
#include "daemon/bluetooth/EPBulkCharacteristicReaderWriter.h"

#include <vector>

#include "daemon/bluetooth/EPFactory.h"
#include "daemon/bluetooth/EPPeripheralObserver.h"
#include "daemon/foundation/VKQueue.h"
#include "platform/runtime/format.h"

namespace {
// For log text only: a device really named "(null)" would look the same as one without a name.
std::string nameText(const std::optional<std::string>& name) { return name.value_or("(null)"); }
}  // namespace

EPBulkCharacteristicReaderWriter::EPBulkCharacteristicReaderWriter(std::optional<platform::UUID> writeCharacteristicUUID,
                                                                   std::optional<platform::UUID> readCharacteristicUUID,
                                                                   double timeout)
    : _sequence("EPBulkCharacteristicReaderWriter", EPFactory::queue()),
      _timeout(timeout),
      _readCharacteristicUUID(std::move(readCharacteristicUUID)),
      _writeCharacteristicUUID(std::move(writeCharacteristicUUID)) {
  // The lookup exists only when there is a characteristic to read. Shared paths such as
  // dropAllEntries test for it first; the read path needs no test, since it runs only with a read
  // UUID.
  if (_readCharacteristicUUID) _readerDeviceLookup.emplace();
}

// Covers an owner that lets go without calling invalidate(). After invalidate() the map is already
// empty and the loop does nothing.
EPBulkCharacteristicReaderWriter::~EPBulkCharacteristicReaderWriter() {
  for (const auto& [device, entry] : _deviceEntries) {
    if (entry->_reader) entry->_reader->invalidate();
    if (entry->_writer) entry->_writer->invalidate();
  }
}

// Separate from the constructor because queue() calls shared_from_this(), which works only once a
// shared_ptr owns the object.
void EPBulkCharacteristicReaderWriter::initWithWriteCharacteristicUUID_readCharacteristicUUID_timeout() {
  clientLog()->logDefault("EPBulkCharacteristicReaderWriter[%p]: (%@) writing to %@ reading from %@", this,
                          className(), _writeCharacteristicUUID ? _writeCharacteristicUUID->string() : "(null)",
                          _readCharacteristicUUID ? _readCharacteristicUUID->string() : "(null)");
  queue([](EPBulkCharacteristicReaderWriter& self) { self.update(); });
}

// The step holds a strong reference, so the object lives at least until the step has run. Steps
// run later and not inside the caller, so state may have changed by then and they have to check it
// again.
void EPBulkCharacteristicReaderWriter::queue(std::function<void(EPBulkCharacteristicReaderWriter&)> step) {
  auto self = shared_from_this();
  EPFactory::queue()->async([self, step = std::move(step)] { step(*self); });
}

// Takes either a UUID string or an advertised name. The request waits in the set while the central
// is unavailable. The first update with an available central uses it up, whether or not a nearby
// device matches.
void EPBulkCharacteristicReaderWriter::readDiscoveredDevice(const std::string& identifierOrName) {
  VESK_CHECK_SEQUENCE(_sequence);
  _forceReadDevices.insert(identifierOrName);
  queue([](EPBulkCharacteristicReaderWriter& self) { self.update(); });
}

void EPBulkCharacteristicReaderWriter::invalidate() {
  VESK_CHECK_SEQUENCE(_sequence);
  epLibraryLog()->logDefault("EPBulkCharacteristicWriter: invalidate call");
  // Nothing here sets this back, so the object cannot be restarted. Later updates end in the
  // teardown branch, and proximity events are ignored.
  _invalidated = true;
  update();
}

void EPBulkCharacteristicReaderWriter::dropAllEntries() {
  // The map is emptied before anything is invalidated, so a callback that arrives during the loop
  // finds no entry and cannot change the map being walked. The clear() is needed because a
  // moved-from map has no guaranteed content.
  auto entries = std::move(_deviceEntries);
  _deviceEntries.clear();
  for (const auto& [device, entry] : entries) {
    if (entry->_reader) entry->_reader->invalidate();
    if (entry->_writer) entry->_writer->invalidate();
  }
  if (_readerDeviceLookup) _readerDeviceLookup->clear();
}

void EPBulkCharacteristicReaderWriter::update() {
  VESK_CHECK_SEQUENCE(_sequence);
  // Keeps the object alive to the end of the method, even if releasing the central or the entries
  // drops the last outside reference.
  auto keep = shared_from_this();
  if (_invalidated) {
    _discoverer.reset();
    if (_central) _central->invalidate();
    _central.reset();
    dropAllEntries();
    return;
  }
  auto factory = EPFactory::sharedFactory();
  // Without a factory nothing is created, and the next update tries again.
  if (!factory) return;
  if (!_central) _central = factory->newCentralManagerWithDelegate(keep);
  if (!_discoverer) {
    factory->setDiscovererDeviceUUIDs(std::nullopt);
    factory->setDiscovererShouldScanForProximity(false);
    _discoverer = factory->newDiscovererWithDelegate(keep);
    // Replays devices that were already near when the discoverer was made. It runs as a later
    // step, so the discoverer may be gone by then, hence the check. A device that is also reported
    // normally does no harm, because a running reader or writer is not started twice.
    queue([](EPBulkCharacteristicReaderWriter& self) {
      if (!self._discoverer) return;
      for (const auto& device : self._discoverer->proximateDevices()) self.discoverer_deviceDidBecomeProximate(nullptr, device);
    });
  }
  if (_central->availability() == EPResourceAvailabilityResourceIsAvailable) {
    auto wanted = std::move(_forceReadDevices);
    _forceReadDevices.clear();
    std::vector<EPDeviceRef> picked;
    for (const auto& device : _discoverer->proximateDevices()) {
      // erase() returns the number removed, so it tests and consumes the request in one go. With
      // "Watch" wanted and two nearby devices of that name, the first gets 1 and is picked, the
      // second gets 0 and is not. The UUID is tried before the name.
      if (wanted.erase(device->uuid().string())) {
        picked.push_back(device);
      } else if (device->name() && wanted.erase(*device->name())) {
        picked.push_back(device);
      }
    }
    if (!picked.empty()) {
      // A forced read only sends the device through handleProximateDevice again: the subclass
      // hooks are still asked, and a reader already running is left alone.
      queue([picked](EPBulkCharacteristicReaderWriter& self) {
        for (const auto& device : picked) {
          epLibraryLog()->logDefault("EPBulkCharacteristicReaderWriter: Forcing read for device %@ %@",
                                     nameText(device->name()), device->uuid().string());
          self.handleProximateDevice(device);
        }
      });
    }
  } else {
    // Without an available central the running reads and writes are given up. The discoverer
    // stays.
    dropAllEntries();
  }
}

void EPBulkCharacteristicReaderWriter::discoverer_deviceDidBecomeProximate(const std::shared_ptr<EPDiscoverer>&,
                                                                           const EPDeviceRef& device) {
  VESK_CHECK_SEQUENCE(_sequence);
  handleProximateDevice(device);
}

// Reading and writing are judged separately, so a device with a read in progress can still get a
// writer. A hook is asked only if its characteristic is configured and that direction is idle.
void EPBulkCharacteristicReaderWriter::handleProximateDevice(const EPDeviceRef& device) {
  if (_invalidated || !device) return;
  auto keep = shared_from_this();
  auto it = _deviceEntries.find(device);
  std::shared_ptr<EPBulkCharacteristicEntry> entry = it == _deviceEntries.end() ? nullptr : it->second;
  const auto name = device->name();
  const auto identifier = device->uuid();

  bool read = false;
  if (_readCharacteristicUUID && (!entry || !entry->_reader)) {
    read = shouldAttemptReadFromAdvertisedName_bluetoothDeviceID(name, identifier);
    if (!read) {
      epLibraryLog()->logDefault("EPBulkCharacteristicReaderWriter: subclass read check- ignoring BT device %@ %@",
                                 nameText(name), identifier.string());
    }
  }
  std::optional<platform::Data> writeData;
  if (_writeCharacteristicUUID && (!entry || !entry->_writer)) {
    writeData = writeDataForAdvertisedName_bluetoothDeviceID(name, identifier);
    if (!writeData) {
      epLibraryLog()->logDefault("EPBulkCharacteristicReaderWriter: subclass write check- ignoring BT device %@ %@",
                                 nameText(name), identifier.string());
    }
  }
  // Called only once an observer was obtained, so a failure leaves no empty entry behind. It
  // captures entry by reference, so a read and a write started in the same pass share one entry.
  auto ensureEntry = [&] {
    if (!entry) {
      entry = std::make_shared<EPBulkCharacteristicEntry>();
      entry->_device = device;
    }
  };
  if (read) {
    epLibraryLog()->logDefault("EPBulkCharacteristicReaderWriter: Reading characteristic on BT device %@ %@",
                               nameText(name), identifier.string());
    auto observer = device->newObserverWithDelegate(nullptr);
    if (observer) {
      ensureEntry();
      auto reader = EPCharacteristicReader::initWithDelegate_timeout_peripheral_serviceUUID_characteristicUUID(
          keep, _timeout, observer, EPPairingServiceUUID(), *_readCharacteristicUUID);
      entry->_reader = reader;
      _deviceEntries[device] = entry;
      (*_readerDeviceLookup)[reader] = device;
    }
  }
  if (writeData) {
    epLibraryLog()->logDefault("EPBulkCharacteristicReaderWriter: Writing characteristic on BT device %@ %@",
                               nameText(name), identifier.string());
    auto observer = device->newObserverWithDelegate(nullptr);
    if (observer) {
      ensureEntry();
      auto writer = EPCharacteristicWriter::initWithPeripheral_serviceUUID_characteristicUUID(
          observer, EPPairingServiceUUID(), *_writeCharacteristicUUID);
      // Writer and entry are stored before the write begins, so the completion finds them however
      // soon it runs.
      entry->_writer = writer;
      _deviceEntries[device] = entry;
      // Weak references, because a strong one held in the completion could keep this object and
      // its entry alive through their own writer.
      std::weak_ptr<EPBulkCharacteristicReaderWriter> weakSelf = keep;
      std::weak_ptr<EPBulkCharacteristicEntry> weakEntry = entry;
      writer->writeData_timeout_begin_completion(*writeData, _timeout, [] {},
                                                 [weakSelf, weakEntry, device](const platform::ErrorRef&) {
                                                   auto self = weakSelf.lock();
                                                   auto e = weakEntry.lock();
                                                   if (!self || !e) return;
                                                   e->_writer.reset();
                                                   // The device may have left and returned meanwhile,
                                                   // with a new entry under the same key. Comparing
                                                   // with e keeps a late completion from erasing that
                                                   // one. An entry whose reader is still at work stays
                                                   // too.
                                                   auto found = self->_deviceEntries.find(device);
                                                   if (!e->_reader && found != self->_deviceEntries.end() &&
                                                       found->second == e)
                                                     self->_deviceEntries.erase(found);
                                                 });
    }
  }
}

// Common end of a successful and a failed read. The bookkeeping is finished before the subclass is
// told, so its hook may start new work or invalidate this object.
void EPBulkCharacteristicReaderWriter::finishRead(const std::shared_ptr<EPCharacteristicReader>& reader,
                                                  const std::optional<platform::Data>& data, bool failed) {
  auto keep = shared_from_this();
  EPDeviceRef device;
  if (_readerDeviceLookup) {
    auto found = _readerDeviceLookup->find(reader);
    if (found != _readerDeviceLookup->end()) device = found->second;
  }
  std::string name = device ? nameText(device->name()) : "(null)";
  std::string id = device ? device->uuid().string() : "(null)";
  if (failed) {
    epLibraryLog()->logDefault("EPBulkCharacteristicReaderWriter: Failed to read characteristic from BT device %@ %@",
                               name, id);
  } else {
    epLibraryLog()->logDefault("EPBulkCharacteristicReaderWriter: Read characteristic from BT device %@ %@ %ld bytes",
                               name, id, static_cast<long>(data ? data->size() : 0));
  }
  // A reader missing from the lookup belongs to work already dropped, so its late outcome is
  // logged but not passed to the subclass.
  if (!device) return;
  auto it = _deviceEntries.find(device);
  if (it == _deviceEntries.end()) return;
  auto entry = it->second;
  if (entry->_reader) entry->_reader->invalidate();
  entry->_reader.reset();
  _readerDeviceLookup->erase(reader);
  // A write still in progress keeps the entry; its completion then removes it.
  if (!entry->_reader && !entry->_writer) _deviceEntries.erase(it);
  // The reference stays valid after the erase above because the local entry still holds the
  // object.
  const auto& peer = entry->_device;
  if (failed) {
    readResult_advertisedName_bluetoothDeviceID(std::nullopt, peer->name(), peer->uuid());
  } else {
    // nullopt is kept for failure. A successful read that brought no data is passed on as an empty
    // Data, so a subclass can tell the two apart.
    readResult_advertisedName_bluetoothDeviceID(data.value_or(platform::Data{}), peer->name(), peer->uuid());
  }
}

void EPBulkCharacteristicReaderWriter::characteristicReader_didRead(const std::shared_ptr<EPCharacteristicReader>& reader,
                                                                    const std::optional<platform::Data>& data) {
  VESK_CHECK_SEQUENCE(_sequence);
  finishRead(reader, data, false);
}

void EPBulkCharacteristicReaderWriter::characteristicReader_didFailWithError(
    const std::shared_ptr<EPCharacteristicReader>& reader, const platform::ErrorRef&) {
  VESK_CHECK_SEQUENCE(_sequence);
  finishRead(reader, std::nullopt, true);
}

void EPBulkCharacteristicReaderWriter::discoverer_deviceDidBecomeUnproximate(const std::shared_ptr<EPDiscoverer>&,
                                                                             const EPDeviceRef& device) {
  VESK_CHECK_SEQUENCE(_sequence);
  auto it = _deviceEntries.find(device);
  if (it == _deviceEntries.end()) return;
  auto entry = it->second;
  // Erased before invalidating: if that leads back into finishRead, no entry is found and no
  // result is reported for a device that has gone. The local entry keeps reader and writer alive
  // until the end.
  _deviceEntries.erase(it);
  if (entry->_writer) entry->_writer->invalidate();
  if (entry->_reader) {
    entry->_reader->invalidate();
    if (_readerDeviceLookup) _readerDeviceLookup->erase(entry->_reader);
  }
}

// Which resource changed does not matter, since update() asks the central for its availability
// itself.
void EPBulkCharacteristicReaderWriter::resourceAvailabilityDidChange(const EPResourceRef&) {
  VESK_CHECK_SEQUENCE(_sequence);
  update();
}

// By default each nearby device is read; a subclass overrides this to narrow the choice by name or
// UUID.
bool EPBulkCharacteristicReaderWriter::shouldAttemptReadFromAdvertisedName_bluetoothDeviceID(
    const std::optional<std::string>&, const platform::UUID&) {
  return true;
}

// By default nothing is written, even with a write UUID configured. An override that returns an
// empty Data still starts a write, because only nullopt means no.
std::optional<platform::Data> EPBulkCharacteristicReaderWriter::writeDataForAdvertisedName_bluetoothDeviceID(
    const std::optional<std::string>&, const platform::UUID&) {
  return std::nullopt;
}

void EPBulkCharacteristicReaderWriter::readResult_advertisedName_bluetoothDeviceID(const std::optional<platform::Data>&,
                                                                                   const std::optional<std::string>&,
                                                                                   const platform::UUID&) {}

void EPBulkCharacteristicReaderWriter::writeResult_advertisedName_bluetoothDeviceID(bool,
                                                                                    const std::optional<std::string>&,
                                                                                    const platform::UUID&) {}
