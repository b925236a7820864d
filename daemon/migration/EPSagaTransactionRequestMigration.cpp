/*
 * Sends one migration request to the device named in the entry and reports the step done through
 * the entry's queue. The forward path builds a single completion, queues a success call to it, and
 * only then hands the request to the cloud service, whose sent block calls the same completion.
 * Whichever call runs first decides the result. No reply from the device is awaited.
 */
#include "daemon/migration/EPSagaTransactionRequestMigration.h"

#include "daemon/foundation/VKQueue.h"
#include "daemon/messaging/VKRemoteObjectCloud.h"
#include "daemon/migration/EPSagaStepServices.h"
#include "daemon/migration/EPServiceRegistry.h"

void EPSagaTransactionRequestMigration::beginTransactionWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>& registry) {
  takeEntryQueue(entry, __func__);
  const auto destination = entry->objectForKeyedSubscript("mxrDeviceIdentifier").string();
  // Without a destination nothing is sent: error 4 is added to the entry and persisted before
  // completion is reported.
  if (!destination) {
    auto error = platform::Error::withDescription(kErrorDomain, 4, "no destination device identifier for device");
    entry->addError(error);
    entry->persist();
    clientLog()->logError("EPSagaTransactionRequestMigration error: %@", error->safeDescription());
    reportCompletionOnQueueOf(entry);
    return;
  }
  auto self = std::static_pointer_cast<EPSagaTransactionRequestMigration>(shared_from_this());
  auto queue = entry->queue();
  // The completion is copied into several blocks, so the flag lives on the heap for all copies to
  // share; a plain captured bool would let each copy report once.
  auto done = std::make_shared<bool>(false);
  auto completion = [self, entry, queue, done](const platform::ErrorRef& error) {
    if (*done) return;
    *done = true;
    clientLog()->logDefault("EPSagaTransactionRequestMigration: We are done with error %@",
                            error ? error->safeDescription() : std::string("(null)"));
    platform::ErrorRef recorded = error;
    // Errors from the cloud service's own domain are replaced by code 1 in this step's domain, so
    // a cloud error with code 7 is recorded as code 1; errors of other domains are recorded
    // unchanged.
    if (error && error->domain() == "com.orvix.veskregistry.VKRemoteObjectCloud") {
      recorded = platform::Error::withDescription(kErrorDomain, 1, "message send failure");
    }
    queue->async([self, entry, recorded] {
      if (recorded) {
        clientLog()->logError("EPSagaTransactionRequestMigration error: %@", recorded->safeDescription());
        entry->addError(recorded);
        entry->persist();
      }
      self->reportCompletion();
    });
  };
  // The completion is only ever touched on the entry's queue, so its flag needs no lock.
  queue->async([completion] { completion(nullptr); });
  clientLog()->logDefault("EPSagaTransactionRequestMigration: sending migration request to %@", *destination);
  // With no registry or no cloud service the request is skipped, and the success call already
  // queued still ends the step.
  if (auto cloud = registry ? registry->service<VKRemoteObjectCloud>(EPSagaStepServiceName::kRemoteObjectCloud) : nullptr) {
    cloud->sendMigrationRequestToDestinations_shouldCancel_withSentBlock_withResponseBlock(
        {*destination}, false,
        [queue, completion](const platform::ErrorRef& error) {
          clientLog()->logDefault("EPSagaTransactionRequestMigration: sentBlock called");
          queue->async([completion, error] { completion(error); });
        },
        nullptr);
  }
}

void EPSagaTransactionRequestMigration::beginRollbackWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>&) {
  takeEntryQueue(entry, __func__);
  reportCompletionOnQueueOf(entry);
}
