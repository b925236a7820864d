/*
 * Declares a device step whose work has two parts, the start of the unpair and the final
 * deregistration, under one overall time limit. It names no dependencies of its own.
 */
#pragma once

#include <memory>
#include <string>

#include "daemon/statemachine/VKRecoveryStepKinds.h"

// Starts the messaging-service unpair of the device, then triggers the final deregistration.
class VKRecoveryStepMXRUnpairStartQS
    : public VKRecoveryStepClass<VKRecoveryStepMXRUnpairStartQS, VKRecoveryDeviceStep,
                                 VKRecoveryStepNames::kMXRUnpairStartQS> {
 public:
  static std::shared_ptr<VKRecoveryStepMXRUnpairStartQS> initWithPairedBluetoothDeviceID(
      const platform::UUID& bluetoothID) {
    return withDeviceID(bluetoothID);
  }

  double start(const std::shared_ptr<VKRecoveryManagerStepDelegate>& operation) override;
  static constexpr double kTimeoutSeconds = 50;
  // Passed to the deregistration call alone, while the 50 seconds above also cover the unpair
  // start that precedes it.
  static constexpr int32_t kFinalDeregistrationTimeout = 30;
  std::string description() const override;
  bool implements_migrateWithDictionary() const override { return true; }
  // Only a differing UUID changes the step; otherwise it keeps its id.
  Migration migrateWithDictionary(const platform::Value::Dictionary& parameters) override {
    return migrateBluetoothUUID(parameters);
  }

 private:
  VKRecoveryStepOperationLink _operation;
};
