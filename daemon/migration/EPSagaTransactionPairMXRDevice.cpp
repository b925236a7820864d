/*
 * Runs a chain of local pairing calls, each started from the completion of the one before: stop,
 * add, connect, then setup-completed once a notification for the same device has also arrived.
 * update() joins those two conditions and is called by the notification, the end of the connect
 * and the timer. _transaction marks the step as going forward; a rollback clears it, and late
 * completions then drop out. failForward() records an error and enters the same method as the
 * engine's rollback, which does the reporting.
 */
#include "daemon/migration/EPSagaTransactionPairMXRDevice.h"

#include "daemon/foundation/VKQueue.h"
#include "daemon/migration/EPSagaServiceNames.h"
#include "daemon/migration/EPSagaServiceOOBStash.h"
#include "daemon/migration/EPServiceRegistry.h"
#include "platform/mxr/mxr.h"

using platform::mxr::LocalPairing;

namespace {
// A null error is how these completions signal success, so it gets a text of its own.
std::string describe(const platform::ErrorRef& error) {
  return error ? error->safeDescription() : std::string("(null)");
}
}  // namespace

void EPSagaTransactionPairMXRDevice::beginTransactionWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>& registry) {
  takeEntryQueue(entry, __func__);
  _transaction = true;
  _mxrDeviceIdentifier = entry->objectForKeyedSubscript("tanDrelID").uuid();
  // Kept because update() and failForward() run later and are not given the entry or the registry.
  _routingSlipEntry = entry;
  _serviceRegistry = registry;
  if (registry) {
    _oobKeyStash = registry->service<EPSagaServiceOOBStash>(EPSagaServiceNameOOBStash);
    _notifier = registry->service<EPRegisterMXRAccountPlusDeviceNotificationRequest>(
        EPSagaStepServiceName::kMXRAccountPlusDeviceNotifier);
    _disconnector = registry->service<EPSetServiceDisconnection>(EPSagaStepServiceName::kSetServiceDisconnection);
  }
  auto queue = entry->queue();
  // The pairing callbacks and the timer hold the step weakly, so a call still under way does not
  // keep it alive.
  std::weak_ptr<EPSagaTransactionPairMXRDevice> weak =
      std::static_pointer_cast<EPSagaTransactionPairMXRDevice>(shared_from_this());
  if (!_mxrDeviceIdentifier) {
    // Nothing to pair with; nothing has changed yet either.
    _transactionHasCompleted = true;
    entry->addError(platform::Error::withDescription(kErrorDomain, 0, "Missing operand"));
    entry->persist();
    reportCompletionOnQueueOf(entry);
    return;
  }

  // Started before the first call, so the 200 s cover the whole chain and not just the wait for
  // the notification.
  _mxrTimer = platform::PersistentTimer::create(kTimeoutSeconds, kTimerServiceIdentifier, queue,
                                                [weak](platform::PersistentTimer& timer) {
                                                  if (auto self = weak.lock()) self->mxrTimerTimedOut(timer);
                                                });
  _mxrTimer->setMinimumEarlyFireProportion(1.0);
  _mxrTimer->schedule();

  // The daemon's endpoints stay quiet while the messaging pairing changes.
  if (_disconnector) _disconnector->setServiceDisconnectionWithBool(true);

  const platform::UUID device = *_mxrDeviceIdentifier;
  // An error from this stop is logged and the chain goes on; errors from the add and the connect
  // end it, with codes 0 and 1.
  LocalPairing::stopForDevice(device, queue, [weak, device, queue](const platform::ErrorRef& stopError) {
    clientLog()->logDefault("EPSagaTransactionPairMXRDevice: stop for device %@ finished, error %{public}@",
                            device.string(), describe(stopError));
    auto self = weak.lock();
    if (!self || !self->_transaction) return;
    if (self->_notifier) self->_notifier->clearPairingFlags();
    LocalPairing::addPairedDevice(device, queue, [weak, device, queue](const platform::ErrorRef& addError) {
      auto self = weak.lock();
      if (!self) return;
      // The key has served its purpose once the add has run, whatever came of it.
      if (self->_oobKeyStash) self->_oobKeyStash->clearOOBKey();
      // Tested after the key is cleared, so a rollback begun during the add still leaves the stash
      // empty.
      if (!self->_transaction) return;
      if (addError) {
        self->failForward(0, addError->localizedDescription());
        return;
      }
      LocalPairing::connectPairedDevice(device, queue, [weak, device, queue](const platform::ErrorRef& connectError) {
        auto self = weak.lock();
        if (!self || !self->_transaction) return;
        if (connectError) {
          self->failForward(1, connectError->localizedDescription());
          return;
        }
        // On success the quiet period ends here; on failure the rollback's finish ends it.
        if (self->_disconnector) self->_disconnector->setServiceDisconnectionWithBool(false);
        self->_mxrSPISHaveAllBeenCalled = true;
        if (self->_notifier) {
          auto block = std::make_shared<EPRegisterMXRAccountPlusDeviceNotificationRequest::Block>();
          // The block knows itself through a weak reference; a strong one would make it own itself
          // and leak.
          std::weak_ptr<EPRegisterMXRAccountPlusDeviceNotificationRequest::Block> weakBlock = block;
          *block = [weak, weakBlock, device](const platform::UUID& bluetoothID) {
            auto self = weak.lock();
            // A notification for another device is ignored and leaves the block registered.
            if (!self || bluetoothID != device) return;
            // Keeps the block alive while it unregisters and resets itself, which may drop the
            // other references to it.
            auto me = weakBlock.lock();
            if (self->_notifier && me) self->_notifier->removeNotifyWhenMXRSuppliesAccountPlusDeviceWithBlock(me);
            if (self->_block == me) self->_block.reset();
            self->_mxrIsPaired = true;
            self->update();
          };
          self->_block = block;
          self->_notifier->notifyWhenMXRSuppliesAccountPlusDeviceWithBlock(block);
        }
        // Without a notification so far, this update finds the timer running and returns. With no
        // notifier at all, the step waits for the timeout.
        queue->async([weak] {
          if (auto self = weak.lock()) self->update();
        });
      });
    });
  });
}

