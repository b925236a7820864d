#pragma once

#include <memory>
#include <string>
#include <vector>

#include "daemon/statemachine/VKRecoveryStepKinds.h"

// Signs every account out through the accounts manager, killing the account daemons first.
class VKRecoveryStepDeleteAccounts
    : public VKRecoveryStepClass<VKRecoveryStepDeleteAccounts, VKRecoveryFieldlessStep,
                                 VKRecoveryStepNames::kDeleteAccounts> {
 public:
  double start(const std::shared_ptr<VKRecoveryManagerStepDelegate>& operation) override;
  static constexpr double kTimeoutSeconds = 60;
  bool implements_dependencies() const override { return true; }
  std::vector<std::string> dependencies() const override;
};
