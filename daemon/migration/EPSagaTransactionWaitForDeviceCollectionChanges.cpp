/*
 * Holds a saga step open until applying an awaited diff to the registry's collection would change
 * nothing. Each registry change hops to the entry's queue and triggers a fresh check there, while
 * an optional timer on the same queue bounds the wait. Success and timeout both end in one
 * finishing method, guarded by a shared flag, so only the first of them reports.
 */
#include "daemon/migration/EPSagaTransactionWaitForDeviceCollectionChanges.h"

#include <cmath>

#include "daemon/migration/EPSagaServiceNames.h"
#include "daemon/migration/EPServiceRegistry.h"
#include "platform/time/clock.h"

// Covers a step released while still waiting. After a normal finish observer_ is empty, so nothing
// is removed twice.
EPSagaTransactionWaitForDeviceCollectionChanges::~EPSagaTransactionWaitForDeviceCollectionChanges() {
  if (serviceRegistry_ && observer_) serviceRegistry_->removeDiffObserver(*observer_);
}

void EPSagaTransactionWaitForDeviceCollectionChanges::beginTransactionWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>& services) {
  takeEntryQueue(entry, __func__);
  routingSlipEntry_ = entry;
  serviceRegistry_ = services ? services->service<VKRegistryServer>(EPSagaServiceNameVKRegistry) : nullptr;
  // Without this operand diff_ is left as it was, empty on a new step, and an empty diff_ makes
  // the check below succeed at once.
  const auto awaited = entry->objectForKeyedSubscript("deviceCollectionWaitingTransactionDiff");
  if (awaited.diff()) diff_ = *awaited.diff();
  finished_ = false;
  if (!serviceRegistry_) {
    entry->addError(platform::Error::withDescription(kErrorDomain, 1, "Missing service"));
    finish();
    return;
  }
  // The order matters: the observer goes in before the check, so a change landing between the two
  // still triggers another check. The check comes last because it may finish at once and must find
  // the observer and timer in place to end them.
  addDiffObserver();
  startTimer();
  check();
}

void EPSagaTransactionWaitForDeviceCollectionChanges::beginRollbackWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>&) {
  takeEntryQueue(entry, __func__);
  // It only waited; there is nothing to undo.
  reportCompletionOnQueueOf(entry);
}

void EPSagaTransactionWaitForDeviceCollectionChanges::addDiffObserver() {
  VESK_CHECK_SEQUENCE(_sequence);
  // Weak, so neither the registry's observer nor a queued block keeps the step alive.
  std::weak_ptr<EPTransaction> weak = weak_from_this();
  auto queue = routingSlipEntry_->queue();
  // The observer runs on the registry's queue; it hops to the entry's queue without
  // waiting, because check() waits on the registry from there.
  observer_ = serviceRegistry_->addDiffObserverWithWriteBlock(
      [weak, queue](const VKDeviceCollectionDiff& diff, const VKRegistryServer::Collection&,
                    const VKRegistryServer::Store&, const VKRegistryServer::History&) {
        if (!queue) return;
        queue->async([weak, diff] {
          if (auto self = std::static_pointer_cast<EPSagaTransactionWaitForDeviceCollectionChanges>(weak.lock())) {
            self->processDiff(diff);
          }
        });
      });
}

// The incoming diff is only a signal. The check compares against the whole collection, so the
// awaited changes may arrive spread over several diffs.
void EPSagaTransactionWaitForDeviceCollectionChanges::processDiff(const VKDeviceCollectionDiff&) {
  VESK_CHECK_SEQUENCE(_sequence);
  check();
}

void EPSagaTransactionWaitForDeviceCollectionChanges::check() {
  VESK_CHECK_SEQUENCE(_sequence);
  if (finished_ || !serviceRegistry_) return;
  bool present = true;
  if (diff_) {
    serviceRegistry_->grabRegistryWithReadBlock(
        [&](const VKRegistryServer::Collection& collection, const VKRegistryServer::Store&) {
          if (!collection) return;
          // The trial runs on a copy, so the registry's collection stays as it is. If the awaited
          // diff sets a property to 5 while it is 4, copy and original differ and the wait goes
          // on; once it is 5 they match and the wait ends.
          auto changed = collection->copy();
          changed->applyDiff(*diff_);
          present = VKMutableDeviceCollection::diffFrom_to(*collection, *changed).isEmpty();
        });
  }
  if (present) changesWereAlreadyApplied();
}

void EPSagaTransactionWaitForDeviceCollectionChanges::changesWereAlreadyApplied() {
  VESK_CHECK_SEQUENCE(_sequence);
  if (finished_) return;
  stopTimer();
  finish();
}

void EPSagaTransactionWaitForDeviceCollectionChanges::startTimer() {
  VESK_CHECK_SEQUENCE(_sequence);
  const auto seconds = routingSlipEntry_->objectForKeyedSubscript("deviceCollectionWaitingTransactionTimeout");
  const auto* value = seconds.value();
  const auto interval = value ? value->asDouble() : std::nullopt;
  // A missing, non-numeric or non-finite timeout means waiting without a limit. A negative one is
  // raised to 0 below, so -3 expires as soon as the queue gets to it.
  if (!interval || !std::isfinite(*interval)) return;
  auto queue = routingSlipEntry_->queue();
  if (!queue) return;
  // On the entry's queue, where the step lives, so the wait really ends by time.
  const uint64_t generation = ++timerGeneration_;
  timerArmed_ = true;
  std::weak_ptr<EPTransaction> weak = weak_from_this();
  queue->after(platform::Clock::secondsToNanos(std::max(0.0, *interval)), [weak, generation] {
    auto self = std::static_pointer_cast<EPSagaTransactionWaitForDeviceCollectionChanges>(weak.lock());
    if (self && self->timerArmed_ && self->timerGeneration_ == generation) self->timeout();
  });
}

void EPSagaTransactionWaitForDeviceCollectionChanges::stopTimer() {
  VESK_CHECK_SEQUENCE(_sequence);
  timerArmed_ = false;
  // The queued block can't be withdrawn, so its number is made stale instead: armed as 1, stopping
  // moves the counter to 2, and the block sees the mismatch and does nothing.
  ++timerGeneration_;
}

void EPSagaTransactionWaitForDeviceCollectionChanges::timeout() {
  VESK_CHECK_SEQUENCE(_sequence);
  if (finished_) return;
  stopTimer();
  routingSlipEntry_->addError(platform::Error::withDescription(kErrorDomain, 0, "Timeout"));
  routingSlipEntry_->persist();
  finish();
}

void EPSagaTransactionWaitForDeviceCollectionChanges::finish() {
  // Set before anything else, so checks and timeouts still queued return early and can't report a
  // second time.
  finished_ = true;
  if (serviceRegistry_ && observer_) serviceRegistry_->removeDiffObserver(*observer_);
  observer_.reset();
  reportCompletionOnQueueOf(routingSlipEntry_);
}
