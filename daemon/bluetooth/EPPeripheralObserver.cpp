/*
 * Spreads the GATT events of one peer to several observers and gives them connectors to that peer.
 * The platform calls the factory, fanOut walks the live observers, and each observer looks up its
 * owner and passes the event on if the owner takes peripheral events. Requests go the other way:
 * an observer asks its factory, which asks the connector manager for the peer's identifier.
 * Observers hold the factory strongly while the factory lists them weakly, so the two do not keep
 * each other alive.
 */
#include "daemon/bluetooth/EPPeripheralObserver.h"

#include "daemon/bluetooth/EPFactory.h"
#include "daemon/foundation/VKQueue.h"

using platform::bluetooth::CharacteristicRef;
using platform::bluetooth::PeripheralDelegate;
using platform::bluetooth::PeripheralRef;
using platform::bluetooth::ServiceRef;

// ---------------------------------------------------------------------------------------
// EPPeripheralObserver

std::shared_ptr<EPPeripheralObserverFactory> EPPeripheralObserver::factory() const {
  // The unchecked cast holds because observers are made by the factory's resourceClass. An
  // observer not yet bound to a manager gives nullptr, which peripheral() and
  // newConnectorWithDelegate pass on.
  return std::static_pointer_cast<EPPeripheralObserverFactory>(_resourceManager);
}

PeripheralRef EPPeripheralObserver::peripheral() const {
  auto f = factory();
  return f ? f->peripheral() : nullptr;
}

bool EPPeripheralObserver::isPeripheral(const PeripheralRef& peripheral) const {
  auto ours = this->peripheral();
  // Identifiers are compared, not pointers, so a second object for the same peer still matches.
  // With either side null the answer is false, even when both are.
  return peripheral && ours && peripheral->identifier() == ours->identifier();
}

std::shared_ptr<EPPeripheralConnector> EPPeripheralObserver::newConnectorWithDelegate(
    const std::shared_ptr<EPResourceOwnerDelegate>& owner) {
  auto f = factory();
  return f ? f->newConnectorWithDelegate(owner) : nullptr;
}

std::shared_ptr<PeripheralDelegate> EPPeripheralObserver::eventOwner(const char* event) const {
  auto owner = _ownerDelegate.lock();
  // An owner need not take peripheral events, so a run-time cast finds out; an owner already gone
  // casts to nullptr as well. The strong pointer returned keeps the owner alive through the call
  // that follows.
  auto events = std::dynamic_pointer_cast<PeripheralDelegate>(owner);
  if (!events) return nullptr;
  epLibraryLog()->logDefault("EPPeripheralObserver[%p]: Calling %@ on %@[%p]", this, event, owner->className(),
                             owner.get());
  return events;
}

void EPPeripheralObserver::peripheralDidDiscoverServices(const PeripheralRef& peripheral,
                                                         const platform::ErrorRef& error) {
  if (auto owner = eventOwner("peripheral:didDiscoverServices:")) owner->peripheralDidDiscoverServices(peripheral, error);
}

void EPPeripheralObserver::peripheralDidDiscoverCharacteristics(const PeripheralRef& peripheral,
                                                                const ServiceRef& service,
                                                                const platform::ErrorRef& error) {
  if (auto owner = eventOwner("peripheral:didDiscoverCharacteristicsForService:error:"))
    owner->peripheralDidDiscoverCharacteristics(peripheral, service, error);
}

void EPPeripheralObserver::peripheralDidWriteValue(const PeripheralRef& peripheral,
                                                   const CharacteristicRef& characteristic,
                                                   const platform::ErrorRef& error) {
  if (auto owner = eventOwner("peripheral:didWriteValueForCharacteristic:error:"))
    owner->peripheralDidWriteValue(peripheral, characteristic, error);
}

void EPPeripheralObserver::peripheralDidUpdateValue(const PeripheralRef& peripheral,
                                                    const CharacteristicRef& characteristic,
                                                    const platform::ErrorRef& error) {
  if (auto owner = eventOwner("peripheral:didUpdateValueForCharacteristic:error:"))
    owner->peripheralDidUpdateValue(peripheral, characteristic, error);
}

// ---------------------------------------------------------------------------------------
// EPPeripheralObserverFactory

