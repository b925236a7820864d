#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/statemachine/VKRecoveryStepKinds.h"

// The pairing store is not deleted from the watch by this step.
class VKRecoveryStepDeletePairingStore : public VKRecoveryDeviceStep {
 public:
  static constexpr const char* kClassName = "VKRecoveryStepDeletePairingStore";
  static std::shared_ptr<VKRecoveryStepDeletePairingStore> initWithPairedVKDeviceID(const platform::UUID& pairingID);
  std::string className() const override { return kClassName; }
  static std::shared_ptr<platform::SecureCoding> decode(platform::KeyedUnarchiver& coder) {
    return decodeDeviceStep<VKRecoveryStepDeletePairingStore>(coder);
  }
  static constexpr platform::ClassDescriptor kDescriptor{kClassName, &decode};

  double start(const std::shared_ptr<VKRecoveryManagerStepDelegate>& operation) override;
  std::string description() const override;
  bool implements_dependencies() const override { return true; }
  std::vector<std::string> dependencies() const override;
  bool implements_invalidate() const override { return true; }
  void invalidate() override {}
};
