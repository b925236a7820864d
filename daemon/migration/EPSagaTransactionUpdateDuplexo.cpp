/*
 * Completes at once in either direction, leaving the entry's data and the services untouched.
 */
#include "daemon/migration/EPSagaTransactionUpdateDuplexo.h"

void EPSagaTransactionUpdateDuplexo::beginTransactionWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>&) {
  takeEntryQueue(entry, __func__);
  // Still needed although no work was done: this is how the step signals that it has ended.
  reportCompletionOnQueueOf(entry);
}

void EPSagaTransactionUpdateDuplexo::beginRollbackWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>&) {
  takeEntryQueue(entry, __func__);
  reportCompletionOnQueueOf(entry);
}