std::shared_ptr<EPPeripheralObserverFactory> EPPeripheralObserverFactory::initWithPeripheral(
    const PeripheralRef& peripheral) {
  auto made = std::make_shared<EPPeripheralObserverFactory>(peripheral);
  // A constructor has no shared pointer to its own object yet, so the factory is registered as
  // delegate here, once make_shared has returned. With a null peripheral the factory still exists,
  // but has no peer to hear from.
  if (peripheral) peripheral->setDelegate(std::static_pointer_cast<PeripheralDelegate>(made));
  return made;
}

EPPeripheralObserverFactory::EPPeripheralObserverFactory(PeripheralRef peripheral)
    : EPNullResourceManager(EPFactory::queue()), _peripheral(std::move(peripheral)) {}

EPResourceClass EPPeripheralObserverFactory::resourceClass() const {
  // Decides the type that newResourceWithDelegate builds; the static casts in
  // newObserverWithDelegate and fanOut are valid only while this makes EPPeripheralObserver or a
  // subclass.
  return {EPPeripheralObserver::kClassName, [] { return std::make_shared<EPPeripheralObserver>(); }};
}

std::shared_ptr<EPPeripheralObserver> EPPeripheralObserverFactory::newObserverWithDelegate(
    const std::shared_ptr<EPResourceOwnerDelegate>& owner) {
  VESK_CHECK_SEQUENCE(_sequence);
  // The first observer makes the null manager available at once, but its owner is told in a later
  // turn of the queue, after this has returned.
  return std::static_pointer_cast<EPPeripheralObserver>(newResourceWithDelegate(owner));
}

const std::shared_ptr<EPPeripheralConnectorManager>& EPPeripheralObserverFactory::connectorManager() {
  VESK_CHECK_SEQUENCE(_sequence);
  // A null result is not kept as an answer: if the registry gave nullptr, the next call asks
  // again. Without a peripheral there is no identifier to ask with, so the result stays nullptr.
  if (!_connectorManager && _peripheral) {
    _connectorManager = EPPeripheralConnectorManagerFactory::sharedConnectorManagerFactory()->connectorManagerWithUuid(
        _peripheral->identifier());
  }
  return _connectorManager;
}

std::shared_ptr<EPPeripheralConnector> EPPeripheralObserverFactory::newConnectorWithDelegate(
    const std::shared_ptr<EPResourceOwnerDelegate>& owner) {
  VESK_CHECK_SEQUENCE(_sequence);
  const auto& manager = connectorManager();
  return manager ? manager->newConnectorWithDelegate(owner) : nullptr;
}

void EPPeripheralObserverFactory::peripheralDidDiscoverServices(const PeripheralRef& peripheral,
                                                                const platform::ErrorRef& error) {
  VESK_CHECK_SEQUENCE(_sequence);
  // An observer may invalidate itself or a sibling in its callback: the walk uses a copy of the
  // list and skips handles invalidated before their turn.
  fanOut([&](EPPeripheralObserver& o) { o.peripheralDidDiscoverServices(peripheral, error); });
}

void EPPeripheralObserverFactory::peripheralDidDiscoverCharacteristics(const PeripheralRef& peripheral,
                                                                       const ServiceRef& service,
                                                                       const platform::ErrorRef& error) {
  VESK_CHECK_SEQUENCE(_sequence);
  fanOut([&](EPPeripheralObserver& o) { o.peripheralDidDiscoverCharacteristics(peripheral, service, error); });
}

void EPPeripheralObserverFactory::peripheralDidWriteValue(const PeripheralRef& peripheral,
                                                          const CharacteristicRef& characteristic,
                                                          const platform::ErrorRef& error) {
  VESK_CHECK_SEQUENCE(_sequence);
  fanOut([&](EPPeripheralObserver& o) { o.peripheralDidWriteValue(peripheral, characteristic, error); });
}

void EPPeripheralObserverFactory::peripheralDidUpdateValue(const PeripheralRef& peripheral,
                                                           const CharacteristicRef& characteristic,
                                                           const platform::ErrorRef& error) {
  VESK_CHECK_SEQUENCE(_sequence);
  // Logged once per event, whatever the number of observers.
  clientLog()->logDefault("didUpdateValueForCharacteristic was called");
  fanOut([&](EPPeripheralObserver& o) { o.peripheralDidUpdateValue(peripheral, characteristic, error); });
}
