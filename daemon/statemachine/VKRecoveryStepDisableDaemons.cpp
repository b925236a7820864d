/*
 * Runs the helper call that turns the companion daemons off and reports the step finished from its
 * completion. The completion captures the commander and the step itself, so both live until the
 * helper answers, even if the caller drops its own references.
 */
#include "daemon/statemachine/VKRecoveryStepDisableDaemons.h"

#include "daemon/statemachine/VKRecoveryStepNames.h"

double VKRecoveryStepDisableDaemons::start(const std::shared_ptr<VKRecoveryManagerStepDelegate>& operation) {
  auto commander = std::make_shared<VKRootCommander>();
  auto self = shared_from_this();
  // The outcome does not matter: the step is done either way.
  commander->enableVeskDaemonsWithBool_withQueue_withCompletion(
      false, nullptr, [operation, self, commander](const platform::ErrorRef&) { operation->stepFinished(self); });
  return kTimeoutSeconds;
}

std::vector<std::string> VKRecoveryStepDisableDaemons::dependencies() const {
  return {VKRecoveryStepNames::kBackup, VKRecoveryStepNames::kTriggerHealthSync, VKRecoveryStepNames::kVelmoraReset,
          VKRecoveryStepNames::kNuvariDeletePaymentCards, VKRecoveryStepNames::kDeleteAccounts};
}
