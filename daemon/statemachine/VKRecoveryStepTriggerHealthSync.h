#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/statemachine/VKRecoveryStepKinds.h"

// Does nothing itself; its dependencies order the steps around it.
class VKRecoveryStepTriggerHealthSync : public VKRecoveryFieldlessStep {
 public:
  static constexpr const char* kClassName = "VKRecoveryStepTriggerHealthSync";
  static std::shared_ptr<VKRecoveryStepTriggerHealthSync> create() { return std::make_shared<VKRecoveryStepTriggerHealthSync>(); }
  std::string className() const override { return kClassName; }
  static std::shared_ptr<platform::SecureCoding> decode(platform::KeyedUnarchiver& coder);
  static constexpr platform::ClassDescriptor kDescriptor{kClassName, &decode};

  double start(const std::shared_ptr<VKRecoveryManagerStepDelegate>& operation) override;
  bool implements_dependencies() const override { return true; }
  std::vector<std::string> dependencies() const override;
};
