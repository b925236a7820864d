/*
 * Shares a single platform peripheral manager among several owners. An owner asks
 * newManagerWithDelegate for a handle; events then travel from the platform object to
 * EPPeripheralManagerManager, from there to its handles, and from each handle to its owner. Both
 * classes declare the same event methods through one macro, so an event keeps one shape along the
 * whole path. The createResource and destroyResource overrides tie the platform object to the
 * presence of handles, not to the life of the manager class.
 */
#pragma once

// The one platform peripheral manager of the process, shared through handles; the twin
// of EPCentralManagerManager. The manager lives on the factory queue, checked at each
// entry; its handles hear events only from it.

#include <memory>
#include <string>
#include <vector>

#include "daemon/bluetooth/EPResource.h"
#include "platform/bluetooth/bluetooth.h"

// The domain is part of an error's identity: EPErrorsEqual compares it as well as the code, so
// code 1 here and code 1 in another domain are different errors, and a change from one to the
// other is still reported.
inline constexpr const char* EPPeripheralManagerErrorDomain = "com.orvix.extensiblepair.tandrel.peripheralmanager";

class EPPeripheralManagerManager;

// The platform peripheral manager's events: a handle passes each to its owner, the
// manager fans each out to its handles.
#define EP_PERIPHERAL_MANAGER_EVENTS                                                                                  \
  void peripheralManagerDidUpdateState(const platform::bluetooth::PeripheralManagerRef& peripheral) override;         \
  void peripheralManagerDidAddService(const platform::bluetooth::PeripheralManagerRef& peripheral,                    \
                                      const platform::bluetooth::ServiceRef& service,                                 \
                                      const platform::ErrorRef& error) override;                                      \
  void peripheralManagerDidReceiveReadRequest(const platform::bluetooth::PeripheralManagerRef& peripheral,            \
                                              const platform::bluetooth::ATTRequestRef& request) override;            \
  void peripheralManagerDidReceiveWriteRequests(                                                                      \
      const platform::bluetooth::PeripheralManagerRef& peripheral,                                                    \
      const std::vector<platform::bluetooth::ATTRequestRef>& requests) override;                                      \
  void peripheralManagerDidStartAdvertising(const platform::bluetooth::PeripheralManagerRef& peripheral,              \
                                            const platform::ErrorRef& error) override;                                \
  void peripheralManagerIsReadyToUpdateSubscribers(                                                                   \
      const platform::bluetooth::PeripheralManagerRef& peripheral) override;                                          \
  void peripheralManagerCentralDidSubscribe(const platform::bluetooth::PeripheralManagerRef& peripheral,              \
                                            const platform::bluetooth::CentralRef& central,                           \
                                            const platform::bluetooth::CharacteristicRef& characteristic) override;   \
  void peripheralManagerCentralDidUnsubscribe(const platform::bluetooth::PeripheralManagerRef& peripheral,            \
                                              const platform::bluetooth::CentralRef& central,                         \
                                              const platform::bluetooth::CharacteristicRef& characteristic) override;

class EPPeripheralManager : public EPEventResource<platform::bluetooth::PeripheralManagerDelegate> {
 public:
  static constexpr const char* kClassName = "EPPeripheralManager";
  std::shared_ptr<EPPeripheralManagerManager> managerManager() const;
  platform::bluetooth::PeripheralManagerRef manager() const;
  std::string className() const override { return kClassName; }

  // Each entry carries override, so a signature that no longer matches the delegate interface
  // stops the build here and in the manager.
  EP_PERIPHERAL_MANAGER_EVENTS
};

class EPPeripheralManagerManager
    : public EPEventResourceManager<EPPeripheralManager, platform::bluetooth::PeripheralManagerDelegate> {
 public:
  EPPeripheralManagerManager();  // on EPFactory.queue
  explicit EPPeripheralManagerManager(platform::DispatchQueueRef queue);

  // The caller has to keep the returned handle: the manager's list is weak, so a handle dropped at
  // once no longer counts as a user.
  std::shared_ptr<EPPeripheralManager> newManagerWithDelegate(const std::shared_ptr<EPResourceOwnerDelegate>& owner);
  const platform::bluetooth::PeripheralManagerRef& manager() const { return _manager; }

  std::string className() const override { return "EPPeripheralManagerManager"; }

  EP_PERIPHERAL_MANAGER_EVENTS

 protected:
  // Hooks of the base manager, run only when the need changes: live handles going from 0 to 1
  // create, 1 to 2 and 2 to 1 do nothing, 1 to 0 destroys.
  void createResource() override;
  void destroyResource() override;

 private:
  platform::bluetooth::PeripheralManagerRef _manager;
};
