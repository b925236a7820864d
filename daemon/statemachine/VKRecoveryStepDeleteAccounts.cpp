/*
 * Starts an asynchronous sign-out and reports its end to the operation from a completion on the
 * main queue.
 */
#include "daemon/statemachine/VKRecoveryStepDeleteAccounts.h"

#include "daemon/statemachine/VKAccountsManager.h"
#include "daemon/statemachine/VKRecoveryStepNames.h"

double VKRecoveryStepDeleteAccounts::start(const std::shared_ptr<VKRecoveryManagerStepDelegate>& operation) {
  // The completion captures this shared pointer, so the step outlives start and can be passed to
  // stepFinished.
  auto self = shared_from_this();
  // The error does not matter here; the sign-out only has to have ended.
  VKAccountsManager::sharedInstance()->signOutAccountsWithKill_queue_completion(
      true, platform::DispatchQueue::main(), [operation, self](const platform::ErrorRef&) { operation->stepFinished(self); });
  // A positive answer keeps the step running after start returns, here for up to 60 seconds.
  return kTimeoutSeconds;
}

std::vector<std::string> VKRecoveryStepDeleteAccounts::dependencies() const {
  return {VKRecoveryStepNames::kMXRUnpairStartQS};
}
