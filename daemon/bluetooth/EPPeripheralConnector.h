#pragma once

// Connectors: a handle means "this peer must stay connected". One manager per peripheral
// identifier finds the peer through the layer's shared scan, connects, reports availability
// 1 exactly while connected, and lets the connection go a short while after the last handle
// (the connect persistence timer), so that back-to-back users do not reconnect.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "daemon/bluetooth/EPCentralManagerManager.h"
#include "daemon/bluetooth/EPResource.h"
#include "platform/bluetooth/bluetooth.h"
#include "platform/dispatch/timer.h"
#include "platform/runtime/uuid.h"

// What a connector needs of the layer's shared scan: while a discoverer handle is held the
// scan runs; the handle finds the platform peripheral of a peer the scan has seen, and its
// owner hears when a peer appears.
class EPConnectorDiscoverer {
 public:
  virtual ~EPConnectorDiscoverer() = default;
  // nullptr while the scan has not seen the peer.
  virtual platform::bluetooth::PeripheralRef peripheralForDeviceWithUUID(const platform::UUID& uuid) const = 0;
};

class EPConnectorDiscovererDelegate {
 public:
  virtual ~EPConnectorDiscovererDelegate() = default;
  virtual void discovererDeviceDidAppear(const platform::UUID& uuid) = 0;
};

// How connectors reach the scan: the scan manager installs this once it exists. Without it
// a connector waits in Discovering.
struct EPConnectorDiscovery {
  std::function<void(bool)> setShouldScanForProximity;
  std::function<std::shared_ptr<EPConnectorDiscoverer>(const std::shared_ptr<EPConnectorDiscovererDelegate>&)>
      newDiscovererWithDelegate;
};

// EPPeripheralConnectorState
enum : uint32_t {
  EPPeripheralConnectorStateDisconnected = 0,
  EPPeripheralConnectorStateDiscovering = 1,
  EPPeripheralConnectorStateConnecting = 2,
  EPPeripheralConnectorStateConnected = 3,
};
using EPPeripheralConnectorState = uint32_t;

class EPPeripheralConnectorManager;

class EPPeripheralConnector : public EPResource {
 public:
  static constexpr const char* kClassName = "EPPeripheralConnector";
  std::string className() const override { return kClassName; }
  std::shared_ptr<EPPeripheralConnectorManager> manager() const;

  void setPeripheralConnectorShouldForceDisconnect();
  void peripheralWasInvalidated();
};

// Lives on the factory queue (a resource manager's), checked at each entry.
class EPPeripheralConnectorManager : public EPResourceManager,
                                     public EPResourceOwnerDelegate,
                                     public EPConnectorDiscovererDelegate,
                                     public platform::bluetooth::CentralManagerDelegate {
 public:
  static constexpr const char* kPreferencesDomain = "com.orvix.VeskRegistry";
  static constexpr const char* kPersistencePreferenceKey = "connectPersistenceTimerDurationMilliseconds";
  static constexpr double kDefaultConnectPersistenceTimerDuration = 1.0;

  static std::shared_ptr<EPPeripheralConnectorManager> initWithUuid(const platform::UUID& uuid);
  explicit EPPeripheralConnectorManager(const platform::UUID& uuid);  // use initWithUuid
  ~EPPeripheralConnectorManager() override;

  static std::string stringForEPPeripheralConnectorState(EPPeripheralConnectorState state);

  EPResourceClass resourceClass() const override;
  std::shared_ptr<EPPeripheralConnector> newConnectorWithDelegate(const std::shared_ptr<EPResourceOwnerDelegate>& owner);

  const platform::UUID& uuid() const { return _uuid; }
  double connectPersistenceTimerDuration() const { return _connectPersistenceTimerDuration; }
  EPPeripheralConnectorState state() const { return _state; }
  bool isConnected() const { return _lastState == EPPeripheralConnectorStateConnected; }
  const std::shared_ptr<EPConnectorDiscoverer>& discoverer() const { return _discoverer; }
  bool needsResourceWithExpiry() const;

  void setPeripheralConnectorShouldForceDisconnect() { _forceDisconnect = true; }
  bool forceDisconnect() const { return _forceDisconnect; }
  void peripheralWasInvalidated();
  void cancelPeripheralConnection(const platform::bluetooth::PeripheralRef& peripheral);
  void update();

  std::string className() const override { return "EPPeripheralConnectorManager"; }

  // Handles' availability changed (central manager or discoverer).
  void resourceAvailabilityDidChange(const EPResourceRef& resource) override;
  void discovererDeviceDidAppear(const platform::UUID& uuid) override;
  void centralManagerDidConnectPeripheral(const platform::bluetooth::CentralManagerRef& central,
                                          const platform::bluetooth::PeripheralRef& peripheral) override;
  void centralManagerDidDisconnectPeripheral(const platform::bluetooth::CentralManagerRef& central,
                                             const platform::bluetooth::PeripheralRef& peripheral,
                                             const platform::ErrorRef& error) override;
  void centralManagerConnectionStateDidChange(const platform::bluetooth::CentralManagerRef& central,
                                              const platform::bluetooth::PeripheralRef& peripheral) override;

 protected:
  void createResource() override;
  void destroyResource() override;

 private:
  void setState(EPPeripheralConnectorState state);
  void queueUpdate();
  void setConnectPersistenceTimer();
  void clearConnectPersistenceTimer();
  bool centralAvailable() const;
  bool isOurs(const platform::bluetooth::PeripheralRef& peripheral) const;

  platform::UUID _uuid;
  double _connectPersistenceTimerDuration = kDefaultConnectPersistenceTimerDuration;
  bool _forceDisconnect = false;
  EPPeripheralConnectorState _state = EPPeripheralConnectorStateDisconnected;
  platform::DispatchTimerRef _connectPersistenceTimer;
  platform::bluetooth::PeripheralRef _captivePeripheral;
  std::shared_ptr<EPPeripheralConnectorManager> me;
  std::shared_ptr<EPConnectorDiscoverer> _discoverer;
  std::shared_ptr<EPCentralManager> _central;
  EPPeripheralConnectorState _lastState = EPPeripheralConnectorStateDisconnected;
};

// One connector manager per peripheral identifier, for the whole process. The registry
// holds its managers weakly: a caller keeps what it takes.
class EPPeripheralConnectorManagerFactory {
 public:
  static const std::shared_ptr<EPPeripheralConnectorManagerFactory>& sharedConnectorManagerFactory();

  std::shared_ptr<EPPeripheralConnectorManager> connectorManagerWithUuid(const platform::UUID& uuid);
  bool isConnected(const platform::UUID& uuid);

  // The scan, as the connectors reach it (see EPConnectorDiscovery).
  void setDiscovery(EPConnectorDiscovery discovery) { _discovery = std::move(discovery); }
  const EPConnectorDiscovery& discovery() const { return _discovery; }

  std::string className() const { return "EPPeripheralConnectorManagerFactory"; }

 private:
  std::map<platform::UUID, std::weak_ptr<EPPeripheralConnectorManager>> _connectorManagers;
  EPConnectorDiscovery _discovery;
};
