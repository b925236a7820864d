/*
 * Start has no work to do and answers 0, so the step is done without a stepFinished call.
 */
#include "daemon/statemachine/VKRecoveryStepBackup.h"

#include "platform/runtime/format.h"

std::string VKRecoveryStepBackup::description() const {
  return platform::format("%@ VKPairingID: %@", className(), deviceIDString());
}

double VKRecoveryStepBackup::start(const std::shared_ptr<VKRecoveryManagerStepDelegate>&) { return 0; }
