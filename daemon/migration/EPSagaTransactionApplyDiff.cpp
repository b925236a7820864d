#include "daemon/migration/EPSagaTransactionApplyDiff.h"

#include "daemon/foundation/VKQueue.h"
#include "daemon/migration/EPSagaServiceNames.h"
#include "daemon/migration/EPServiceRegistry.h"
#include "framework/veskregistry/VKRegistryServer.h"

void EPSagaTransactionApplyDiff::beginTransactionWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>& services) {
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
  auto self = std::static_pointer_cast<EPSagaTransactionApplyDiff>(shared_from_this());
  registry->grabRegistryWithWriteBlockAsync(
      [self, entry](const VKRegistryServer::Collection& collection,
                    const VKRegistryServer::Store&) -> std::optional<VKDeviceCollectionDiff> {
        const auto rollbackDiff = entry->objectForKeyedSubscript("rollbackDiff");
        const auto transactionDiff = entry->objectForKeyedSubscript("transactionDiff");
        auto before = rollbackDiff.diff() ? nullptr : collection->copy();
        if (transactionDiff.diff()) collection->applyDiff(*transactionDiff.diff());
        if (before) {
          auto undo = VKMutableDeviceCollection::diffFrom_to(*collection, *before);
          if (!undo.isEmpty()) entry->operands()["calculatedRollbackDiff"] = EPSagaOperandDiff::initWithDiff(undo);
        }
        entry->operands()["transactionCompleted"] = EPSagaOperandNumber::initWithNumber(platform::Value(true));
        entry->persist();
        self->reportCompletionOnQueueOf(entry);
        return std::nullopt;
      });
}

void EPSagaTransactionApplyDiff::beginRollbackWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>& services) {
  auto registry = services ? services->service<VKRegistryServer>(EPSagaServiceNameVKRegistry) : nullptr;
  if (!entry->objectForKeyedSubscript("transactionCompleted").boolValue().value_or(false) || !registry) {
    if (!registry) clientLog()->logError("EPSagaTransactionApplyDiff: no registry to roll back %@", entry->name());
    reportCompletionOnQueueOf(entry);
    return;
  }
  auto self = std::static_pointer_cast<EPSagaTransactionApplyDiff>(shared_from_this());
  registry->grabRegistryWithWriteBlockAsync(
      [self, entry](const VKRegistryServer::Collection& collection,
                    const VKRegistryServer::Store&) -> std::optional<VKDeviceCollectionDiff> {
        auto undo = entry->objectForKeyedSubscript("rollbackDiff");
        if (!undo.diff()) undo = entry->objectForKeyedSubscript("calculatedRollbackDiff");
        entry->operands().erase("calculatedRollbackDiff");
        entry->operands().erase("transactionCompleted");
        entry->persist();
        if (undo.diff()) collection->applyDiff(*undo.diff());
        // Reported only once the undo is in the registry, so the next rollback sees it.
        self->reportCompletionOnQueueOf(entry);
        return std::nullopt;
      });
}
