#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/statemachine/VKRecoveryStepKinds.h"

// Payment card deletion has nothing to do on the watch.
class VKRecoveryStepNuvariDeletePaymentCards : public VKRecoveryFieldlessStep {
 public:
  static constexpr const char* kClassName = "VKRecoveryStepNuvariDeletePaymentCards";
  static std::shared_ptr<VKRecoveryStepNuvariDeletePaymentCards> create() { return std::make_shared<VKRecoveryStepNuvariDeletePaymentCards>(); }
  std::string className() const override { return kClassName; }
  static std::shared_ptr<platform::SecureCoding> decode(platform::KeyedUnarchiver& coder);
  static constexpr platform::ClassDescriptor kDescriptor{kClassName, &decode};

  double start(const std::shared_ptr<VKRecoveryManagerStepDelegate>& operation) override;
  bool implements_invalidate() const override { return true; }
  void invalidate() override {}
};
