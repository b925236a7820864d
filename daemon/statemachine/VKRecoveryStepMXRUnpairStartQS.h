#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/statemachine/VKRecoveryStepKinds.h"

// Starts the messaging-service unpair of the device, then triggers the final deregistration.
class VKRecoveryStepMXRUnpairStartQS : public VKRecoveryDeviceStep {
 public:
  static constexpr const char* kClassName = "VKRecoveryStepMXRUnpairStartQS";
  static std::shared_ptr<VKRecoveryStepMXRUnpairStartQS> initWithPairedBluetoothDeviceID(const platform::UUID& bluetoothID);
  std::string className() const override { return kClassName; }
  static std::shared_ptr<platform::SecureCoding> decode(platform::KeyedUnarchiver& coder) {
    return decodeDeviceStep<VKRecoveryStepMXRUnpairStartQS>(coder);
  }
  static constexpr platform::ClassDescriptor kDescriptor{kClassName, &decode};

  double start(const std::shared_ptr<VKRecoveryManagerStepDelegate>& operation) override;
  static constexpr double kTimeoutSeconds = 50;
  static constexpr int32_t kFinalDeregistrationTimeout = 30;
  std::string description() const override;
  bool implements_migrateWithDictionary() const override { return true; }
  Migration migrateWithDictionary(const platform::Value::Dictionary& parameters) override {
    return migrateBluetoothUUID(parameters);
  }

 private:
  VKRecoveryStepOperationLink _operation;
};
