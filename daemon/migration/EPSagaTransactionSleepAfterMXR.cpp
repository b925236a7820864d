/*
 * Delays the saga by scheduling its completion for later instead of blocking, so the entry's queue
 * can run other work during the wait.
 */
#include "daemon/migration/EPSagaTransactionSleepAfterMXR.h"

#include "daemon/foundation/VKQueue.h"

void EPSagaTransactionSleepAfterMXR::beginTransactionWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>&) {
  takeEntryQueue(entry, __func__);
  auto self = std::static_pointer_cast<EPSagaTransactionSleepAfterMXR>(shared_from_this());
  auto queue = entry->queue();
  queue->async([self, queue] {
    clientLog()->logDefault("Sleeping after MXR connect to allow metric testing");
    // The delay is in nanoseconds: 300.0 * 1e9 is 300,000,000,000, which needs 64 bits. The
    // block's reference keeps the step alive until then.
    queue->after(static_cast<int64_t>(kSleepSeconds * 1e9), [self] { self->reportCompletion(); });
  });
}

void EPSagaTransactionSleepAfterMXR::beginRollbackWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>&) {
  takeEntryQueue(entry, __func__);
  reportCompletionOnQueueOf(entry);
}
