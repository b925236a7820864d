#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/statemachine/VKRecoveryStepKinds.h"

// Stops the messaging service for the device, then unpairs it.
class VKRecoveryStepMXRFinalizeQS : public VKRecoveryDeviceStep {
 public:
  static constexpr const char* kClassName = "VKRecoveryStepMXRFinalizeQS";
  static std::shared_ptr<VKRecoveryStepMXRFinalizeQS> initWithPairedBluetoothDeviceID(const platform::UUID& bluetoothID);
  std::string className() const override { return kClassName; }
  static std::shared_ptr<platform::SecureCoding> decode(platform::KeyedUnarchiver& coder) {
    return decodeDeviceStep<VKRecoveryStepMXRFinalizeQS>(coder);
  }
  static constexpr platform::ClassDescriptor kDescriptor{kClassName, &decode};

  double start(const std::shared_ptr<VKRecoveryManagerStepDelegate>& operation) override;
  static constexpr double kTimeoutSeconds = 100;
  std::string description() const override;
  bool implements_dependencies() const override { return true; }
  std::vector<std::string> dependencies() const override;
};
