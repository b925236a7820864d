/*
 * Moves one store's data into quarantine, back out of it, or deletes it from there, by handing the
 * work to a VKRootCommander taken from the service registry. The paths that need the helper first
 * claim the entry's queue, then resolve store and helper, and report completion from the helper's
 * callback on that same queue. Failures travel on the entry and not in the report, so an error has
 * to be added before completion is reported.
 */
#include "daemon/migration/EPSagaTransactionQuarantineFiles.h"

#include "daemon/foundation/VKRootCommander.h"
#include "daemon/migration/EPSagaServiceNames.h"
#include "daemon/migration/EPServiceRegistry.h"

#include <functional>
#include <optional>

namespace {

// Copied into the quarantine callback, because a failed quarantine needs both values again after
// the begin method has returned.
struct Inputs {
  std::shared_ptr<VKRootCommander> commander;
  platform::UUID store;
};

// Without its store or the helper the step cannot start; it says which is missing.
std::optional<Inputs> inputsOf(const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>& services,
                               const char* domain) {
  // A null registry ends up the same as a missing helper.
  auto commander = services ? services->service<VKRootCommander>(EPSagaServiceNameVKRootCommander) : nullptr;
  const auto store = entry->objectForKeyedSubscript("vkDeviceIdentifier").uuid();
  // The store is checked first: with both missing, only "Missing operand" is recorded. Both errors
  // carry code 0, so just the text tells them apart.
  if (!store) {
    entry->addError(platform::Error::withDescription(domain, 0, "Missing operand"));
    return std::nullopt;
  }
  if (!commander) {
    entry->addError(platform::Error::withDescription(domain, 0, "Missing service"));
    return std::nullopt;
  }
  return Inputs{std::move(commander), *store};
}

// Brings the store's data back, then reports; the undo's error joins the entry's.
void unquarantineThenReport(const Inputs& inputs, const EPRoutingSlipEntryRef& entry, std::function<void()> report) {
  inputs.commander->unquarantineDataWithStoreUUID_services_queue_completion(
      inputs.store, std::nullopt, entry->queue(), [entry, report = std::move(report)](const platform::ErrorRef& error) {
        // Runs on success too, with a null error.
        entry->addError(error);
        report();
      });
}

}  // namespace

void EPSagaTransactionQuarantineFiles::beginTransactionWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>& services) {
  takeEntryQueue(entry, __func__);
  const auto inputs = inputsOf(entry, services, kErrorDomain);
  if (!inputs) {
    reportCompletionOnQueueOf(entry);
    return;
  }
  // The callbacks hold this reference, which keeps the step alive until it has reported.
  auto self = std::static_pointer_cast<EPSagaTransactionQuarantineFiles>(shared_from_this());
  inputs->commander->quarantineDataWithStoreUUID_services_queue_completion(
      inputs->store, std::nullopt, entry->queue(), [self, entry, inputs = *inputs](const platform::ErrorRef& error) {
        if (!error) {
          self->reportCompletion();
          return;
        }
        // Added before the undo starts, so the cause precedes any undo error; completion then
        // waits for the undo.
        entry->addError(error);
        // Nothing may stay half-moved.
        unquarantineThenReport(inputs, entry, [self] { self->reportCompletion(); });
      });
}

void EPSagaTransactionQuarantineFiles::beginRollbackWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>& services) {
  takeEntryQueue(entry, __func__);
  const auto inputs = inputsOf(entry, services, kErrorDomain);
  if (!inputs) {
    reportCompletionOnQueueOf(entry);
    return;
  }
  auto self = std::static_pointer_cast<EPSagaTransactionQuarantineFiles>(shared_from_this());
  // A failed undo still completes the rollback, leaving its error on the entry.
  unquarantineThenReport(*inputs, entry, [self] { self->reportCompletion(); });
}

void EPSagaTransactionDeleteQuarantinedFiles::beginTransactionWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>& services) {
  takeEntryQueue(entry, __func__);
  const auto inputs = inputsOf(entry, services, kErrorDomain);
  if (!inputs) {
    reportCompletionOnQueueOf(entry);
    return;
  }
  // These references point into the local inputs and end with this call, so the callback captures
  // only self.
  const auto& commander = inputs->commander;
  const auto& store = inputs->store;
  auto self = std::static_pointer_cast<EPSagaTransactionDeleteQuarantinedFiles>(shared_from_this());
  // Past the point of return: whatever the helper says, the migration goes on.
  commander->deleteQuarantinedDataWithStoreUUID_queue_completion(store, entry->queue(),
                                                                 [self] { self->reportCompletion(); });
}

void EPSagaTransactionDeleteQuarantinedFiles::beginRollbackWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>&) {
  // Neither store nor helper is looked up, as no data is touched here.
  takeEntryQueue(entry, __func__);
  reportRollbackImpossible(entry, kErrorDomain);
}
