#pragma once

#include "daemon/foundation/VKStateMachineServices.h"
#include "daemon/statemachine/VKStateMachineFacilities.h"

// Makes the real recovery steps for the layers below the state machine (the pairing
// coordinator adds its undo steps through it).
class VKDaemonRecoveryStepFactory : public VKRecoveryStepFactory {
 public:
  using Step = std::shared_ptr<VKRecoveryStepInterface>;
  explicit VKDaemonRecoveryStepFactory(const VKStateMachineFacilities& facilities) : _facilities(facilities) {}
  Step obliterate(const std::string& registryStatePath) override;
  Step resetNVRAM() override;
  Step velmoraReset() override;
  Step unpairBluetooth(const platform::UUID& pairedBluetoothDeviceID) override;
  Step mxrUnpair(const platform::UUID& pairedBluetoothDeviceID) override;
  Step mxrUnpairStartQS(const platform::UUID& pairedBluetoothDeviceID) override;
  Step remoteUnpair(const std::string& advertisedName, const platform::UUID& pairedBluetoothDeviceID) override;
  Step deletePairingStore(const platform::UUID& pairedVKDeviceID) override;

 private:
  VKStateMachineFacilities _facilities;
};
