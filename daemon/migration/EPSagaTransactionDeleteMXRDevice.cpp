/*
 * Takes the device identifier from the entry's "tanDrelID" operand, asks the platform to delete
 * that paired device, and reports completion from the platform's callback. A missing identifier
 * and a failed delete both complete without an error in the entry, so neither makes this step
 * fail.
 */
#include "daemon/migration/EPSagaTransactionDeleteMXRDevice.h"

#include "daemon/foundation/VKQueue.h"
#include "platform/mxr/mxr.h"

void EPSagaTransactionDeleteMXRDevice::beginTransactionWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>&) {
  takeEntryQueue(entry, __func__);
  // An operand that is absent or holds no UUID ends the step before the platform is called.
  const auto device = entry->objectForKeyedSubscript("tanDrelID").uuid();
  if (!device) {
    clientLog()->logError("EPSagaTransactionDeleteMXRDevice: no device to forget");
    reportCompletionOnQueueOf(entry);
    return;
  }
  auto self = shared_from_this();
  const platform::UUID id = *device;
  // The platform's delete is its forget: the service drops the device and its pairing.
  platform::mxr::LocalPairing::deletePairedDevice(id, entry->queue(), [self, entry, id](const platform::ErrorRef& error) {
    if (error) {
      clientLog()->logError("EPSagaTransactionDeleteMXRDevice: forgetting %@ failed: %{public}@", id.string(),
                            error->safeDescription());
    } else {
      clientLog()->logDefault("EPSagaTransactionDeleteMXRDevice: forgot %@", id.string());
    }
    std::static_pointer_cast<EPSagaTransactionDeleteMXRDevice>(self)->reportCompletionOnQueueOf(entry);
  });
}

void EPSagaTransactionDeleteMXRDevice::beginRollbackWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>&) {
  takeEntryQueue(entry, __func__);
  // Unlike the forward direction, this goes through the helper for an impossible rollback, under
  // this step's error domain.
  reportRollbackImpossible(entry, kErrorDomain);
}
