#include "daemon/statemachine/VKRecoveryStepBackup.h"

#include "platform/runtime/format.h"

std::shared_ptr<VKRecoveryStepBackup> VKRecoveryStepBackup::initWithPairedVKDeviceID(const platform::UUID& pairingID) {
  auto step = std::make_shared<VKRecoveryStepBackup>();
  step->setDeviceID(pairingID);
  return step;
}

std::string VKRecoveryStepBackup::description() const {
  return platform::format("%@ VKPairingID: %@", className(), deviceIDString());
}

double VKRecoveryStepBackup::start(const std::shared_ptr<VKRecoveryManagerStepDelegate>&) { return 0; }
