/*
 * Shared plumbing for saga steps: binding a step to its entry's queue and reporting completion
 * from there.
 */
#include "daemon/migration/EPTransaction.h"

#include "daemon/migration/EPRoutingSlipEntry.h"

void EPTransaction::takeEntryQueue(const std::shared_ptr<EPRoutingSlipEntry>& entry, const char* begin) {
  // Rebinding at each begin lets one step object check against whichever entry it is given.
  _sequence = platform::SequenceChecker(className(), entry ? entry->queue() : nullptr);
  _sequence.check(begin);
}

void EPTransaction::reportCompletionOnQueueOf(const std::shared_ptr<EPRoutingSlipEntry>& entry) {
  auto self = shared_from_this();
  auto queue = entry ? entry->queue() : nullptr;
  // With no queue to hop to, the report is made within the current call.
  if (!queue) {
    reportCompletion();
    return;
  }
  // The strong reference keeps the step alive until it has reported.
  queue->async([self] { self->reportCompletion(); });
}

void EPTransaction::reportRollbackImpossible(const std::shared_ptr<EPRoutingSlipEntry>& entry,
                                             const char* errorDomain) {
  entry->addError(platform::Error::withDescription(errorDomain, 0, "Unable to rollback"));
  entry->persist();
  reportCompletionOnQueueOf(entry);
}
