/*
 * Waits until the default paired device is connected, then sends the migrated-away message and
 * reports completion; if the wait runs out first, it records a timeout error instead. The start,
 * the connectivity callback and the timer all lead to update(), which decides from the current
 * state rather than from what woke it. _finished makes the outcome happen once, and an empty
 * _timer means that the wait is over.
 */
#include "daemon/migration/EPSagaTransactionRequestUnpair.h"

#include "daemon/foundation/VKQueue.h"
#include "daemon/messaging/VKRemoteObjectCloud.h"
#include "daemon/migration/EPSagaStepServices.h"
#include "daemon/migration/EPServiceRegistry.h"

void EPSagaTransactionRequestUnpair::beginTransactionWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>& registry) {
  takeEntryQueue(entry, __func__);
  // The entry is stored before the observer and timer are set up, because both the connectivity
  // callback and update() do nothing without it.
  _routingSlipEntry = entry;
  _serviceRegistry = registry;
  auto self = std::static_pointer_cast<EPSagaTransactionRequestUnpair>(shared_from_this());
  _connectivityTestService =
      registry ? registry->service<VKRemoteObjectClassD>(EPSagaStepServiceName::kRemoteObjectClassD) : nullptr;
  if (_connectivityTestService) _connectivityTestService->addConnectivityObserver(self);
  // The step owns the timer, so a strong capture in the timer's block would form a cycle and keep
  // both alive.
  std::weak_ptr<EPSagaTransactionRequestUnpair> weak = self;
  _timer = platform::PersistentTimer::create(kTimeoutSeconds, kTimerServiceIdentifier, entry->queue(),
                                             [weak](platform::PersistentTimer& timer) {
                                               if (auto step = weak.lock()) step->timeout(timer);
                                             });
  _timer->schedule();
  // The device may be connected already, so the state is checked once without waiting for a
  // callback. This must follow the creation of the timer, since update() reads an empty _timer as
  // a timeout.
  update();
}

// The arguments are ignored because update() reads the connection state again on the entry's
// queue.
void EPSagaTransactionRequestUnpair::remoteObject_isConnected(const VKRemoteObjectRef&, bool) {
  auto queue = _routingSlipEntry ? _routingSlipEntry->queue() : nullptr;
  if (!queue) return;
  std::weak_ptr<EPSagaTransactionRequestUnpair> weak =
      std::static_pointer_cast<EPSagaTransactionRequestUnpair>(shared_from_this());
  queue->async([weak] {
    if (auto step = weak.lock()) step->update();
  });
}

void EPSagaTransactionRequestUnpair::timeout(platform::PersistentTimer&) {
  VESK_CHECK_SEQUENCE(_sequence);
  // Clearing the timer is what tells update() that time is up. A device that is connected by then
  // still counts as success, because update() tests the connection first.
  _timer.reset();
  update();
}

void EPSagaTransactionRequestUnpair::stopObserving() {
  if (_connectivityTestService) {
    _connectivityTestService->removeConnectivityObserver(
        std::static_pointer_cast<EPSagaTransactionRequestUnpair>(shared_from_this()));
  }
}

void EPSagaTransactionRequestUnpair::update() {
  VESK_CHECK_SEQUENCE(_sequence);
  if (_finished || !_routingSlipEntry) return;
  auto device = _connectivityTestService ? _connectivityTestService->defaultPairedDevice() : nullptr;
  if (device && device->isConnected()) {
    // Set before the cleanup, so update() blocks still waiting in the queue return at once.
    _finished = true;
    stopObserving();
    if (_timer) _timer->invalidate();
    _timer.reset();
    const auto destination = _routingSlipEntry->objectForKeyedSubscript("mxrDeviceIdentifier").string();
    const auto advertisedName = _routingSlipEntry->objectForKeyedSubscript("advertisedName").string();
    auto cloud = _serviceRegistry ? _serviceRegistry->service<VKRemoteObjectCloud>(EPSagaStepServiceName::kRemoteObjectCloud)
                                  : nullptr;
    // A missing destination or cloud service is only logged and the step still completes without
    // an error. A missing name is sent as an empty string, and with no sent block the outcome of
    // the send is not awaited.
    if (destination && cloud) {
      cloud->sendMigratedAwayToDestination_advertisedName_withSentBlock(*destination, advertisedName.value_or(""),
                                                                        nullptr);
    } else if (!destination) {
      clientLog()->logDefault("No mxr destination defined");
    } else {
      clientLog()->logError("EPSagaTransactionRequestUnpair: no cloud endpoint to send migrated-away");
    }
    reportCompletionOnQueueOf(_routingSlipEntry);
    return;
  }
  // Not connected, but the timer is still running: keep waiting for the next callback.
  if (_timer) return;
  _finished = true;
  stopObserving();
  _routingSlipEntry->addError(platform::Error::withDescription(kErrorDomain, 0, "MXR reconnect timeout"));
  _routingSlipEntry->persist();
  reportCompletionOnQueueOf(_routingSlipEntry);
}

void EPSagaTransactionRequestUnpair::beginRollbackWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>&) {
  takeEntryQueue(entry, __func__);
  reportCompletionOnQueueOf(entry);
}
