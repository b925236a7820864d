/*
 * Handles a step that does no work of its own: migration swaps it for a
 * VKRecoveryStepMXRFinalizeQS carrying the migration's Bluetooth id.
 */
#include "daemon/statemachine/VKRecoveryStepMXRFinalize.h"

#include "daemon/statemachine/VKRecoveryStepMXRFinalizeQS.h"
#include "platform/runtime/format.h"

double VKRecoveryStepMXRFinalize::start(const std::shared_ptr<VKRecoveryManagerStepDelegate>&) { return 0; }

std::string VKRecoveryStepMXRFinalize::description() const {
  return platform::format("%@ [DEPRECATED]", className());
}

VKRecoveryStep::Migration VKRecoveryStepMXRFinalize::migrateWithDictionary(
    const platform::Value::Dictionary& parameters) {
  auto replacement = std::make_shared<VKRecoveryStepMXRFinalizeQS>();
  // Without a usable UUID the replacement has no device id, and its start then returns 0 at once.
  replacement->setDeviceID(VKRecoveryMigrationBluetoothUUID(parameters));
  return {Migration::kReplaced, replacement};
}
