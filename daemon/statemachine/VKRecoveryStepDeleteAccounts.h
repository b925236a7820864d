#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/statemachine/VKRecoveryStepKinds.h"

// Signs every account out through the accounts manager, killing the account daemons first.
class VKRecoveryStepDeleteAccounts : public VKRecoveryFieldlessStep {
 public:
  static constexpr const char* kClassName = "VKRecoveryStepDeleteAccounts";
  static std::shared_ptr<VKRecoveryStepDeleteAccounts> create() { return std::make_shared<VKRecoveryStepDeleteAccounts>(); }
  std::string className() const override { return kClassName; }
  static std::shared_ptr<platform::SecureCoding> decode(platform::KeyedUnarchiver& coder);
  static constexpr platform::ClassDescriptor kDescriptor{kClassName, &decode};

  double start(const std::shared_ptr<VKRecoveryManagerStepDelegate>& operation) override;
  static constexpr double kTimeoutSeconds = 60;
  bool implements_dependencies() const override { return true; }
  std::vector<std::string> dependencies() const override;
};
