/*
 * Declares a device step that waits for VKRecoveryStepMXRUnpair and whose id is stored and
 * restored by its device-step base.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "daemon/statemachine/VKRecoveryStepKinds.h"

// Stops the messaging service for the device, then unpairs it.
class VKRecoveryStepMXRFinalizeQS
    : public VKRecoveryStepClass<VKRecoveryStepMXRFinalizeQS, VKRecoveryDeviceStep,
                                 VKRecoveryStepNames::kMXRFinalizeQS> {
 public:
  // Unlike create(), which leaves the id unset, this gives start a device to work on.
  static std::shared_ptr<VKRecoveryStepMXRFinalizeQS> initWithPairedBluetoothDeviceID(
      const platform::UUID& bluetoothID) {
    return withDeviceID(bluetoothID);
  }

  double start(const std::shared_ptr<VKRecoveryManagerStepDelegate>& operation) override;
  // One limit covers both chained calls, the stop and the unpair together.
  static constexpr double kTimeoutSeconds = 100;
  std::string description() const override;
  bool implements_dependencies() const override { return true; }
  std::vector<std::string> dependencies() const override;
};
