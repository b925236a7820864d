#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/statemachine/VKRecoveryStepKinds.h"
#include "platform/bluetooth/bluetooth.h"

// Removes the Bluetooth pairing with the device once the radio is powered on.
// Reached from more than one queue (its owner's, the recovery operation that runs it, the
// global queues its completions come on), so its lock stays.
class VKRecoveryStepUnpairBluetooth
    : public VKRecoveryStepClass<VKRecoveryStepUnpairBluetooth, VKRecoveryDeviceStep,
                                 VKRecoveryStepNames::kUnpairBluetooth> {
 public:
  static std::shared_ptr<VKRecoveryStepUnpairBluetooth> initWithPairedBluetoothDeviceID(
      const platform::UUID& bluetoothID) {
    return withDeviceID(bluetoothID);
  }

  double start(const std::shared_ptr<VKRecoveryManagerStepDelegate>& operation) override;
  static constexpr double kTimeoutSeconds = 60;
  std::string description() const override;
  bool implements_dependencies() const override { return true; }
  std::vector<std::string> dependencies() const override;
  bool implements_invalidate() const override { return true; }
  void invalidate() override;
  bool implements_migrateWithDictionary() const override { return true; }
  Migration migrateWithDictionary(const platform::Value::Dictionary& parameters) override {
    return migrateBluetoothUUID(parameters);
  }

 private:
  class Delegate;
  void unpairPeer(const platform::UUID& identifier);
  platform::bluetooth::PeerRef getPairedPeer(const platform::UUID& identifier);
  void peerDidUnpair(const platform::bluetooth::PeerRef& peer);

  VKRecoveryStepOperationLink _operation;
  std::mutex _bluetoothMutex;
  platform::DispatchQueueRef _queue;
  std::shared_ptr<Delegate> _delegate;
  platform::bluetooth::PeripheralManagerRef _peripheralManager;
  platform::bluetooth::PairingAgentRef _pairingAgent;
};
