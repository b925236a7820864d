/*
 * Supplies the delegate's default answers for an owner that overrides none of them. Pairing and
 * peer calls ignore their input and post a fixed result to a queue, so no block runs inside the
 * call that passed it. The remaining defaults read the recovery manager, the install type and a
 * preference at the moment they are asked.
 */
#include "daemon/statemachine/VKStateMachineDelegate.h"

#include "daemon/foundation/VKPreferences.h"
#include "daemon/foundation/VKQueue.h"
#include "framework/veskregistry/VKRegistryFunctions.h"

void VKStateMachineDelegate::MXRLocalPairingConnectDeviceWithBlock(std::function<void(bool)> block) {
  if (!block) return;
  VKQueue::registryDaemonQueue()->dispatchAsync([block = std::move(block)] { block(false); });
}

void VKStateMachineDelegate::getAdvertisedNameFromDeviceID_withCompletion(
    const platform::UUID&, std::function<void(const std::optional<std::string>&)> completion) {
  if (!completion) return;
  VKQueue::registryDaemonQueue()->dispatchAsync([completion = std::move(completion)] { completion(std::nullopt); });
}

void VKStateMachineDelegate::getBluetoothPairedPeersWithQueue_andCompletion(
    const platform::DispatchQueueRef& queue,
    std::function<void(bool, const std::optional<std::vector<PeerRef>>&)> completion) {
  if (!completion || !queue) return;
  // Success comes with nullopt, not an empty list, so a caller must test the optional before
  // reading peers.
  queue->async([completion = std::move(completion)] { completion(true, std::nullopt); });
}

void VKStateMachineDelegate::unpairBluetoothDevicesWithPeers_andQueue_andCompletion(
    const std::vector<PeerRef>&, const platform::DispatchQueueRef& queue, std::function<void(bool)> completion) {
  if (!completion || !queue) return;
  queue->async([completion = std::move(completion)] { completion(true); });
}

bool VKStateMachineDelegate::hasRecoverySteps() {
  auto manager = sharedRecoveryManager();
  // With no shared manager the answer is false.
  return manager && manager->containsSteps();
}

bool VKStateMachineDelegate::isInternalInstall() { return _VKIsInternalInstall(); }

bool VKStateMachineDelegate::shouldCollectPairingPerfStackshots() {
  // The virtual call lets an owner's override of isInternalInstall() decide this too.
  if (!isInternalInstall()) return false;
  auto prefs = VKPreferences::initWithDomain("com.orvix.VeskRegistry");
  auto value = prefs->objectForKeyedSubscript("shouldNotCollectPairingPerfStackshots");
  // Only a stored true switches collection off; a missing or non-boolean value leaves it on.
  return !(value && value->asBool().value_or(false));
}
