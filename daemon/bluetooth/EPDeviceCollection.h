#pragma once

// The peers one component currently sees. The collection turns each device's presence
// tests into events (appeared, became displayable or proximate, stopped being so,
// disappeared) and re-runs them every second while it holds any device. The device info
// is the per-peer record behind each device: it holds the platform peer, makes the
// device, lends out connection handles and passes the device's notices up.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "daemon/bluetooth/EPDevice.h"
#include "daemon/bluetooth/EPResource.h"
#include "platform/bluetooth/bluetooth.h"
#include "platform/dispatch/timer.h"
#include "platform/runtime/uuid.h"

class EPDeviceCollection;
class EPPeripheralObserverFactory;

// Every event is optional; the first argument is always the collection.
class EPDeviceCollectionDelegate {
 public:
  virtual ~EPDeviceCollectionDelegate() = default;
  virtual void collection_deviceDidDisappear(const std::shared_ptr<EPDeviceCollection>&, const EPDeviceRef&) {}
  virtual void collection_deviceDidAppear(const std::shared_ptr<EPDeviceCollection>&, const EPDeviceRef&) {}
  virtual void collection_deviceInfoDidDealloc(const std::shared_ptr<EPDeviceCollection>&,
                                               const std::shared_ptr<EPDeviceInfo>&) {}
  virtual void collection_deviceDidBecomeDisplayable(const std::shared_ptr<EPDeviceCollection>&, const EPDeviceRef&) {}
  virtual void collection_deviceDidBecomeUndisplayable(const std::shared_ptr<EPDeviceCollection>&, const EPDeviceRef&) {}
  virtual void collection_deviceDidBecomeProximate(const std::shared_ptr<EPDeviceCollection>&, const EPDeviceRef&) {}
  virtual void collection_deviceDidBecomeUnproximate(const std::shared_ptr<EPDeviceCollection>&, const EPDeviceRef&) {}
  // Passed along by the scan manager; no sighting raises it.
  virtual void collection_deviceDidUpdate(const std::shared_ptr<EPDeviceCollection>&, const EPDeviceRef&) {}
  virtual void collectionPairingFailure(const std::shared_ptr<EPDeviceCollection>&) {}
  virtual void collectionPairingSuccess(const std::shared_ptr<EPDeviceCollection>&) {}
};

// Implemented by the collection.
class EPDeviceInfoDelegate {
 public:
  virtual ~EPDeviceInfoDelegate() = default;
  virtual void deviceInfo_peerDidInvalidate(const std::shared_ptr<EPDeviceInfo>& info,
                                            const platform::bluetooth::PeerRef& peer) = 0;
  virtual void deviceInfoDeviceDidDeallocate(const std::shared_ptr<EPDeviceInfo>& info) = 0;
  virtual void deviceInfoPairingFailure(const std::shared_ptr<EPDeviceInfo>& info) {}
  virtual void deviceInfoPairingSuccess(const std::shared_ptr<EPDeviceInfo>& info) {}
};

// What the layer keeps of one peer across the devices made for it. Lives on the factory
// queue, checked at each entry.
class EPDeviceInfo : public EPDeviceDeviceInfoDelegate, public std::enable_shared_from_this<EPDeviceInfo> {
 public:
  static std::shared_ptr<EPDeviceInfo> initWithPeer(const platform::bluetooth::PeerRef& peer);

  EPDeviceRef newPeripheralDeviceWithAdvertisementData_withRSSI(const platform::Value::Dictionary& advertisementData,
                                                                const platform::Value& rssi);
  EPDeviceRef newCentralDevice();
  // Drops the observer factory, the peer and the connector manager.
  void reset();
  bool isPairing() const;
  // Made on first use for a peripheral peer; nullptr for a central (or once reset).
  const std::shared_ptr<EPPeripheralObserverFactory>& peripheralFactory();
  // nullptr when the device is gone.
  EPResourceRef newConnectorWithDelegate(const std::shared_ptr<EPResourceOwnerDelegate>& owner);

  void device_peerDidInvalidate(const EPDeviceRef& device, const platform::bluetooth::PeerRef& peer) override;
  void deviceDidDeallocate(const EPDevice* device) override;
  void devicePairingFailure(const EPDeviceRef& device) override;
  void devicePairingSuccess(const EPDeviceRef& device) override;

