#include "daemon/statemachine/VKRecoveryStepDeletePairingStore.h"

#include "daemon/statemachine/VKRecoveryStepNames.h"
#include "framework/veskregistry/VKLogging.h"
#include "platform/runtime/format.h"

std::shared_ptr<VKRecoveryStepDeletePairingStore> VKRecoveryStepDeletePairingStore::initWithPairedVKDeviceID(
    const platform::UUID& pairingID) {
  auto step = std::make_shared<VKRecoveryStepDeletePairingStore>();
  step->setDeviceID(pairingID);
  return step;
}

std::string VKRecoveryStepDeletePairingStore::description() const {
  return platform::format("%@ VKPairingID: %@", className(), deviceIDString());
}

std::vector<std::string> VKRecoveryStepDeletePairingStore::dependencies() const {
  return {VKRecoveryStepNames::kDisableDaemons};
}

double VKRecoveryStepDeletePairingStore::start(const std::shared_ptr<VKRecoveryManagerStepDelegate>&) {
  vk_daemon_log()->logDefault("VKRecovery: Deletion of pairing store not implemented on watch or simulator");
  return 0;
}
