/*
 * Unpairs one device, given by a UUID in the entry, and completes when the unpairer calls back.
 * The forward path starts the unpairer and keeps it in _unpairer; the callback is matched against
 * that pointer before completion is reported.
 */
#include "daemon/migration/EPSagaTransactionUnpairBluetoothDevice.h"

#include "daemon/foundation/VKQueue.h"

void EPSagaTransactionUnpairBluetoothDevice::beginTransactionWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>&) {
  takeEntryQueue(entry, __func__);
  _routingSlipEntry = entry;
  const auto oldPhone = entry->objectForKeyedSubscript("tanDrelID").uuid();
  // With no UUID there is nothing to unpair, so the step completes at once without an error.
  if (!oldPhone) {
    reportCompletionOnQueueOf(entry);
    return;
  }
  // Completion is left to the callback, which must come after this assignment, since it is ignored
  // while _unpairer is empty.
  _unpairer = EPMassUnpairer::initWithDelegate_UUIDs(
      std::static_pointer_cast<EPSagaTransactionUnpairBluetoothDevice>(shared_from_this()),
      std::set<platform::UUID>{*oldPhone});
}

void EPSagaTransactionUnpairBluetoothDevice::unpairer_didFinishUnpairingDevices(
    const std::shared_ptr<EPMassUnpairer>& unpairer, const std::set<platform::UUID>& devices) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (!_unpairer || unpairer != _unpairer) return;
  clientLog()->logDefault("EPSagaTransactionUnpairBluetoothDevice: unpaired %lu device(s)",
                          static_cast<unsigned long>(devices.size()));
  // Cleared before reporting, so a repeated callback fails the check above and cannot report
  // twice.
  _unpairer.reset();
  reportCompletionOnQueueOf(_routingSlipEntry);
}

void EPSagaTransactionUnpairBluetoothDevice::beginRollbackWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>&) {
  takeEntryQueue(entry, __func__);
  reportRollbackImpossible(entry, kErrorDomain);
}
