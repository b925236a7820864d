#include "daemon/migration/EPSagaTransactionQuarantineFiles.h"

#include "daemon/foundation/VKRootCommander.h"
#include "daemon/migration/EPSagaServiceNames.h"
#include "daemon/migration/EPServiceRegistry.h"

namespace {

std::shared_ptr<VKRootCommander> commanderOf(const std::shared_ptr<EPServiceRegistry>& services) {
  return services ? services->service<VKRootCommander>(EPSagaServiceNameVKRootCommander) : nullptr;
}

// Without its store or the helper the step cannot start; it says which is missing.
bool checkInputs(const EPRoutingSlipEntryRef& entry, const std::shared_ptr<VKRootCommander>& commander,
                 const std::optional<platform::UUID>& store, const char* domain) {
  if (!store) {
    entry->addError(platform::Error::withDescription(domain, 0, "Missing operand"));
    return false;
  }
  if (!commander) {
    entry->addError(platform::Error::withDescription(domain, 0, "Missing service"));
    return false;
  }
  return true;
}

}  // namespace

void EPSagaTransactionQuarantineFiles::beginTransactionWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>& services) {
  takeEntryQueue(entry, __func__);
  auto commander = commanderOf(services);
  const auto store = entry->objectForKeyedSubscript("vkDeviceIdentifier").uuid();
  if (!checkInputs(entry, commander, store, kErrorDomain)) {
    reportCompletionOnQueueOf(entry);
    return;
  }
  auto self = std::static_pointer_cast<EPSagaTransactionQuarantineFiles>(shared_from_this());
  auto queue = entry->queue();
  commander->quarantineDataWithStoreUUID_services_queue_completion(
      *store, std::nullopt, queue, [self, entry, commander, store, queue](const platform::ErrorRef& error) {
        if (!error) {
          self->reportCompletion();
          return;
        }
        entry->addError(error);
        // Nothing may stay half-moved.
        commander->unquarantineDataWithStoreUUID_services_queue_completion(
            *store, std::nullopt, queue, [self, entry](const platform::ErrorRef& undoError) {
              entry->addError(undoError);
              self->reportCompletion();
            });
      });
}

void EPSagaTransactionQuarantineFiles::beginRollbackWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>& services) {
  takeEntryQueue(entry, __func__);
  auto commander = commanderOf(services);
  const auto store = entry->objectForKeyedSubscript("vkDeviceIdentifier").uuid();
  if (!checkInputs(entry, commander, store, kErrorDomain)) {
    reportCompletionOnQueueOf(entry);
    return;
  }
  auto self = std::static_pointer_cast<EPSagaTransactionQuarantineFiles>(shared_from_this());
  commander->unquarantineDataWithStoreUUID_services_queue_completion(
      *store, std::nullopt, entry->queue(), [self, entry](const platform::ErrorRef& error) {
        entry->addError(error);
        self->reportCompletion();
      });
}

void EPSagaTransactionDeleteQuarantinedFiles::beginTransactionWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>& services) {
  takeEntryQueue(entry, __func__);
  auto commander = commanderOf(services);
  const auto store = entry->objectForKeyedSubscript("vkDeviceIdentifier").uuid();
  if (!checkInputs(entry, commander, store, kErrorDomain)) {
    reportCompletionOnQueueOf(entry);
    return;
  }
  auto self = std::static_pointer_cast<EPSagaTransactionDeleteQuarantinedFiles>(shared_from_this());
  // Past the point of return: whatever the helper says, the migration goes on.
  commander->deleteQuarantinedDataWithStoreUUID_queue_completion(*store, entry->queue(),
                                                                 [self] { self->reportCompletion(); });
}

void EPSagaTransactionDeleteQuarantinedFiles::beginRollbackWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>&) {
  takeEntryQueue(entry, __func__);
  entry->addError(platform::Error::withDescription(kErrorDomain, 0, "Unable to rollback"));
  entry->persist();
  reportCompletionOnQueueOf(entry);
}
