#pragma once

// A remote peripheral has one delegate; several components talk to the same peer at once.
// The observer factory is that one delegate and fans the peer's GATT events out to its
// observer handles, each with its own owner. It also reaches the peer's connector manager.
// The factory lives on the factory queue, checked at each entry; an observer hears events
// only from it and makes connectors through it.

#include <cstdint>
#include <memory>
#include <string>

#include "daemon/bluetooth/EPPeripheralConnector.h"
#include "daemon/bluetooth/EPResource.h"
#include "platform/bluetooth/bluetooth.h"

class EPPeripheralObserverFactory;

// The platform's attribute-protocol result after which a read or write is made again after
// a new discovery.
inline constexpr int64_t EPAttributeProtocolReconnectCode = 241;

// A peer's events: the factory fans each out to its observers, and an observer passes
// each to its owner.
#define EP_PERIPHERAL_EVENTS                                                                      \
  void peripheralDidDiscoverServices(const platform::bluetooth::PeripheralRef& peripheral,        \
                                     const platform::ErrorRef& error) override;                   \
  void peripheralDidDiscoverCharacteristics(const platform::bluetooth::PeripheralRef& peripheral, \
                                            const platform::bluetooth::ServiceRef& service,       \
                                            const platform::ErrorRef& error) override;            \
  void peripheralDidWriteValue(const platform::bluetooth::PeripheralRef& peripheral,              \
                               const platform::bluetooth::CharacteristicRef& characteristic,      \
                               const platform::ErrorRef& error) override;                         \
  void peripheralDidUpdateValue(const platform::bluetooth::PeripheralRef& peripheral,             \
                                const platform::bluetooth::CharacteristicRef& characteristic,     \
                                const platform::ErrorRef& error) override;

// Its owner (delegate) takes the peer's events when it adopts PeripheralDelegate.
class EPPeripheralObserver : public EPNullResource, public platform::bluetooth::PeripheralDelegate {
 public:
  static constexpr const char* kClassName = "EPPeripheralObserver";
  std::string className() const override { return kClassName; }

  std::shared_ptr<EPPeripheralObserverFactory> factory() const;
  platform::bluetooth::PeripheralRef peripheral() const;
  // Whether `peripheral` is the peer observed (the same identifier).
  bool isPeripheral(const platform::bluetooth::PeripheralRef& peripheral) const;
  std::shared_ptr<EPResourceOwnerDelegate> delegate() const { return ownerDelegate(); }
  void setDelegate(const std::shared_ptr<EPResourceOwnerDelegate>& delegate) { setOwnerDelegate(delegate); }
  std::shared_ptr<EPPeripheralConnector> newConnectorWithDelegate(const std::shared_ptr<EPResourceOwnerDelegate>& owner);

  EP_PERIPHERAL_EVENTS

 private:
  // The owner as a receiver of the peer's events, nullptr when it does not take them.
  std::shared_ptr<platform::bluetooth::PeripheralDelegate> eventOwner(const char* event) const;
};

class EPPeripheralObserverFactory : public EPNullResourceManager, public platform::bluetooth::PeripheralDelegate {
 public:
  // Becomes the peripheral's delegate.
  static std::shared_ptr<EPPeripheralObserverFactory> initWithPeripheral(const platform::bluetooth::PeripheralRef& peripheral);
  explicit EPPeripheralObserverFactory(platform::bluetooth::PeripheralRef peripheral);  // use initWithPeripheral

  EPResourceClass resourceClass() const override;
  std::string className() const override { return "EPPeripheralObserverFactory"; }

  const platform::bluetooth::PeripheralRef& peripheral() const { return _peripheral; }
  std::shared_ptr<EPPeripheralObserver> newObserverWithDelegate(const std::shared_ptr<EPResourceOwnerDelegate>& owner);
  // Taken from the connector registry on first use and kept.
  const std::shared_ptr<EPPeripheralConnectorManager>& connectorManager();
  std::shared_ptr<EPPeripheralConnector> newConnectorWithDelegate(const std::shared_ptr<EPResourceOwnerDelegate>& owner);

  EP_PERIPHERAL_EVENTS

 private:
  template <typename Event>
  void fanOut(const Event& event) {
    enumerateResourcesWithBlock([&](const EPResourceRef& r) { event(static_cast<EPPeripheralObserver&>(*r)); });
  }

  platform::bluetooth::PeripheralRef _peripheral;
  std::shared_ptr<EPPeripheralConnectorManager> _connectorManager;
};
