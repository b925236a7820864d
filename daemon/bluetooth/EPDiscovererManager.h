#pragma once

// The layer's one scan. However many components want to find peers, one scan of the
// platform central manager runs while at least one discoverer handle lives. Every
// advertisement goes into the scan manager's device collection, whose events reach every
// discoverer's owner. The scan manager also keeps a small health state of Bluetooth: it
// may have failed when a scan by service hears nothing for 10 s or pairings keep failing,
// and it is working after a pairing succeeded.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/bluetooth/EPCentralManagerManager.h"
#include "daemon/bluetooth/EPDeviceCollection.h"
#include "daemon/bluetooth/EPResource.h"
#include "daemon/foundation/VKPowerAssertion.h"
#include "platform/bluetooth/bluetooth.h"
#include "platform/dispatch/timer.h"
#include "platform/runtime/date.h"

class EPDiscoverer;
class EPDiscovererManager;

// Bluetooth health state.
enum : uint32_t {
  EPBluetoothStateNone = 0,
  EPBluetoothStateWorking = 1,
  EPBluetoothStateMayHaveFailed = 2,
};

// All optional; the bool beside the two health reports says whether the owner takes them.
class EPDiscovererDelegate {
 public:
  virtual ~EPDiscovererDelegate() = default;
  virtual std::string className() const = 0;
  virtual void discoverer_deviceDidAppear(const std::shared_ptr<EPDiscoverer>&, const EPDeviceRef&) {}
  virtual void discoverer_deviceDidUpdate(const std::shared_ptr<EPDiscoverer>&, const EPDeviceRef&) {}
  virtual void discoverer_deviceDidBecomeDisplayable(const std::shared_ptr<EPDiscoverer>&, const EPDeviceRef&) {}
  virtual void discoverer_deviceDidBecomeProximate(const std::shared_ptr<EPDiscoverer>&, const EPDeviceRef&) {}
  virtual void discoverer_deviceDidDisappear(const std::shared_ptr<EPDiscoverer>&, const EPDeviceRef&) {}
  virtual void discoverer_deviceDidBecomeUndisplayable(const std::shared_ptr<EPDiscoverer>&, const EPDeviceRef&) {}
  virtual void discoverer_deviceDidBecomeUnproximate(const std::shared_ptr<EPDiscoverer>&, const EPDeviceRef&) {}
  virtual bool implements_discovererBluetoothMayHaveFailed() const { return false; }
  virtual void discovererBluetoothMayHaveFailed(const std::shared_ptr<EPDiscoverer>&) {}
  virtual bool implements_discovererBluetoothIsWorking() const { return false; }
  virtual void discovererBluetoothIsWorking(const std::shared_ptr<EPDiscoverer>&) {}
};

// A user's handle on the shared scan. It keeps the scan manager alive, never its owner.
class EPDiscoverer : public EPDeviceCollectionDelegate, public std::enable_shared_from_this<EPDiscoverer> {
 public:
  static std::shared_ptr<EPDiscoverer> initWithManager_withDelegate(const std::shared_ptr<EPDiscovererManager>& manager,
                                                                    const std::shared_ptr<EPDiscovererDelegate>& delegate);
  ~EPDiscoverer() override;

  std::map<platform::UUID, EPDeviceRef> devices() const;
  std::set<EPDeviceRef> displayableDevices() const;
  std::set<EPDeviceRef> proximateDevices() const;
  void clear();

  const std::shared_ptr<EPDiscovererManager>& manager() const { return _manager; }
  std::shared_ptr<EPDiscovererDelegate> delegate() const { return _delegate.lock(); }

  void collection_deviceDidAppear(const std::shared_ptr<EPDeviceCollection>&, const EPDeviceRef&) override;
  void collection_deviceDidUpdate(const std::shared_ptr<EPDeviceCollection>&, const EPDeviceRef&) override;
  void collection_deviceDidBecomeDisplayable(const std::shared_ptr<EPDeviceCollection>&, const EPDeviceRef&) override;
  void collection_deviceDidBecomeProximate(const std::shared_ptr<EPDeviceCollection>&, const EPDeviceRef&) override;
  void collection_deviceDidDisappear(const std::shared_ptr<EPDeviceCollection>&, const EPDeviceRef&) override;
  void collection_deviceDidBecomeUndisplayable(const std::shared_ptr<EPDeviceCollection>&, const EPDeviceRef&) override;
  void collection_deviceDidBecomeUnproximate(const std::shared_ptr<EPDeviceCollection>&, const EPDeviceRef&) override;
  void collection_deviceInfoDidDealloc(const std::shared_ptr<EPDeviceCollection>&,
                                       const std::shared_ptr<EPDeviceInfo>&) override {}
  void discovererBluetoothMayHaveFailed();
  void discovererBluetoothIsWorking();

  std::string className() const { return "EPDiscoverer"; }

  EPDiscoverer() = default;  // use initWithManager_withDelegate

 private:
  using DeviceEvent = void (EPDiscovererDelegate::*)(const std::shared_ptr<EPDiscoverer>&, const EPDeviceRef&);
  void pass(DeviceEvent event, const char* selector, const EPDeviceRef& device);

  std::shared_ptr<EPDiscovererManager> _manager;
  std::weak_ptr<EPDiscovererDelegate> _delegate;
};

