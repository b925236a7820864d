/*
 * Sends the completion message with status 0 to the device named in the entry's tanDrelID operand
 * and reports once the outcome has come back on the entry's queue. A failed or impossible send is
 * persisted as an error on the entry, yet the step completes the same way.
 */
#include "daemon/migration/EPSagaTransactionNotifyCompanionOfCompletion.h"

#include "daemon/messaging/VKRemoteObjectClassD.h"
#include "daemon/migration/EPSagaStepServices.h"
#include "daemon/migration/EPServiceRegistry.h"

void EPSagaTransactionNotifyCompanionOfCompletion::beginTransactionWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>& registry) {
  takeEntryQueue(entry, __func__);
  auto classD = registry ? registry->service<VKRemoteObjectClassD>(EPSagaStepServiceName::kRemoteObjectClassD) : nullptr;
  auto self = std::static_pointer_cast<EPSagaTransactionNotifyCompanionOfCompletion>(shared_from_this());
  auto queue = entry->queue();
  // Holds the step and the entry strongly, so both live until the outcome arrives.
  auto outcome = [self, entry](bool sent) {
    if (!sent) {
      entry->addError(platform::Error::withDescription(kErrorDomain, 0, "Message send failed"));
      entry->persist();
    }
    self->reportCompletion();
  };
  if (!classD) {
    // A missing service takes the same queued path as a failed send.
    queue->async([outcome] { outcome(false); });
    return;
  }
  classD->sendMigrationCompletionWithStatus_toMXRBTUUID_withResponseBlock(
      0, entry->objectForKeyedSubscript("tanDrelID").uuid(), [queue, outcome](bool sent) {
        queue->async([outcome, sent] { outcome(sent); });
      });
}

void EPSagaTransactionNotifyCompanionOfCompletion::beginRollbackWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>&) {
  takeEntryQueue(entry, __func__);
  reportCompletionOnQueueOf(entry);
}