  const platform::bluetooth::PeerRef& peer() const { return _peer; }
  const platform::UUID& uuid() const { return _uuid; }
  const std::optional<std::string>& btAddress() const { return _btAddress; }
  bool hasClassicDevice() const { return _hasClassicDevice; }
  bool deviceWasHere() const { return _deviceWasHere; }
  void setDeviceWasHere(bool here) { _deviceWasHere = here; }
  EPDeviceRef device() const { return _device.lock(); }
  void setDevice(const EPDeviceRef& device) { _device = device; }
  std::shared_ptr<EPDeviceInfoDelegate> delegate() const { return _delegate.lock(); }
  void setDelegate(const std::shared_ptr<EPDeviceInfoDelegate>& delegate) { _delegate = delegate; }
  const EPResourceManagerRef& connectors() const { return _connectors; }
  void setConnectors(EPResourceManagerRef connectors) { _connectors = std::move(connectors); }

  std::string className() const { return "EPDeviceInfo"; }
  std::string description() const;

  explicit EPDeviceInfo(platform::bluetooth::PeerRef peer);  // use initWithPeer

 private:
  bool _hasClassicDevice = false;
  bool _deviceWasHere = false;
  std::shared_ptr<EPPeripheralObserverFactory> _peripheralFactory;
  platform::bluetooth::PeerRef _peer;
  platform::UUID _uuid;
  std::optional<std::string> _btAddress;
  std::weak_ptr<EPDeviceInfoDelegate> _delegate;
  std::weak_ptr<EPDevice> _device;
  EPResourceManagerRef _connectors;
  platform::SequenceChecker _sequence;
};

// Lives on the factory queue, checked at each entry.
class EPDeviceCollection : public EPDeviceInfoDelegate, public std::enable_shared_from_this<EPDeviceCollection> {
 public:
  static constexpr double kPurgeInterval = 1.0;
  static constexpr double kPurgeLeeway = 0.5;

  // The delegate is held weakly: it owns the collection.
  static std::shared_ptr<EPDeviceCollection> initWithDelegate(const std::shared_ptr<EPDeviceCollectionDelegate>& delegate);
  ~EPDeviceCollection() override;

  // nullptr for a peer out of range (nothing recorded).
  EPDeviceRef newDeviceWithPeripheral_withAdvertisementData_withRSSI(const platform::bluetooth::PeripheralRef& peripheral,
                                                                     const platform::Value::Dictionary& advertisementData,
                                                                     const platform::Value& rssi);
  EPDeviceRef newDeviceWithPeer(const platform::bluetooth::PeerRef& peer);
  // The presence pass.
  void update();
  // Empties the device containers without events.
  void clear();
  void _updateTimer();

  void deviceInfo_peerDidInvalidate(const std::shared_ptr<EPDeviceInfo>& info,
                                    const platform::bluetooth::PeerRef& peer) override;
  void deviceInfoDeviceDidDeallocate(const std::shared_ptr<EPDeviceInfo>& info) override;
  void deviceInfoPairingFailure(const std::shared_ptr<EPDeviceInfo>& info) override;
  void deviceInfoPairingSuccess(const std::shared_ptr<EPDeviceInfo>& info) override;

  const std::map<platform::UUID, EPDeviceRef>& devicesDictionary() const { return _devicesDictionary; }
  const std::set<EPDeviceRef>& displayableDevices() const { return _displayableDevices; }
  const std::set<EPDeviceRef>& proximateDevices() const { return _proximateDevices; }
  const std::map<platform::UUID, std::shared_ptr<EPDeviceInfo>>& deviceInfos() const { return _deviceInfos; }
  std::shared_ptr<EPDeviceCollectionDelegate> delegate() const { return _delegate.lock(); }
  bool hasPurgeTimer() const { return _purgeTimer != nullptr; }
  int32_t maxDevicesSeen() const { return _maxDevicesSeen; }

  std::string className() const { return "EPDeviceCollection"; }

  EPDeviceCollection();  // use initWithDelegate

 private:
  using Event = void (EPDeviceCollectionDelegate::*)(const std::shared_ptr<EPDeviceCollection>&, const EPDeviceRef&);
  void queueEvent(Event event, const EPDeviceRef& device);
  void addDevice(const std::shared_ptr<EPDeviceInfo>& info, const EPDeviceRef& device);

  std::weak_ptr<EPDeviceCollectionDelegate> _delegate;
  std::map<platform::UUID, std::shared_ptr<EPDeviceInfo>> _deviceInfos;
  platform::DispatchTimerRef _purgeTimer;
  std::shared_ptr<EPDeviceCollection> me;
  platform::SequenceChecker _sequence;
  int32_t _maxDevicesSeen = 0;
  double _startTime = 0;
  std::map<platform::UUID, EPDeviceRef> _devicesDictionary;
  std::set<EPDeviceRef> _displayableDevices;
  std::set<EPDeviceRef> _proximateDevices;
};
