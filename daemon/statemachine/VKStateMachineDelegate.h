#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/statemachine/VKRecoveryManager.h"
#include "platform/dispatch/queue.h"
#include "platform/runtime/data.h"
#include "platform/runtime/uuid.h"

class EPDevice;
namespace platform::bluetooth {
class Peer;
}

// How the pairing state machine, its states, the pairing coordinator and the recovery
// steps reach their owner, the daemon. Every call is made on the registry daemon queue.
//
// Operations nobody calls on the watch, or that have a fixed answer here, carry that
// answer as their default; blocks given to such defaults are still called (asynchronously),
// so a caller never waits for nothing.
class VKStateMachineDelegate {
 public:
  using Completion = std::function<void()>;
  using PeerRef = std::shared_ptr<platform::bluetooth::Peer>;

  virtual ~VKStateMachineDelegate() = default;

  // Deletes device records that are neither paired nor active nor archived; with
  // alsoActive the active device's record is not spared for being active.
  virtual void cleanUpDevices_withCompletion(bool alsoActive, Completion completion) = 0;
  // Stops advertising; nothing is awaited.
  virtual void forceEndAdvertising() = 0;
  // The watch does not discover, so there is nothing to stop.
  virtual void forceEndDiscovery() {}
  virtual void sendCompanionBluetoothPairingRequest(const PeerRef& peer) {}
  virtual void cancelCompanionBluetoothPairingRequest(const PeerRef& peer) {}
  virtual void respondToBluetoothOOBPairingRequest_key(const PeerRef& peer,
                                                       const std::optional<platform::Data>& key) {}
  virtual void respondToBluetoothPasscodePairingRequest_key(const PeerRef& peer,
                                                            const std::optional<uint32_t>& passcode) {}
  virtual void failBluetoothPairingRequest(const PeerRef& peer) {}
  // Tells the pairing clients that a device needs a passcode.
  virtual void sendQLNDeviceNeedsPasscodeMessage_passcode(const platform::UUID& pairingID, uint32_t passcode) = 0;
  // Sends the local properties to the companion again.
  virtual void refreshPropertyCache() = 0;
  // Asks the privileged helper to enable the companion daemons; once it has answered,
  // whatever the answer, "daemonsEnabled" reaches the active machine on the registry
  // daemon queue.
  virtual void enableDaemons() = 0;
  virtual void deleteLocalPairingStore_withCompletion(const std::optional<platform::UUID>& pairingID,
                                                      Completion completion) = 0;
  // The completion runs on the registry daemon queue once the registry holds the flag.
  virtual void setIsPaired_withPairingID_withCompletion(bool paired, const std::optional<platform::UUID>& pairingID,
                                                        Completion completion) = 0;
  // The owner archives the active machine and publishes the status code and the
  // compatibility state; nothing is awaited.
  virtual void notifyStateChangedWithCompletion(std::function<void()> completion) = 0;
  virtual bool isBluetoothPaired(const platform::UUID& pairingID) { return false; }
  virtual void setOOBPairingEnabled(bool enabled) {}
  // Connects the messaging service's local pairing of the active device. Default: NO.
  virtual void MXRLocalPairingConnectDeviceWithBlock(std::function<void(bool)> block);
  // Tells the messaging service that local pairing setup is complete; the block may run
  // on any queue.
  virtual void MXRLocalPairingSetupCompletedWithBlock(std::function<void(bool)> block) = 0;
  // Stops every timer of the active machine.
  virtual void clearStateMachineTimeouts() = 0;
  // Forwarded to the active machine's timers; a missing name addresses its local timer.
  virtual void suspendStateMachineTimeout(const std::optional<std::string>& name) {}
  virtual void resumeStateMachineTimeout(const std::optional<std::string>& name) {}
  virtual void createStateMachineTimeout_withDuration(const std::string& name, double seconds) {}
  virtual void clearStateMachineTimeout(const std::optional<std::string>& name) {}
  virtual void restartStateMachineTimeout(const std::string& name) {}
  virtual void logStateMachineTimeout_withReason(const std::optional<std::string>& name, const std::string& reason) {}
  // The advertised name the registry holds for the device. Default: none.
  virtual void getAdvertisedNameFromDeviceID_withCompletion(
      const platform::UUID& pairingID, std::function<void(const std::optional<std::string>&)> completion);
  virtual std::optional<platform::Data> getOOBKey() { return std::nullopt; }
  // Tells the pairing clients that the out-of-band key changed; none: there is no key.
  virtual void sendQLNOOBKeyChanged(const std::optional<platform::Data>& key) = 0;
  // Answers YES and no peers, on the given queue: the watch keeps no list of its own.
  virtual void getBluetoothPairedPeersWithQueue_andCompletion(
      const platform::DispatchQueueRef& queue,
      std::function<void(bool, const std::optional<std::vector<PeerRef>>&)> completion);
  // Answers YES on the given queue; no peer is touched here.
  virtual void unpairBluetoothDevicesWithPeers_andQueue_andCompletion(const std::vector<PeerRef>& peers,
                                                                      const platform::DispatchQueueRef& queue,
                                                                      std::function<void(bool)> completion);
  virtual PeerRef getPeerForPairingID(const platform::UUID& pairingID) { return nullptr; }
  virtual PeerRef getPairedPeer(const platform::UUID& pairingID) { return nullptr; }
  virtual void displayUpdateCompanionDialog() {}
  virtual void displayRunVarloDialog() {}
  virtual void requestWobbetTransitionToCompatibilityState(uint16_t compatibilityState) {}
  // Records that the device is not Bluetooth-paired yet, then runs the completion.
  virtual void sendQLNBTPairRequestMessage_withCompletion(const platform::UUID& pairingID, Completion completion) = 0;
  // The active device's recovery manager.
  virtual VKRecoveryManagerRef sharedRecoveryManager() = 0;
  // Marks the active device's recovery as requested and starts it as soon as it can;
  // nothing is awaited.
  virtual void startRecovery() = 0;
  virtual std::string _pathToVeskRegistryStateDirectory() = 0;
  virtual void updateLastUnpairReason(uint32_t reason) {}
  virtual int32_t maxPairingCompatibilityVersion() = 0;
  virtual void setPairingAgentDelegate() {}
  // Drops the Pairing status-code vote and the "pairing" transaction; harmless without.
  virtual void clearPairingTransaction() = 0;
  // YES once the device has been unlocked since boot.
  virtual bool isDeviceUnlocked() = 0;
  virtual void clearRedisplayRunVarloAlertTimer() = 0;
  virtual void setRedisplayRunVarloDialogTimer() {}
  // Default: whether the active recovery manager holds steps.
  virtual bool hasRecoverySteps();
  virtual bool isInternalInstall();
  // Marks the device active in the registry.
  virtual void activateDevice_withCompletion(const platform::UUID& pairingID, Completion completion) = 0;
  virtual void pushVersion4CompatibilityMessageIfNeeded() {}
  // Posts the event to the registry daemon queue for the machine active when it runs;
  // never delivers it at once.
  virtual void processEvent(const std::string& event) = 0;
  // Creates the device record for a pairing request and gives its pairing ID.
  virtual void createDeviceFromPairingRequest_withBlock(const std::string& advertisedName,
                                                        std::function<void(const platform::UUID&)> block) = 0;
  virtual void connectMXRDuringPairing() = 0;
  // Default: on internal installs unless "shouldNotCollectPairingPerfStackshots" is set.
  virtual bool shouldCollectPairingPerfStackshots();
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
