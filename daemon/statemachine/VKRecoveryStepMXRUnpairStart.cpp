/*
 * Handles a step that does no work of its own: migration swaps it for a
 * VKRecoveryStepMXRUnpairStartQS carrying the migration's Bluetooth id.
 */
#include "daemon/statemachine/VKRecoveryStepMXRUnpairStart.h"

#include "daemon/statemachine/VKRecoveryStepMXRUnpairStartQS.h"
#include "platform/runtime/format.h"

double VKRecoveryStepMXRUnpairStart::start(const std::shared_ptr<VKRecoveryManagerStepDelegate>&) { return 0; }

std::string VKRecoveryStepMXRUnpairStart::description() const {
  return platform::format("%@ [DEPRECATED]", className());
}

VKRecoveryStep::Migration VKRecoveryStepMXRUnpairStart::migrateWithDictionary(
    const platform::Value::Dictionary& parameters) {
  auto replacement = std::make_shared<VKRecoveryStepMXRUnpairStartQS>();
  // Without a usable UUID the replacement's id stays empty, and its start returns 0 without
  // calling the pairing service.
  replacement->setDeviceID(VKRecoveryMigrationBluetoothUUID(parameters));
  return {Migration::kReplaced, replacement};
}
