/*
 * Only logs and ends at once, yet keeps its place in the run's order through its dependency.
 */
#include "daemon/statemachine/VKRecoveryStepDeletePairingStore.h"

#include "daemon/statemachine/VKRecoveryStepNames.h"
#include "framework/veskregistry/VKLogging.h"
#include "platform/runtime/format.h"

std::string VKRecoveryStepDeletePairingStore::description() const {
  return platform::format("%@ VKPairingID: %@", className(), deviceIDString());
}

// The wait applies even though start deletes nothing.
std::vector<std::string> VKRecoveryStepDeletePairingStore::dependencies() const {
  return {VKRecoveryStepNames::kDisableDaemons};
}

double VKRecoveryStepDeletePairingStore::start(const std::shared_ptr<VKRecoveryManagerStepDelegate>&) {
  vk_daemon_log()->logDefault("VKRecovery: Deletion of pairing store not implemented on watch or simulator");
  // With 0 the step is already done, so the operation goes unused and stepFinished is not called.
  return 0;
}
