/*
 * Collects the class descriptors of the saga steps and enters them in the shared class table. Each
 * descriptor pairs a class name with the function that makes the step, so code holding the table
 * can create a step without including its header. The list function is the single source for the
 * registration function below it, and a step missing from the list is not registered by it.
 */
#include "daemon/migration/EPSagaTransactionStepClasses.h"

#include "daemon/migration/EPSagaTransactionCheckIfVeskRegistryIsBusy.h"
#include "daemon/migration/EPSagaTransactionEnablePairedUnlock.h"
#include "daemon/migration/EPSagaTransactionFakeError.h"
#include "daemon/migration/EPSagaTransactionGetPasscode.h"
#include "daemon/migration/EPSagaTransactionShowFakeSync.h"
#include "daemon/migration/EPSagaTransactionUpdateDuplexo.h"
#include "daemon/migration/EPSagaTransactionWaitForSyncToStart.h"
#include "daemon/migration/EPSagaTransactionWaitForWatchCompletion.h"
#include "daemon/migration/EPSagaTransactionWhirloController.h"
#include "daemon/migration/EPSagaTransactionCreateUnpairTriggerFile.h"
#include "daemon/migration/EPSagaTransactionDeleteMXRDevice.h"
#include "daemon/migration/EPSagaTransactionMigrateRecoveryManager.h"
#include "daemon/migration/EPSagaTransactionNotifyCompanionOfCompletion.h"
#include "daemon/migration/EPSagaTransactionPairMXRDevice.h"
#include "daemon/migration/EPSagaTransactionPairing.h"
#include "daemon/migration/EPSagaTransactionRequestMigration.h"
#include "daemon/migration/EPSagaTransactionRequestUnpair.h"
#include "daemon/migration/EPSagaTransactionSetDaemonsEnabled.h"
#include "daemon/migration/EPSagaTransactionSleepAfterMXR.h"
#include "daemon/migration/EPSagaTransactionSwitchToCheckState.h"
#include "daemon/migration/EPSagaTransactionUnpairBluetoothDevice.h"

// Builds a new vector on each call, but the pointers refer to static constexpr members, so they
// stay valid after the vector is gone and must not be deleted. A new step needs both its include
// above and an entry here.
std::vector<const EPTransactionClass*> EPSagaTransactionStepClasses() {
  return {
      &EPSagaTransactionSetDaemonsEnabled::kClass,
      &EPSagaTransactionSwitchToCheckState::kClass,
      &EPSagaTransactionMigrateRecoveryManager::kClass,
      &EPSagaTransactionUnpairBluetoothDevice::kClass,
      &EPSagaTransactionCheckIfVeskRegistryIsBusy::kClass,
      &EPSagaTransactionCreateUnpairTriggerFile::kClass,
      &EPSagaTransactionPairMXRDevice::kClass,
      &EPSagaTransactionRequestUnpair::kClass,
      &EPSagaTransactionDeleteMXRDevice::kClass,
      &EPSagaTransactionNotifyCompanionOfCompletion::kClass,
      &EPSagaTransactionRequestMigration::kClass,
      &EPSagaTransactionSleepAfterMXR::kClass,
      &EPSagaTransactionGetPasscode::kClass,
      &EPSagaTransactionEnablePairedUnlock::kClass,
      &EPSagaTransactionShowFakeSync::kClass,
      &EPSagaTransactionWhirloController::kClass,
      &EPSagaTransactionWaitForSyncToStart::kClass,
      &EPSagaTransactionWaitForWatchCompletion::kClass,
      &EPSagaTransactionUpdateDuplexo::kClass,
      &EPSagaTransactionFakeError::kClass,
      &EPSagaTransactionPairing::kClass,
  };
}

void EPSagaTransactionRegisterStepClasses() {
  // The reference matters: a plain auto would ask for a copy of the table, and the registrations
  // would not reach the shared one.
  auto& table = EPTransactionClassTable::shared();
  // The temporary vector lives until the loop ends, and the descriptors it points to outlive it.
  for (const auto* descriptor : EPSagaTransactionStepClasses()) table.registerClass(*descriptor);
}
