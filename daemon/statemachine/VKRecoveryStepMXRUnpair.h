/*
 * Declares the device step that takes a device out of local pairing, working on two private queues
 * and reporting through a weak link to its operation. Migration can correct its device id in
 * place, so the same object stays in use.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "daemon/statemachine/VKRecoveryStepKinds.h"
#include "platform/dispatch/queue.h"

// Removes the device from the messaging service's local pairing: delete (waited for at most
// 120 s), then stop, then unpair.
class VKRecoveryStepMXRUnpair
    : public VKRecoveryStepClass<VKRecoveryStepMXRUnpair, VKRecoveryDeviceStep, VKRecoveryStepNames::kMXRUnpair> {
 public:
  static std::shared_ptr<VKRecoveryStepMXRUnpair> initWithPairedBluetoothDeviceID(const platform::UUID& bluetoothID) {
    return withDeviceID(bluetoothID);
  }

  double start(const std::shared_ptr<VKRecoveryManagerStepDelegate>& operation) override;
  static constexpr double kTimeoutSeconds = 120;
  // Converted to nanoseconds for the semaphore wait; it limits the delete alone, not the stop and
  // unpair after it.
  static constexpr double kDeleteWaitSeconds = 120;
  std::string description() const override;
  bool implements_dependencies() const override { return true; }
  std::vector<std::string> dependencies() const override;
  bool implements_migrateWithDictionary() const override { return true; }
  Migration migrateWithDictionary(const platform::Value::Dictionary& parameters) override {
    return migrateBluetoothUUID(parameters);
  }

 private:
  // Set by start and read from completion queues.
  VKRecoveryStepOperationLink _operation;
  // Empty until the first start; its block waits for work placed on _deletePairedDeviceQueue, so
  // the two must stay separate queues.
  platform::DispatchQueueRef _unpairQueue;
  platform::DispatchQueueRef _deletePairedDeviceQueue;
};
