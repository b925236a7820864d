/*
 * Asks the watch application manager to remove user data, then brings the answer back to the
 * entry's queue to log it and report completion. A missing manager takes a shorter path that logs
 * and reports at once. The rollback only reports.
 */
#include "daemon/migration/EPSagaTransactionClearAppData.h"

#include "daemon/foundation/VKQueue.h"
#include "daemon/migration/EPServiceRegistry.h"
#include "platform/watchapps/watchapps.h"

void EPSagaTransactionClearAppData::beginTransactionWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>& registry) {
  takeEntryQueue(entry, __func__);
  auto self = std::static_pointer_cast<EPSagaTransactionClearAppData>(shared_from_this());
  auto queue = entry->queue();
  auto applications = registry ? registry->facilities().watchApplications : nullptr;
  if (!applications) {
    // Past the point of no return a failure is recorded, never a reason to stop the walk.
    clientLog()->logError("EPSagaTransactionClearAppData: no watch application manager");
    reportCompletionOnQueueOf(entry);
    return;
  }
  // The callback holds the transaction and the queue strongly, so both outlive the removal,
  // however long it takes.
  applications->removeAllApplicationUserDataWithCompletion(
      [self, queue](const platform::ErrorRef& error) {
        // One closure serves both branches below; a null error is logged as "(null)".
        auto finish = [self, error] {
          clientLog()->logDefault("EPSagaTransactionClearAppData: removing application data finished, error %{public}@",
                                  error ? error->safeDescription() : std::string("(null)"));
          self->reportCompletion();
        };
        if (queue) {
          queue->async(finish);
        } else {
          // With no queue to hop to, the report runs wherever the manager called back.
          finish();
        }
      });
}

void EPSagaTransactionClearAppData::beginRollbackWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>&) {
  takeEntryQueue(entry, __func__);
  reportCompletionOnQueueOf(entry);
}