// Lives on the factory queue, checked at each entry. A discoverer let go elsewhere (by its
// owner's destructor) reaches it through a block on that queue.
class EPDiscovererManager : public EPDeviceCollectionDelegate,
                            public EPResourceOwnerDelegate,
                            public platform::bluetooth::CentralManagerDelegate,
                            public std::enable_shared_from_this<EPDiscovererManager> {
 public:
  static constexpr const char* kPowerActivityName = "EPDiscoverer";
  static constexpr double kDiscoveryWatchdogSeconds = 10.0;
  static constexpr int32_t kPairingFailuresBeforeReport = 3;

  // Registers the power-activity group, makes the collection and queues the first update.
  static std::shared_ptr<EPDiscovererManager> create();
  ~EPDiscovererManager() override;

  std::shared_ptr<EPDiscoverer> newDiscovererWithDelegate(const std::shared_ptr<EPDiscovererDelegate>& owner);
  void removeDiscoverer(const EPDiscoverer* discoverer);
  void update();

  const std::optional<std::vector<platform::UUID>>& discoverDeviceUUIDs() const { return _discoverDeviceUUIDs; }
  void setDiscoverDeviceUUIDs(const std::optional<std::vector<platform::UUID>>& uuids);
  bool scanForProximity() const { return _scanForProximity; }
  void setScanForProximity(bool scan);

  void clear();
  const std::map<platform::UUID, EPDeviceRef>& devicesDictionary() const;
  const std::shared_ptr<EPDeviceCollection>& deviceCollection() const { return _deviceCollection; }
  void recordButtonPress(uint64_t responseFlags);

  // Discovery watchdog.
  void clearAndStartDiscoveryCounter();
  void cancelDiscoveryCounter();
  void _setTimerDuration_withBlock(double seconds, std::function<void()> block);

  // Makes the connectors find their peers through this scan.
  void installConnectorDiscovery();

  // State, for diagnostics and tests.
  bool isScanning() const { return _isScanning; }
  uint32_t bluetoothState() const { return _bluetoothState; }
  int32_t pairingFailures() const { return _pairingFailures; }
  bool hasCentral() const { return _central != nullptr; }
  bool holdsPowerAssertion() const { return _powerAssertion != nullptr; }
  double ttrDuration() const { return _ttrDuration; }

  std::string className() const override { return "EPDiscovererManager"; }

  // Collection events, passed to every discoverer.
  void collection_deviceDidAppear(const std::shared_ptr<EPDeviceCollection>&, const EPDeviceRef&) override;
  void collection_deviceDidBecomeDisplayable(const std::shared_ptr<EPDeviceCollection>&, const EPDeviceRef&) override;
  void collection_deviceDidBecomeProximate(const std::shared_ptr<EPDeviceCollection>&, const EPDeviceRef&) override;
  void collection_deviceDidUpdate(const std::shared_ptr<EPDeviceCollection>&, const EPDeviceRef&) override;
  void collection_deviceDidDisappear(const std::shared_ptr<EPDeviceCollection>&, const EPDeviceRef&) override;
  void collection_deviceDidBecomeUndisplayable(const std::shared_ptr<EPDeviceCollection>&, const EPDeviceRef&) override;
  void collection_deviceDidBecomeUnproximate(const std::shared_ptr<EPDeviceCollection>&, const EPDeviceRef&) override;
  void collection_deviceInfoDidDealloc(const std::shared_ptr<EPDeviceCollection>&,
                                       const std::shared_ptr<EPDeviceInfo>&) override;
  void collectionPairingFailure(const std::shared_ptr<EPDeviceCollection>&) override;
  void collectionPairingSuccess(const std::shared_ptr<EPDeviceCollection>&) override;

  void resourceAvailabilityDidChange(const EPResourceRef& resource) override;
  void centralManagerDidDiscoverPeripheral(const platform::bluetooth::CentralManagerRef& central,
                                           const platform::bluetooth::PeripheralRef& peripheral,
                                           const platform::Value::Dictionary& advertisementData,
                                           const platform::Value& rssi) override;

  EPDiscovererManager();  // use create

 private:
  std::vector<std::shared_ptr<EPDiscoverer>> liveDiscoverers() const;
  bool centralAvailable() const;
  void restartScan(const char* reason);
  void queueUpdate();
  template <typename Event>
  void toDiscoverers(const Event& event) {
    for (const auto& d : liveDiscoverers()) event(*d);
  }

  std::shared_ptr<EPCentralManager> _central;
  bool _isScanning = false;
  std::vector<std::weak_ptr<EPDiscoverer>> _discoverers;
  int32_t _pairingFailures = 0;
  uint32_t _newBluetoothState = EPBluetoothStateNone;
  uint32_t _bluetoothState = EPBluetoothStateNone;
  platform::DispatchTimerRef _currentTimer;
  platform::SequenceChecker _sequence;
  bool _wasNeedingDiscovering = false;
  int32_t _discoveryCounter = 0;
  double _discoveryStartTime = 0;
  double _ttrDate = 0;
  double _ttrDuration = 0;
  std::shared_ptr<VKPowerAssertionActivity> _powerAssertion;
  bool _scanForProximity = false;
  std::optional<std::vector<platform::UUID>> _discoverDeviceUUIDs;
  std::shared_ptr<EPDeviceCollection> _deviceCollection;
};
