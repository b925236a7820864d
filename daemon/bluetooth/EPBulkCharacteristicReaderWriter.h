#pragma once

// Reads and/or writes one characteristic of the pairing service on every peer that comes
// into proximity. A subclass decides per peer whether to read and what to write, and
// receives what was read; it can also ask for one peer to be handled again. Lives on the
// factory queue, checked at each entry.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "daemon/bluetooth/EPCentralManagerManager.h"
#include "daemon/bluetooth/EPCharacteristicReader.h"
#include "daemon/bluetooth/EPCharacteristicWriter.h"
#include "daemon/bluetooth/EPDiscovererManager.h"
#include "daemon/bluetooth/EPResource.h"
#include "platform/dispatch/sequence_checker.h"
#include "platform/runtime/data.h"
#include "platform/runtime/uuid.h"

// The work in progress for one peer.
class EPBulkCharacteristicEntry {
 public:
  std::shared_ptr<EPCharacteristicReader> _reader;
  std::shared_ptr<EPCharacteristicWriter> _writer;
  EPDeviceRef _device;
};

class EPBulkCharacteristicReaderWriter : public EPDiscovererDelegate,
                                         public EPResourceOwnerDelegate,
                                         public EPCharacteristicReaderDelegate,
                                         public platform::bluetooth::CentralManagerDelegate,
                                         public std::enable_shared_from_this<EPBulkCharacteristicReaderWriter> {
 public:
  // Makes a reader/writer (or a subclass) and queues its first decision step.
  template <typename T, typename... Args>
  static std::shared_ptr<T> create(Args&&... args) {
    auto made = std::make_shared<T>(std::forward<Args>(args)...);
    made->initWithWriteCharacteristicUUID_readCharacteristicUUID_timeout();
    return made;
  }
  EPBulkCharacteristicReaderWriter(std::optional<platform::UUID> writeCharacteristicUUID,
                                   std::optional<platform::UUID> readCharacteristicUUID, double timeout);
  ~EPBulkCharacteristicReaderWriter() override;

  // A peer identifier string or an advertised name: that proximate peer is handled again.
  void readDiscoveredDevice(const std::string& identifierOrName);
  virtual void invalidate();
  void update();

  // --- hooks
  virtual bool shouldAttemptReadFromAdvertisedName_bluetoothDeviceID(const std::optional<std::string>& name,
                                                                     const platform::UUID& identifier);
  virtual std::optional<platform::Data> writeDataForAdvertisedName_bluetoothDeviceID(
      const std::optional<std::string>& name, const platform::UUID& identifier);
  virtual void readResult_advertisedName_bluetoothDeviceID(const std::optional<platform::Data>& data,
                                                           const std::optional<std::string>& name,
                                                           const platform::UUID& identifier);
  // Never called by the base: the outcome of a write is not reported.
  virtual void writeResult_advertisedName_bluetoothDeviceID(bool written, const std::optional<std::string>& name,
                                                            const platform::UUID& identifier);

  // --- events
  void discoverer_deviceDidBecomeProximate(const std::shared_ptr<EPDiscoverer>&, const EPDeviceRef& device) override;
  void discoverer_deviceDidBecomeUnproximate(const std::shared_ptr<EPDiscoverer>&, const EPDeviceRef& device) override;
  void characteristicReader_didRead(const std::shared_ptr<EPCharacteristicReader>& reader,
                                    const std::optional<platform::Data>& data) override;
  void characteristicReader_didFailWithError(const std::shared_ptr<EPCharacteristicReader>& reader,
                                             const platform::ErrorRef& error) override;
  void resourceAvailabilityDidChange(const EPResourceRef& resource) override;

  double timeout() const { return _timeout; }
  void setTimeout(double timeout) { _timeout = timeout; }
  const std::optional<platform::UUID>& readCharacteristicUUID() const { return _readCharacteristicUUID; }
  const std::optional<platform::UUID>& writeCharacteristicUUID() const { return _writeCharacteristicUUID; }
  const std::set<std::string>& forceReadDevices() const { return _forceReadDevices; }
  const std::map<EPDeviceRef, std::shared_ptr<EPBulkCharacteristicEntry>>& deviceEntries() const {
    return _deviceEntries;
  }
  bool invalidated() const { return _invalidated; }
  const std::shared_ptr<EPDiscoverer>& discoverer() const { return _discoverer; }

  std::string className() const override { return "EPBulkCharacteristicReaderWriter"; }

 protected:
  void initWithWriteCharacteristicUUID_readCharacteristicUUID_timeout();

  platform::SequenceChecker _sequence;

 private:
  void handleProximateDevice(const EPDeviceRef& device);
  void dropAllEntries();
  void finishRead(const std::shared_ptr<EPCharacteristicReader>& reader, const std::optional<platform::Data>& data,
                  bool failed);
  void queue(std::function<void(EPBulkCharacteristicReaderWriter&)> step);

  double _timeout;
  std::optional<platform::UUID> _readCharacteristicUUID;
  std::optional<platform::UUID> _writeCharacteristicUUID;
  std::set<std::string> _forceReadDevices;
  std::map<EPDeviceRef, std::shared_ptr<EPBulkCharacteristicEntry>> _deviceEntries;
  std::optional<std::map<std::shared_ptr<EPCharacteristicReader>, EPDeviceRef>> _readerDeviceLookup;
  bool _invalidated = false;
  std::shared_ptr<EPDiscoverer> _discoverer;
  std::shared_ptr<EPCentralManager> _central;
};
