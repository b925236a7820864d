/*
 * Fetches the recovery manager from the registry and hands it the identifier in the entry's
 * tanDrelID operand, then reports completion whether or not that was possible. Both directions
 * take the entry's queue before anything else and report through it. A missing manager or
 * identifier is logged but adds no error to the entry.
 */
#include "daemon/migration/EPSagaTransactionMigrateRecoveryManager.h"

#include "daemon/foundation/VKQueue.h"
#include "daemon/migration/EPSagaStepServices.h"
#include "daemon/migration/EPServiceRegistry.h"
#include "daemon/statemachine/VKRecoveryManager.h"

void EPSagaTransactionMigrateRecoveryManager::beginTransactionWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>& registry) {
  takeEntryQueue(entry, __func__);
  auto manager = registry ? registry->service<VKRecoveryManager>(EPSagaStepServiceName::kRecoveryManager) : nullptr;
  const auto newPhone = entry->objectForKeyedSubscript("tanDrelID").uuid();
  // Without the new phone's identifier there is nothing to rewrite the steps to; the
  // steps are left as they are rather than failing the migration here.
  if (manager && newPhone) {
    manager->migrateWithParameters({{platform::Value("bluetoothUUID"), platform::Value(*newPhone)}});
  } else {
    clientLog()->logError("EPSagaTransactionMigrateRecoveryManager: %{public}@, recovery steps left unchanged",
                          std::string(manager ? "no new phone identifier" : "no recovery manager"));
  }
  reportCompletionOnQueueOf(entry);
}

// The forward step keeps no earlier value, so there is nothing here to restore; the step still has
// to report.
void EPSagaTransactionMigrateRecoveryManager::beginRollbackWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>&) {
  takeEntryQueue(entry, __func__);
  reportCompletionOnQueueOf(entry);
}
