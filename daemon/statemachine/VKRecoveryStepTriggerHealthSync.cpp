/*
 * Supplies a start that does no work and never touches the operation, plus the one step name this
 * step depends on.
 */
#include "daemon/statemachine/VKRecoveryStepTriggerHealthSync.h"

#include "daemon/statemachine/VKRecoveryStepNames.h"

double VKRecoveryStepTriggerHealthSync::start(const std::shared_ptr<VKRecoveryManagerStepDelegate>&) { return 0; }

std::vector<std::string> VKRecoveryStepTriggerHealthSync::dependencies() const {
  return {VKRecoveryStepNames::kMXRUnpairStartQS};
}
