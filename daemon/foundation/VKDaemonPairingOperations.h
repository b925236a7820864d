#pragma once

// The daemon's operations that both the pairing state machine and the pairing
// coordinator call: declared once here, below both, so that each caller's protocol
// (VKStateMachineDelegate, VKDaemonServices) inherits them virtually and the daemon
// implements each once. Every call is made on the registry daemon queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/data.h"
#include "platform/runtime/uuid.h"

class EPDevice;
class VKRecoveryManager;

class VKDaemonPairingOperations {
 public:
  using Completion = std::function<void()>;

  virtual ~VKDaemonPairingOperations() = default;

  // Deletes device records that are neither paired nor active nor archived; with
  // alsoActive the active device's record is not spared for being active.
  virtual void cleanUpDevices_withCompletion(bool alsoActive, Completion completion) = 0;
  // Tells the pairing clients that a device needs a passcode.
  virtual void sendQLNDeviceNeedsPasscodeMessage_passcode(const platform::UUID& pairingID, uint32_t passcode) = 0;
  // Tells the pairing clients that the out-of-band key changed; none: there is no key.
  virtual void sendQLNOOBKeyChanged(const std::optional<platform::Data>& key) = 0;
  // Records that the device is not Bluetooth-paired yet, then runs the completion.
  virtual void sendQLNBTPairRequestMessage_withCompletion(const platform::UUID& pairingID, Completion completion) = 0;
  // The active device's recovery manager.
  virtual std::shared_ptr<VKRecoveryManager> sharedRecoveryManager() = 0;
  // Marks the active device's recovery as requested and starts it as soon as it can;
  // nothing is awaited.
  virtual void startRecovery() = 0;
  virtual std::string _pathToVeskRegistryStateDirectory() = 0;
  // Does nothing on the watch.
  virtual void updateLastUnpairReason(uint32_t reason) {}
  // The watch's own pairing protocol version.
  virtual int32_t maxPairingCompatibilityVersion() = 0;
  // Marks the device active in the registry.
  virtual void activateDevice_withCompletion(const platform::UUID& pairingID, Completion completion) = 0;
  // Creates the device record for a pairing request and gives its pairing ID (the
  // active device's, else a new one).
  virtual void createDeviceFromPairingRequest_withBlock(const std::string& advertisedName,
                                                        std::function<void(const platform::UUID&)> block) = 0;
  // Opens the cloud, class-A, class-C and base endpoints, in that order.
  virtual void connectMXRDuringPairing() = 0;
  // Removes the messaging service's local pairings of devices the registry does not list
  // as paired.
  virtual void deleteUnexpectedMXRPairedDevices() = 0;
  virtual void updateVKMutableDeviceFromEPDevice_withVKUUID_withBlock(const std::shared_ptr<EPDevice>& device,
                                                                      const std::optional<platform::UUID>& pairingID,
                                                                      Completion block) = 0;
  // A none pairing ID removes the mapping.
  virtual void setPairingID_forBluetoothID(const std::optional<platform::UUID>& pairingID,
                                           const platform::UUID& bluetoothID) = 0;
  virtual void getPairedPairingIDForBluetoothID_completion(
      const platform::UUID& bluetoothID, std::function<void(const std::optional<platform::UUID>&)> completion) = 0;
  // Unpairs a duplicate device record.
  virtual void unpairVKDeviceWithDeviceID(const platform::UUID& pairingID) = 0;
  // The block gets NO when the store cannot be made.
  virtual void createLocalPairingStore_andNotifyPairingBeginning_withBlock(const platform::UUID& pairingID,
                                                                           bool notifyPairingBeginning,
                                                                           std::function<void(bool)> block) = 0;
};
