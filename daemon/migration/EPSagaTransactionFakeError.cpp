/*
 * Puts a fixed error into the entry in both directions, so a saga can be driven into its rollback
 * and then into a failing rollback. The forward direction reports within the call.
 */
#include "daemon/migration/EPSagaTransactionFakeError.h"

void EPSagaTransactionFakeError::beginTransactionWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>&) {
  takeEntryQueue(entry, __func__);
  entry->addError(platform::Error::withDescription(kErrorDomain, 0, "Fake Failure for testing"));
  reportCompletion();
}

void EPSagaTransactionFakeError::beginRollbackWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>&) {
  takeEntryQueue(entry, __func__);
  auto self = shared_from_this();
  // The rollback instead fails in a later block on the entry's queue, persisting its error before
  // it reports.
  entry->queue()->async([self, entry] {
    entry->addError(platform::Error::withDescription(kErrorDomain, 0, "Unable to rollback"));
    entry->persist();
    std::static_pointer_cast<EPSagaTransactionFakeError>(self)->reportCompletion();
  });
}
