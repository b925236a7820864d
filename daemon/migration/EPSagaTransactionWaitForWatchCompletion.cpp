/*
 * Waits for the completion service to have a status, or for a time limit, whichever comes first.
 * Notifications and one initial look both ask the service on the entry's queue, while the timer is
 * made, fired and cancelled on the main queue and hops over to end the wait. Both outcomes pass
 * through one cleanup gate that lets only the first of them report.
 */
#include "daemon/migration/EPSagaTransactionWaitForWatchCompletion.h"

#include "daemon/migration/EPServiceRegistry.h"

EPSagaTransactionWaitForWatchCompletion::~EPSagaTransactionWaitForWatchCompletion() {
  if (_observer) platform::NotificationCenter::shared()->removeObserver(_observer);
}

void EPSagaTransactionWaitForWatchCompletion::beginTransactionWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>& registry) {
  takeEntryQueue(entry, __func__);
  _routingSlipEntry = entry;
  _completionService = registry ? registry->service<EPSagaTransactionWaitForWatchCompletionService>(
                                      EPSagaTransactionWaitForWatchCompletionService::kServiceName)
                                : nullptr;
  std::weak_ptr<EPSagaTransactionWaitForWatchCompletion> weak =
      std::static_pointer_cast<EPSagaTransactionWaitForWatchCompletion>(shared_from_this());
  auto queue = entry->queue();
  // The timer is created on the main queue because it is touched only there. If the step is gone
  // by the time this runs, no timer is made.
  platform::DispatchQueue::main()->async([weak, queue] {
    auto self = weak.lock();
    if (!self) return;
    auto timer = platform::DispatchTimer::create(platform::DispatchQueue::main());
    timer->setEventHandler([weak, queue] {
      queue->async([weak] {
        if (auto step = weak.lock()) step->_watchTimedOut();
      });
    });
    // The limit in nanoseconds: 300.0 * 1e9 gives 300000000000.
    timer->schedule(static_cast<int64_t>(kTimeoutSeconds * 1e9));
    timer->resume();
    self->_timer = timer;
  });
  _observer = platform::NotificationCenter::shared()->addObserverForName_queue_usingBlock(
      kNotificationName, queue, [weak](const platform::Notification&) {
        if (auto step = weak.lock()) step->_watchMigrationNotification();
      });
  // Catches a status that was there before the observer was registered and so would bring no
  // notification. Queued, so begin returns first.
  queue->async([weak] {
    if (auto step = weak.lock()) step->_watchMigrationNotification();
  });
}

// True for the first caller only, which then owns the result; a later caller gets false and must
// not report.
bool EPSagaTransactionWaitForWatchCompletion::_firstToCleanup() {
  if (_observer) platform::NotificationCenter::shared()->removeObserver(_observer);
  _observer.reset();
  if (_cleanedUp) return false;
  _cleanedUp = true;
  std::weak_ptr<EPSagaTransactionWaitForWatchCompletion> weak =
      std::static_pointer_cast<EPSagaTransactionWaitForWatchCompletion>(shared_from_this());
  // The main queue runs blocks in order, so this one comes after the block from begin that creates
  // the timer, and finds it even when the wait ends at once.
  platform::DispatchQueue::main()->async([weak] {
    auto self = weak.lock();
    if (!self || !self->_timer) return;
    self->_timer->cancel();
    self->_timer.reset();
  });
  return true;
}

void EPSagaTransactionWaitForWatchCompletion::_watchMigrationNotification() {
  VESK_CHECK_SEQUENCE(_sequence);
  // Without a service no look can succeed, and the wait runs to its limit.
  if (_cleanedUp || !_completionService) return;
  platform::ErrorRef error;
  // False means no status yet: the observer stays and the next notification asks again.
  if (!_completionService->getWatchMigrationCompletionStatusWithError(&error)) return;
  if (!_firstToCleanup()) return;
  _routingSlipEntry->addError(error);
  reportCompletion();
}

void EPSagaTransactionWaitForWatchCompletion::_watchTimedOut() {
  VESK_CHECK_SEQUENCE(_sequence);
  if (!_firstToCleanup()) return;
  _routingSlipEntry->addError(
      platform::Error::withDescription(kErrorDomain, 0, "Migration timed out waiting for watch"));
  _routingSlipEntry->persist();
  reportCompletion();
}

void EPSagaTransactionWaitForWatchCompletion::beginRollbackWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>&) {
  takeEntryQueue(entry, __func__);
  reportCompletionOnQueueOf(entry);
}
