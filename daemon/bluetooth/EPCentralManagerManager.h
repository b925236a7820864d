#pragma once

// The one platform central manager of the process, shared through handles. The manager
// is the platform object's delegate and fans its events out to the live handles; each
// handle passes them to its owner when the owner adopts the central-manager events.
// The manager lives on the factory queue, checked at each entry; its handles hear events
// only from it.

#include <memory>
#include <string>
#include <utility>

#include "daemon/bluetooth/EPResource.h"
#include "platform/bluetooth/bluetooth.h"

inline constexpr const char* EPCentralManagerErrorDomain = "com.orvix.extensiblepair.tandrel.centralmanager";

// Availability and error for a role object's power state, errors in `domain`.
std::pair<EPResourceAvailability, platform::ErrorRef> EPAvailabilityForManagerState(
    platform::bluetooth::ManagerState state, const char* domain);

class EPCentralManagerManager;

// The platform central manager's events: a handle passes each to its owner, the
// manager fans each out to its handles.
#define EP_CENTRAL_MANAGER_EVENTS                                                                             \
  void centralManagerDidUpdateState(const platform::bluetooth::CentralManagerRef& central) override;          \
  void centralManagerDidConnectPeripheral(const platform::bluetooth::CentralManagerRef& central,              \
                                          const platform::bluetooth::PeripheralRef& peripheral) override;     \
  void centralManagerDidDisconnectPeripheral(const platform::bluetooth::CentralManagerRef& central,           \
                                             const platform::bluetooth::PeripheralRef& peripheral,            \
                                             const platform::ErrorRef& error) override;                       \
  void centralManagerConnectionStateDidChange(const platform::bluetooth::CentralManagerRef& central,          \
                                              const platform::bluetooth::PeripheralRef& peripheral) override; \
  void centralManagerDidFailToConnectPeripheral(const platform::bluetooth::CentralManagerRef& central,        \
                                                const platform::bluetooth::PeripheralRef& peripheral,         \
                                                const platform::ErrorRef& error) override;                    \
  void centralManagerDidDiscoverPeripheral(const platform::bluetooth::CentralManagerRef& central,             \
                                           const platform::bluetooth::PeripheralRef& peripheral,              \
                                           const platform::Value::Dictionary& advertisementData,              \
                                           const platform::Value& rssi) override;

class EPCentralManager : public EPEventResource<platform::bluetooth::CentralManagerDelegate> {
 public:
  static constexpr const char* kClassName = "EPCentralManager";
  std::shared_ptr<EPCentralManagerManager> managerManager() const;
  platform::bluetooth::CentralManagerRef manager() const;
  std::string className() const override { return kClassName; }

  // Events from the manager, passed on to the owner.
  EP_CENTRAL_MANAGER_EVENTS
};

class EPCentralManagerManager
    : public EPEventResourceManager<EPCentralManager, platform::bluetooth::CentralManagerDelegate> {
 public:
  EPCentralManagerManager();  // on EPFactory.queue
  explicit EPCentralManagerManager(platform::DispatchQueueRef queue);

  std::shared_ptr<EPCentralManager> newManagerWithDelegate(const std::shared_ptr<EPResourceOwnerDelegate>& owner);
  const platform::bluetooth::CentralManagerRef& manager() const { return _manager; }
  // Name of a peripheral connection state; nullptr for other values.
  static const char* stringForPeripheralState(int32_t state);

  std::string className() const override { return "EPCentralManagerManager"; }

  EP_CENTRAL_MANAGER_EVENTS

 protected:
  void createResource() override;
  void destroyResource() override;

 private:
  platform::bluetooth::CentralManagerRef _manager;
};