void EPSagaTransactionPairMXRDevice::failForward(int64_t code, const std::string& description) {
  auto entry = _routingSlipEntry;
  entry->addError(platform::Error::withDescription(kErrorDomain, code, description));
  entry->persist();
  // The queued closure holds the step strongly, so it lives until the rollback starts.
  auto self = std::static_pointer_cast<EPSagaTransactionPairMXRDevice>(shared_from_this());
  auto registry = _serviceRegistry;
  entry->queue()->async([self, entry, registry] { self->beginRollbackWithRoutingSlipEntry_serviceRegistry(entry, registry); });
}

// With both flags set, setup is completed once. Otherwise a timer still held means keep waiting,
// and a null timer means the time is up, which is why mxrTimerTimedOut() resets it before calling
// here.
void EPSagaTransactionPairMXRDevice::update() {
  VESK_CHECK_SEQUENCE(_sequence);
  if (!_transaction || _transactionHasCompleted) return;
  if (_mxrIsPaired && _mxrSPISHaveAllBeenCalled) {
    if (_setupCompletedRequested) return;
    _setupCompletedRequested = true;
    std::weak_ptr<EPSagaTransactionPairMXRDevice> weak =
        std::static_pointer_cast<EPSagaTransactionPairMXRDevice>(shared_from_this());
    // The error is not looked at: the step counts as complete once this call has come back.
    LocalPairing::setupCompleted(*_mxrDeviceIdentifier, _routingSlipEntry->queue(), [weak](const platform::ErrorRef&) {
      auto self = weak.lock();
      // A rollback begun meanwhile (the timer) has reported already.
      if (!self || !self->_transaction || self->_transactionHasCompleted) return;
      self->_transactionHasCompleted = true;
      if (self->_mxrTimer) self->_mxrTimer->invalidate();
      self->_mxrTimer.reset();
      self->reportCompletion();
    });
    return;
  }
  if (_mxrTimer) return;
  // Set before failing, so that another update arriving ahead of the queued rollback returns at
  // the top.
  _transactionHasCompleted = true;
  clientLog()->logError("MXR migration pairing to %@ timed out, rolling back", _mxrDeviceIdentifier->string());
  removeBlock();
  failForward(2, "MXR migration pairing timed out");
}

void EPSagaTransactionPairMXRDevice::mxrTimerTimedOut(platform::PersistentTimer&) {
  VESK_CHECK_SEQUENCE(_sequence);
  _mxrTimer.reset();
  // The setup-completed call already out settles the outcome.
  if (_setupCompletedRequested) return;
  update();
}

void EPSagaTransactionPairMXRDevice::removeBlock() {
  if (_block && _notifier) _notifier->removeNotifyWhenMXRSuppliesAccountPlusDeviceWithBlock(_block);
  _block.reset();
}

void EPSagaTransactionPairMXRDevice::beginRollbackWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>&) {
  takeEntryQueue(entry, __func__);
  // Cleared first, so that forward callbacks still under way stop at their next check.
  _transaction = false;
  if (_mxrTimer) _mxrTimer->invalidate();
  _mxrTimer.reset();
  removeBlock();
  auto self = std::static_pointer_cast<EPSagaTransactionPairMXRDevice>(shared_from_this());
  auto queue = entry->queue();
  auto finish = [self, queue] {
    queue->async([self] {
      if (self->_disconnector) self->_disconnector->setServiceDisconnectionWithBool(false);
      self->reportCompletion();
    });
  };
  // Read from the entry, since _mxrDeviceIdentifier is empty when this object has not run the
  // forward step.
  const auto device = entry->objectForKeyedSubscript("tanDrelID").uuid();
  if (!device) {
    finish();
    return;
  }
  const platform::UUID id = *device;
  auto logged = [id](const char* what) {
    return [id, what](const platform::ErrorRef& error) {
      if (error) {
        clientLog()->logError("EPSagaTransactionPairMXRDevice: %{public}s for %@ failed: %{public}@", what, id.string(),
                              describe(error));
      }
    };
  };
  // The four undo calls run in sequence, and an error in one is logged without stopping the next,
  // so a partly paired device is taken apart as far as possible.
  LocalPairing::unpairStartForDevice(id, queue, [=](const platform::ErrorRef& e1) {
    logged("unpair start")(e1);
    LocalPairing::deletePairedDevice(id, queue, [=](const platform::ErrorRef& e2) {
      logged("delete paired device")(e2);
      LocalPairing::stopForDevice(id, queue, [=](const platform::ErrorRef& e3) {
        logged("stop")(e3);
        LocalPairing::unpairDevice(id, queue, [=](const platform::ErrorRef& e4) {
          logged("unpair")(e4);
          finish();
        });
      });
    });
  });
}
