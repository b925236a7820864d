/*
 * Collects what the recovery step classes share: reading the device id out of a migration
 * dictionary, applying it to a device step, and entering the step classes in the class table.
 * Registration has to come before recovery files are decoded, since the table is what maps a
 * stored class name to its decode function.
 */
#include "daemon/statemachine/VKRecoveryStepKinds.h"

#include "daemon/statemachine/VKRecoveryStepBackup.h"
#include "daemon/statemachine/VKRecoveryStepDeleteAccounts.h"
#include "daemon/statemachine/VKRecoveryStepDeletePairingStore.h"
#include "daemon/statemachine/VKRecoveryStepDisableDaemons.h"
#include "daemon/statemachine/VKRecoveryStepMXRFinalize.h"
#include "daemon/statemachine/VKRecoveryStepMXRFinalizeQS.h"
#include "daemon/statemachine/VKRecoveryStepMXRUnpair.h"
#include "daemon/statemachine/VKRecoveryStepMXRUnpairStart.h"
#include "daemon/statemachine/VKRecoveryStepMXRUnpairStartQS.h"
#include "daemon/statemachine/VKRecoveryStepNuvariDeletePaymentCards.h"
#include "daemon/statemachine/VKRecoveryStepObliterate.h"
#include "daemon/statemachine/VKRecoveryStepRemoteUnpair.h"
#include "daemon/statemachine/VKRecoveryStepResetNVRAM.h"
#include "daemon/statemachine/VKRecoveryStepTriggerHealthSync.h"
#include "daemon/statemachine/VKRecoveryStepUnpairBluetooth.h"
#include "daemon/statemachine/VKRecoveryStepVelmoraReset.h"

std::optional<platform::UUID> VKRecoveryMigrationBluetoothUUID(const platform::Value::Dictionary& parameters) {
  auto it = parameters.find(platform::Value("bluetoothUUID"));
  // A missing key and a value that is not a UUID both end as nullopt, so callers need only one
  // check.
  if (it == parameters.end()) return std::nullopt;
  return it->second.asUUID();
}

VKRecoveryStep::Migration VKRecoveryDeviceStep::migrateBluetoothUUID(const platform::Value::Dictionary& parameters) {
  auto uuid = VKRecoveryMigrationBluetoothUUID(parameters);
  // An absent id keeps the present one instead of clearing it. A step without an id compares
  // unequal to a found UUID and so takes it; a step holding A that is given A reports no change,
  // and given B it stores B.
  if (!uuid || uuid == deviceID()) return {};
  setDeviceID(uuid);
  return {Migration::kChangedInPlace, nullptr};
}

void VKRegisterRecoveryStepClasses(platform::ClassTable& table) {
  {
    // A new step class must be added to this list as well as to the names, or its stored objects
    // have no decoder here.
    for (const auto& descriptor :
         {VKRecoveryStepDisableDaemons::kDescriptor, VKRecoveryStepResetNVRAM::kDescriptor,
          VKRecoveryStepTriggerHealthSync::kDescriptor, VKRecoveryStepDeleteAccounts::kDescriptor,
          VKRecoveryStepNuvariDeletePaymentCards::kDescriptor, VKRecoveryStepVelmoraReset::kDescriptor,
          VKRecoveryStepMXRUnpairStart::kDescriptor, VKRecoveryStepMXRFinalize::kDescriptor,
          VKRecoveryStepMXRUnpair::kDescriptor, VKRecoveryStepMXRUnpairStartQS::kDescriptor,
          VKRecoveryStepUnpairBluetooth::kDescriptor, VKRecoveryStepMXRFinalizeQS::kDescriptor,
          VKRecoveryStepDeletePairingStore::kDescriptor, VKRecoveryStepBackup::kDescriptor,
          VKRecoveryStepObliterate::kDescriptor, VKRecoveryStepRemoteUnpair::kDescriptor}) {
      table.registerClass(descriptor);
    }
  }
}
