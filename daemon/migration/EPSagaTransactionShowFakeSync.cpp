/*
 * Posts one notification for each direction and then reports completion, without waiting for a
 * listener to react.
 */
#include "daemon/migration/EPSagaTransactionShowFakeSync.h"

#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "platform/notify/notify.h"

void EPSagaTransactionShowFakeSync::beginTransactionWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>&) {
  takeEntryQueue(entry, __func__);
  platform::notify::post(VKMigrationShowFakeSyncKestroNotification);
  reportCompletionOnQueueOf(entry);
}

void EPSagaTransactionShowFakeSync::beginRollbackWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>&) {
  takeEntryQueue(entry, __func__);
  // Posted without checking whether the forward notice ever went out, so a rollback has the same
  // effect however far the step got.
  platform::notify::post(VKMigrationConsentExpiredKestroNotification);
  reportCompletionOnQueueOf(entry);
}
