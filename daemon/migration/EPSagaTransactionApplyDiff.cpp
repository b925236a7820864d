#include "daemon/migration/EPSagaTransactionApplyDiff.h"

#include "daemon/foundation/VKQueue.h"
#include "daemon/migration/EPSagaServiceNames.h"
#include "daemon/migration/EPServiceRegistry.h"
#include "framework/veskregistry/VKRegistryServer.h"

void EPSagaTransactionApplyDiff::beginTransactionWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>& services) {
  takeEntryQueue(entry, __func__);
  if (entry->objectForKeyedSubscript("transactionCompleted").boolValue().value_or(false)) {
    reportCompletionOnQueueOf(entry);  // applied by an earlier run of this entry
    return;
  }
  auto registry = services ? services->service<VKRegistryServer>(EPSagaServiceNameVKRegistry) : nullptr;
  if (!registry) {
    entry->addError(platform::Error::withDescription("com.orvix.veskregistry.saga.EPSagaTransactionApplyDiff", 0,
                                                     "Missing service"));
    reportCompletionOnQueueOf(entry);
    return;
  }
  // The undo is worked out and persisted before the change is applied: a restart between
  // the two then finds an undo that restores what is already there, never a change
  // without its undo. Entry changes and the persist stay on the slip's queue.
  const auto transactionDiff = entry->objectForKeyedSubscript("transactionDiff");
  if (!entry->objectForKeyedSubscript("rollbackDiff").diff() && transactionDiff.diff()) {
    std::optional<VKDeviceCollectionDiff> undo;
    registry->grabRegistryWithReadBlock(
        [&undo, &transactionDiff](const VKRegistryServer::Collection& collection, const VKRegistryServer::Store&) {
          if (!collection) return;
          auto after = collection->copy();
          after->applyDiff(*transactionDiff.diff());
          undo = VKMutableDeviceCollection::diffFrom_to(*after, *collection);
        });
    if (undo && !undo->isEmpty()) entry->operands()["calculatedRollbackDiff"] = EPSagaOperandDiff::initWithDiff(*undo);
  }
  entry->operands()["transactionCompleted"] = EPSagaOperandNumber::initWithNumber(platform::Value(true));
  entry->persist();
  auto self = std::static_pointer_cast<EPSagaTransactionApplyDiff>(shared_from_this());
  registry->grabRegistryWithWriteBlockAsync(
      [self, entry, transactionDiff](const VKRegistryServer::Collection& collection,
                                     const VKRegistryServer::Store&) -> std::optional<VKDeviceCollectionDiff> {
        if (transactionDiff.diff()) collection->applyDiff(*transactionDiff.diff());
        self->reportCompletionOnQueueOf(entry);
        return std::nullopt;
      });
}

void EPSagaTransactionApplyDiff::beginRollbackWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>& services) {
  takeEntryQueue(entry, __func__);
  auto registry = services ? services->service<VKRegistryServer>(EPSagaServiceNameVKRegistry) : nullptr;
  if (!entry->objectForKeyedSubscript("transactionCompleted").boolValue().value_or(false) || !registry) {
    if (!registry) clientLog()->logError("EPSagaTransactionApplyDiff: no registry to roll back %@", entry->name());
    reportCompletionOnQueueOf(entry);
    return;
  }
  auto self = std::static_pointer_cast<EPSagaTransactionApplyDiff>(shared_from_this());
  auto undo = entry->objectForKeyedSubscript("rollbackDiff");
  if (!undo.diff()) undo = entry->objectForKeyedSubscript("calculatedRollbackDiff");
  registry->grabRegistryWithWriteBlockAsync(
      [self, entry, undo](const VKRegistryServer::Collection& collection,
                          const VKRegistryServer::Store&) -> std::optional<VKDeviceCollectionDiff> {
        if (undo.diff()) collection->applyDiff(*undo.diff());
        // The undo is forgotten only once it is in the registry, and on the slip's queue;
        // reported after, so the next rollback sees the registry as it was.
        if (auto queue = entry->queue()) {
          queue->async([self, entry] {
            entry->operands().erase("calculatedRollbackDiff");
            entry->operands().erase("transactionCompleted");
            entry->persist();
            self->reportCompletion();
          });
        }
        return std::nullopt;
      });
}
