/*
 * Lists the step classes by the address of each one's static kClass descriptor. Those descriptors
 * live as long as the program, so the returned pointers stay valid after the vector is gone.
 */
#include "daemon/migration/EPSagaTransactionClasses.h"

#include "daemon/migration/EPSagaTransactionApplyDiff.h"
#include "daemon/migration/EPSagaTransactionClearAppData.h"
#include "daemon/migration/EPSagaTransactionQuarantineFiles.h"
#include "daemon/migration/EPSagaTransactionUpdateVKDeviceWithNewBluetoothDevice.h"
#include "daemon/migration/EPSagaTransactionWaitForDeviceCollectionChanges.h"

std::vector<const EPTransactionClass*> EPSagaTransactionClasses() {
  // A new step needs its kClass address here to be part of this list.
  return {
      &EPSagaTransactionUpdateVKDeviceWithNewBluetoothDevice::kClass,
      &EPSagaTransactionApplyDiff::kClass,
      &EPSagaTransactionWaitForDeviceCollectionChanges::kClass,
      &EPSagaTransactionQuarantineFiles::kClass,
      &EPSagaTransactionDeleteQuarantinedFiles::kClass,
      &EPSagaTransactionClearAppData::kClass,
  };
}
