#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/statemachine/VKRecoveryStepKinds.h"

// Kept so that recovery files holding it can be read; it does nothing.
class VKRecoveryStepBackup : public VKRecoveryDeviceStep {
 public:
  static constexpr const char* kClassName = "VKRecoveryStepBackup";
  static std::shared_ptr<VKRecoveryStepBackup> initWithPairedVKDeviceID(const platform::UUID& pairingID);
  std::string className() const override { return kClassName; }
  static std::shared_ptr<platform::SecureCoding> decode(platform::KeyedUnarchiver& coder) {
    return decodeDeviceStep<VKRecoveryStepBackup>(coder);
  }
  static constexpr platform::ClassDescriptor kDescriptor{kClassName, &decode};

  double start(const std::shared_ptr<VKRecoveryManagerStepDelegate>& operation) override;
  std::string description() const override;
  bool implements_invalidate() const override { return true; }
  void invalidate() override {}
};
