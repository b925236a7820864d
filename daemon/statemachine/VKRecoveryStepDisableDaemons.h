#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/statemachine/VKRecoveryStepKinds.h"
#include "daemon/foundation/VKRootCommander.h"

// Asks the privileged helper to disable the watch companion daemons; done when it answers.
class VKRecoveryStepDisableDaemons : public VKRecoveryFieldlessStep {
 public:
  static constexpr const char* kClassName = "VKRecoveryStepDisableDaemons";
  static std::shared_ptr<VKRecoveryStepDisableDaemons> create() { return std::make_shared<VKRecoveryStepDisableDaemons>(); }
  std::string className() const override { return kClassName; }
  static std::shared_ptr<platform::SecureCoding> decode(platform::KeyedUnarchiver& coder);
  static constexpr platform::ClassDescriptor kDescriptor{kClassName, &decode};

  double start(const std::shared_ptr<VKRecoveryManagerStepDelegate>& operation) override;
  static constexpr double kTimeoutSeconds = 10;
  bool implements_dependencies() const override { return true; }
  std::vector<std::string> dependencies() const override;
  // Nothing is held past the helper's answer.
  bool implements_invalidate() const override { return true; }
  void invalidate() override {}
};
