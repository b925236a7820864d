#pragma once

// The daemon object as the lower subsystems see it: the operations that the pairing
// coordinator, the key manager and the messaging endpoints call on it. The daemon core
// implements it; tests use testing/FakeDaemonServices.h. The delegate protocols the
// daemon also implements are declared where their callers live (remote objects, the
// local property monitor, the status-code election).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/data.h"
#include "platform/runtime/uuid.h"
#include "platform/runtime/value.h"

class EPDevice;
class VKRecoveryManager;
class VKRecoveryManagerInterface;

class VKDaemonServices {
 public:
  using Completion = std::function<void()>;

  virtual ~VKDaemonServices() = default;

  // --- what the daemon answers ---
  // The watch's own pairing protocol version.
  virtual int32_t maxPairingCompatibilityVersion() = 0;
  // For the migration key manager: true while the watch is paired; false once the daemon
  // is gone (the block holds the daemon weakly).
  virtual std::function<bool()> keyCreationPermissionBlock() = 0;

  // --- operations of the pairing coordinator (all on the registry daemon queue) ---
  // Marks the device active in a registry write, then cleans up with flags 0.
  virtual void activateDevice_withCompletion(const platform::UUID& pairingID, Completion completion) = 0;
  virtual void cleanUpDevices_withCompletion(uint32_t flags, Completion completion) = 0;
  virtual void startRecovery() = 0;
  virtual std::shared_ptr<VKRecoveryManager> sharedRecoveryManager() = 0;
  // The same manager, as the layers below the state machine add steps to it (they cannot
  // see VKRecoveryManager). A daemon that leaves this out makes the coordinator's recovery
  // steps go nowhere.
  virtual std::shared_ptr<VKRecoveryManagerInterface> sharedRecoveryManagerInterface() { return nullptr; }
  virtual std::string _pathToVeskRegistryStateDirectory() = 0;
  // Does nothing on the watch.
  virtual void updateLastUnpairReason(int64_t reason) = 0;
  virtual void deleteUnexpectedMXRPairedDevices() = 0;
  // Calls the block with the device's pairing ID (the active device's, else a new one).
  virtual void createDeviceFromPairingRequest_withBlock(const std::string& advertisedName,
                                                        std::function<void(const platform::UUID&)> block) = 0;
  // nullopt: no key.
  virtual void sendQLNOOBKeyChanged(const std::optional<platform::Data>& key) = 0;
  virtual void sendQLNDeviceNeedsPasscodeMessage_passcode(const platform::UUID& pairingID, uint32_t passkey) = 0;
  virtual void sendQLNBTPairRequestMessage_withCompletion(const platform::UUID& pairingID, Completion completion) = 0;
  // A none pairing ID removes the mapping.
  virtual void setPairingID_forBluetoothID(const std::optional<platform::UUID>& pairingID,
                                           const platform::UUID& bluetoothID) = 0;
  virtual void updateVKMutableDeviceFromEPDevice_withVKUUID_withBlock(const std::shared_ptr<EPDevice>& device,
                                                                      const std::optional<platform::UUID>& pairingID,
                                                                      Completion block) = 0;
  virtual void getPairedPairingIDForBluetoothID_completion(
      const platform::UUID& bluetoothID, std::function<void(const std::optional<platform::UUID>&)> completion) = 0;
  virtual void unpairVKDeviceWithDeviceID(const platform::UUID& pairingID) = 0;
  // The block gets false when the store cannot be made.
  virtual void createLocalPairingStore_andNotifyPairingBeginning_withBlock(const platform::UUID& pairingID,
                                                                           bool notifyPairingBeginning,
                                                                           std::function<void(bool)> block) = 0;
  // Opens the cloud, class-A, class-C and base endpoints, in that order.
  virtual void connectMXRDuringPairing() = 0;
  // On the watch: answers false and no metadata, asynchronously.
  virtual void qlnWaitForWatchPairingExtendedMetadataForAdvertisedName_completion(
      const std::string& advertisedName,
      std::function<void(bool found, const platform::Value& metadata)> completion) = 0;
};
