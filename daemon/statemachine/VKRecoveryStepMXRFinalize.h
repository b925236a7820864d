#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/statemachine/VKRecoveryStepKinds.h"

// Read from old recovery files only; migration turns it into VKRecoveryStepMXRFinalizeQS.
class VKRecoveryStepMXRFinalize : public VKRecoveryFieldlessStep {
 public:
  static constexpr const char* kClassName = "VKRecoveryStepMXRFinalize";
  static std::shared_ptr<VKRecoveryStepMXRFinalize> create() { return std::make_shared<VKRecoveryStepMXRFinalize>(); }
  std::string className() const override { return kClassName; }
  static std::shared_ptr<platform::SecureCoding> decode(platform::KeyedUnarchiver& coder);
  static constexpr platform::ClassDescriptor kDescriptor{kClassName, &decode};

  double start(const std::shared_ptr<VKRecoveryManagerStepDelegate>& operation) override;
  std::string description() const override;
  bool implements_migrateWithDictionary() const override { return true; }
  Migration migrateWithDictionary(const platform::Value::Dictionary& parameters) override;
};
