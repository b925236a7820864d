#pragma once

#include <memory>
#include <string>
#include <vector>

#include "daemon/statemachine/VKRecoveryStepKinds.h"
#include "daemon/foundation/VKRootCommander.h"

// Asks the privileged helper to disable the watch companion daemons; done when it answers.
class VKRecoveryStepDisableDaemons
    : public VKRecoveryStepClass<VKRecoveryStepDisableDaemons, VKRecoveryFieldlessStep,
                                 VKRecoveryStepNames::kDisableDaemons> {
 public:
  double start(const std::shared_ptr<VKRecoveryManagerStepDelegate>& operation) override;
  static constexpr double kTimeoutSeconds = 10;
  bool implements_dependencies() const override { return true; }
  std::vector<std::string> dependencies() const override;
  // Nothing is held past the helper's answer.
  bool implements_invalidate() const override { return true; }
  void invalidate() override {}
};
