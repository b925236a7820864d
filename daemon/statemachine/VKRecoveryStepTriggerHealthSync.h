/*
 * Declares a recovery step on the fieldless step base that overrides just start and the dependency
 * pair.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "daemon/statemachine/VKRecoveryStepKinds.h"

// Does nothing itself; its dependencies order the steps around it.
class VKRecoveryStepTriggerHealthSync
    : public VKRecoveryStepClass<VKRecoveryStepTriggerHealthSync, VKRecoveryFieldlessStep,
                                 VKRecoveryStepNames::kTriggerHealthSync> {
 public:
  double start(const std::shared_ptr<VKRecoveryManagerStepDelegate>& operation) override;
  // Announces the override on the next line, so the two are kept or removed together.
  bool implements_dependencies() const override { return true; }
  std::vector<std::string> dependencies() const override;
};
