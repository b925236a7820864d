/*
 * Gates the saga on the elected registry status: two codes let the migration be committed through
 * the migrator service, and another code leaves an error in the entry. Both outcomes end in the
 * same completion report, so the entry's error carries the result, not the report. The rollback
 * changes nothing.
 */
#include "daemon/migration/EPSagaTransactionCheckIfVeskRegistryIsBusy.h"

#include "daemon/bluetooth/EPVeskRegistryStatusCodeElection.h"
#include "daemon/migration/EPSagaStepServices.h"
#include "daemon/migration/EPServiceRegistry.h"

void EPSagaTransactionCheckIfVeskRegistryIsBusy::beginTransactionWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>& registry) {
  takeEntryQueue(entry, __func__);
  auto election = EPVeskRegistryStatusCodeElection::sharedInstance();
  // Without an election object the code becomes Invalid, which is neither accepted value, so the
  // step fails as busy.
  const uint32_t code = election ? election->statusCode() : VKPairedDeviceRegistryStatusCodeInvalid;
  if (code == VKPairedDeviceRegistryStatusCodeReady || code == VKPairedDeviceRegistryStatusCodeMigrating) {
    // A missing registry or migrator skips the commit but adds no error.
    if (auto migrator = registry ? registry->service<EPPhoneMigrationCommitting>(EPSagaStepServiceName::kPhoneMigrator)
                                 : nullptr) {
      migrator->phoneMigrationCommitted();
    }
  } else {
    entry->addError(platform::Error::withDescription(kErrorDomain, 0, "VeskRegistry is busy"));
    // The error is persisted before completion is reported.
    entry->persist();
  }
  reportCompletionOnQueueOf(entry);
}

void EPSagaTransactionCheckIfVeskRegistryIsBusy::beginRollbackWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>&) {
  takeEntryQueue(entry, __func__);
  reportCompletionOnQueueOf(entry);
}
