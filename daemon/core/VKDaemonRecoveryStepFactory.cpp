/*
 * Builds recovery steps on request: each method forwards its arguments to the creating function of
 * one step class and hands the result back as the shared step interface, so callers need none of
 * the concrete step headers. No step is kept or called afterwards, and the one piece of state, the
 * facilities copied in at construction, goes to the obliterate step alone.
 */
#include "daemon/core/VKDaemonRecoveryStepFactory.h"

#include "daemon/statemachine/VKRecoveryStepDeletePairingStore.h"
#include "daemon/statemachine/VKRecoveryStepMXRUnpair.h"
#include "daemon/statemachine/VKRecoveryStepMXRUnpairStartQS.h"
#include "daemon/statemachine/VKRecoveryStepObliterate.h"
#include "daemon/statemachine/VKRecoveryStepRemoteUnpair.h"
#include "daemon/statemachine/VKRecoveryStepResetNVRAM.h"
#include "daemon/statemachine/VKRecoveryStepUnpairBluetooth.h"
#include "daemon/statemachine/VKRecoveryStepVelmoraReset.h"

using Step = VKDaemonRecoveryStepFactory::Step;

Step VKDaemonRecoveryStepFactory::obliterate(const std::string& registryStatePath) {
  return VKRecoveryStepObliterate::initWithDeviceRegistryStatePath(registryStatePath, _facilities);
}
Step VKDaemonRecoveryStepFactory::resetNVRAM() { return VKRecoveryStepResetNVRAM::create(); }
Step VKDaemonRecoveryStepFactory::velmoraReset() { return VKRecoveryStepVelmoraReset::create(); }
Step VKDaemonRecoveryStepFactory::unpairBluetooth(const platform::UUID& id) {
  return VKRecoveryStepUnpairBluetooth::initWithPairedBluetoothDeviceID(id);
}
Step VKDaemonRecoveryStepFactory::mxrUnpair(const platform::UUID& id) {
  return VKRecoveryStepMXRUnpair::initWithPairedBluetoothDeviceID(id);
}
Step VKDaemonRecoveryStepFactory::mxrUnpairStartQS(const platform::UUID& id) {
  return VKRecoveryStepMXRUnpairStartQS::initWithPairedBluetoothDeviceID(id);
}
Step VKDaemonRecoveryStepFactory::remoteUnpair(const std::string& advertisedName, const platform::UUID& id) {
  return VKRecoveryStepRemoteUnpair::initWithAdvertisedName_andPairedBluetoothDeviceID(advertisedName, id);
}
// Takes the pairing ID of the VK device, while the unpair steps above take the Bluetooth device's
// ID. Both are platform::UUID, so the compiler will not catch a mix-up.
Step VKDaemonRecoveryStepFactory::deletePairingStore(const platform::UUID& id) {
  return VKRecoveryStepDeletePairingStore::initWithPairedVKDeviceID(id);
}
