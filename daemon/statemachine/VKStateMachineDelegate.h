#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/foundation/VKDaemonPairingOperations.h"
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
// The operations the coordinator calls too are declared once, in VKDaemonPairingOperations.
//
// Operations nobody calls on the watch, or that have a fixed answer here, carry that
// answer as their default; blocks given to such defaults are still called (asynchronously),
// so a caller never waits for nothing.
class VKStateMachineDelegate : public virtual VKDaemonPairingOperations {
 public:
  using Completion = std::function<void()>;
  using PeerRef = std::shared_ptr<platform::bluetooth::Peer>;

  virtual ~VKStateMachineDelegate() = default;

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
  virtual void pushVersion4CompatibilityMessageIfNeeded() {}
  // Posts the event to the registry daemon queue for the machine active when it runs;
  // never delivers it at once.
  virtual void processEvent(const std::string& event) = 0;
  // Default: on internal installs unless "shouldNotCollectPairingPerfStackshots" is set.
  virtual bool shouldCollectPairingPerfStackshots();
};
