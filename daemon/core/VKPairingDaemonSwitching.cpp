// Active-device switching: the client requests (plain, magic, with an assertion), the
// switch engine (start, messaging switch with retries, slot swap, registry writes,
// completion delivery, restart when the target moves), the launch repair of a switch the
// messaging service finished but the registry did not, and switch progress.
//
// Everything here runs on the registry daemon queue; the assertion manager is reached on
// the main queue, and the queued completions wait on the switch completion queue.

#include "daemon/bluetooth/EPVeskRegistryStatusCodeElection.h"
#include "daemon/core/VKActiveDeviceAssertionManager.h"
#include "daemon/core/VKPairingDaemon.h"
#include "daemon/core/VKPairingDaemonSupport.h"
#include "daemon/foundation/VKOSTransaction.h"
#include "daemon/foundation/VKQueue.h"
#include "daemon/foundation/VKRootCommander.h"
#include "daemon/foundation/VKSimpleReferenceCounter.h"
#include "daemon/messaging/VKConnectivityPublisher.h"
#include "daemon/messaging/VKRemoteObjectClassA.h"
#include "daemon/messaging/VKRemoteObjectClassC.h"
#include "daemon/messaging/VKRemoteObjectClassD.h"
#include "daemon/messaging/VKRemoteObjectCloud.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "framework/veskregistry/VKLogging.h"
#include "framework/veskregistry/VKMiniUUIDSet.h"
#include "framework/veskregistry/VKPairingProxy.h"
#include "framework/veskregistry/VKRegistryFunctions.h"
#include "platform/mxr/mxr.h"
#include "platform/process/process.h"

namespace {

using namespace vk_daemon_support;

using platform::ErrorRef;
using platform::UUID;

constexpr int64_t kErrorSwitchBlockedByAssertion = 34;
constexpr int64_t kErrorMagicSwitchDenied = 39;
constexpr int32_t kMessagingSwitchRetries = 3;
constexpr uint16_t kCompatibilityStateNormal = 4;
constexpr uint32_t kProgressConnected = 3;
constexpr uint32_t kProgressDisconnected = 1;

std::shared_ptr<VKQueue> completionQueue() { return VKQueue::switchCompletionBlockQueue(); }

std::shared_ptr<VKActiveDeviceAssertionManager> assertionManager() {
  return VKActiveDeviceAssertionManager::sharedInstance();
}

// A device without the property, or with a value that does not convert to a set, counts as lacking
// the capability.
bool supportsCapability(const VKDevice& device, const UUID& capability) {
  const platform::Value* value = device.valueForProperty(_VKDevicePropertyCapabilities);
  if (!value) return false;
  auto set = VKMiniUUIDSet::fromValue(*value);
  return set && set->hasUUID(capability);
}

// The process name an assertion identifier carries: the requester's program file.
std::string processNameOf(int32_t pid) {
  // A request without a known caller arrives with pid 0 and gets the placeholder name without a
  // process lookup.
  if (pid <= 0) return "(unknown)";
  return platform::process::executableName(static_cast<pid_t>(pid)).value_or("(unknown)");
}

}  // namespace

// This error stands for a failed slot swap, and for a queued completion that outlives the daemon.
platform::ErrorRef VKPairingDaemon::switchFailureError() {
  return platform::Error::make(kDaemonErrorDomain, kSwitchFailureCode,
                               {{platform::Value("englishMessage"),
                                 platform::Value("switching failure in VeskRegistry")}});
}

// ---------------------------------------------------------------------------------------
// Client requests

void VKPairingDaemon::qlnSwitchActiveDeviceWithDeviceID_isMagicSwitch_operationHasCompleted(const std::optional<UUID>& pairingID,
                                                                                            bool isMagicSwitch,
                                                                                            ErrorReply reply) {
  if (!isMagicSwitch) {
    _switchActiveDeviceWithDeviceID_forceVKSwitch_switchType_completion(pairingID, false, kSwitchTypeClient, reply);
    return;
  }
  std::weak_ptr<VKPairingDaemon> weak = self();
  // A magic switch is judged against the history first. The verdict is worked out inside the read
  // block and carried to the daemon queue as a plain value, where it is either answered with a
  // denial or treated as an ordinary client switch.
  grabHistoryWithReadBlock([weak, pairingID, reply](const History& history) {
    const auto reason = magicSwitchDenialReason(*history->deviceCollection());
    onDaemonQueue([weak, pairingID, reply, reason] {
      if (reason) {
        vk_daemon_log()->logDefault("Denying MagicSwitch for reason: (%s)", *reason);
        if (reply) reply(vkGetPairingError(kErrorMagicSwitchDenied));
        return;
      }
      if (auto self = weak.lock())
        self->_switchActiveDeviceWithDeviceID_forceVKSwitch_switchType_completion(pairingID, false, kSwitchTypeClient,
                                                                                 reply);
    });
  });
}

// No reason means the switch is allowed. The active device must be in the normal state and not be
// unpairing remotely, and at least two devices must be paired, all with the capability. Two
// capable paired devices pass; one alone is refused.
std::optional<std::string> VKPairingDaemon::magicSwitchDenialReason(const VKMutableDeviceCollection& collection) {
  auto active = collection.activeDevice();
  if (!active) return "No active device";
  const platform::Value* compatibility = active->valueForProperty(_VKDevicePropertyCompatibilityState);
  // A missing compatibility property is refused just like a wrong value.
  if (!compatibility || compatibility->asInt64() != kCompatibilityStateNormal)
    return "Active device not in Normal compatibility state";
  if (active->boolValueForProperty(_VKDevicePropertyRemoteUnpairingStarted))
    return "Active device has started remote unpairing";
  // The result is dereferenced unchecked, so the constant must hold a well-formed UUID.
  const UUID capability = *UUID::fromString(kMagicSwitchCapability);
  std::optional<std::string> reason;
  size_t paired = 0;
  for (const auto& id : collection.pairingIDs()) {
    auto device = collection.objectForKeyedSubscript(id);
    // Archived or half-known records that are not paired neither count towards the two nor need
    // the capability.
    if (!device || !device->isPaired()) continue;
    ++paired;
    if (!supportsCapability(*device, capability)) {
      reason = "Not all paired watches have capability";
      break;
    }
  }
  if (paired < 2) reason = "Less then two paired devices";
  return reason;
}

void VKPairingDaemon::qlnSwitchActiveDeviceWithDeviceID_withAssertionHandler(const std::optional<UUID>& pairingID,
                                                                             AssertionHandler reply) {
  // The caller is picked up at the very start and passed along as the owner. It is the key under
  // which the assertion is recorded and later released.
  auto caller = takeLastCaller();
  qlnSwitchActiveDeviceWithDeviceID_requestorPID_withAssertionHandler(pairingID, caller ? caller->pid() : 0,
                                                                      std::move(reply), caller);
}

// The assertion is taken before the switch, so nobody else can pin another device in between. On
// success the client keeps it and gets its identifier. On failure it is released, and the client
// gets the error without an identifier.
void VKPairingDaemon::qlnSwitchActiveDeviceWithDeviceID_requestorPID_withAssertionHandler(
    const std::optional<UUID>& pairingID, int32_t requestorPID, AssertionHandler handler,
    const VKPairingProxyRef& owner) {
  logIfVersionsAreOverridden();
  const std::string processName = processNameOf(requestorPID);
  std::optional<std::string> identifier;
  // The daemon queue waits here for the main queue, so code on the main queue must not wait
  // synchronously for the daemon queue, or both would stop. The same holds for the other
  // dispatchSync calls in these methods.
  VKQueue::mainQueue()->dispatchSync([&] {
    identifier = assertionManager()->takeAssertionForPairingID_requestorPID_processName(pairingID, requestorPID,
                                                                                        processName);
  });
  // No identifier means the manager refused. The pinned device is then fetched for the log line.
  if (!identifier) {
    std::optional<UUID> asserted;
    VKQueue::mainQueue()->dispatchSync([&] { asserted = assertionManager()->assertedPairingID(); });
    vk_daemon_log()->logDefault("Denying switching assertion request for pairingID: (%@); Existing assertion: (%@)",
                                idText(pairingID), idText(asserted));
    if (handler) handler(vkGetPairingError(kErrorSwitchBlockedByAssertion), std::nullopt);
    return;
  }
  // The assertion is the client's from now on, so that its going releases it even while
  // the switch runs.
  if (owner) {
    _switchAssertionClientAssertionIDs[owner].insert(*identifier);
    if (_switchAssertionClients) _switchAssertionClients->addObject(owner);
  }
  // With the device already active and no switch running, the assertion alone is enough. During a
  // switch the mirror may still show the device being left, so the request goes through the engine
  // even if the IDs match.
  if (!_isSwitchingDevices && pairingID == _mirrorOfActiveDeviceID) {
    if (handler) handler(nullptr, identifier);
    return;
  }
  std::weak_ptr<VKPairingDaemon> weak = self();
  const std::string taken = *identifier;
  _switchActiveDeviceWithDeviceID_forceVKSwitch_switchType_completion(
      pairingID, false, kSwitchTypeClientAssertion, [weak, taken, owner, handler](const ErrorRef& error) {
        if (!error) {
          if (handler) handler(nullptr, taken);
          return;
        }
        vk_daemon_log()->logDefault("Switching failed; Cancelling assertion: (%{public}@)", taken);
        VKQueue::mainQueue()->dispatchSync([taken] { assertionManager()->releaseAssertionWithIdentifier(taken); });
        if (auto self = weak.lock(); self && owner) {
          // If the client went away during the switch, its entry is already gone and this lookup
          // creates an empty one. The empty test below removes it again.
          auto& owned = self->_switchAssertionClientAssertionIDs[owner];
          owned.erase(taken);
          if (owned.empty()) {
            self->_switchAssertionClientAssertionIDs.erase(owner);
            if (self->_switchAssertionClients) self->_switchAssertionClients->removeObject(owner);
          }
        }
        if (handler) handler(error, std::nullopt);
      });
}

void VKPairingDaemon::qlnInvalidateSwitchAssertionWithIdentifier_block(const std::string& assertionID,
                                                                       ErrorReply reply) {
  auto caller = takeLastCaller();
  vk_daemon_log()->logDefault("Invalidating switch assertion: (%{public}@)", assertionID);
  // A client releases only what it took: the daemon's own assertions and other clients'
  // stay, whatever identifier is named.
  auto owned = caller ? _switchAssertionClientAssertionIDs.find(caller) : _switchAssertionClientAssertionIDs.end();
  // No caller, a caller without assertions and an identifier it does not own all end here. The
  // reply carries no error, as for a real release, and the difference shows in the log alone.
  if (owned == _switchAssertionClientAssertionIDs.end() || !owned->second.count(assertionID)) {
    vk_daemon_log()->logError("Invalidating switch assertion: (%{public}@) is not an assertion of this client",
                              assertionID);
    if (reply) reply(nullptr);
    return;
  }
  VKQueue::mainQueue()->dispatchSync([assertionID] { assertionManager()->releaseAssertionWithIdentifier(assertionID); });
  owned->second.erase(assertionID);
  // The client's table entry goes with its last identifier, so an entry in the table means that at
  // least one assertion is held.
  if (owned->second.empty()) {
    _switchAssertionClientAssertionIDs.erase(owned);
    if (_switchAssertionClients) _switchAssertionClients->removeObject(caller);
  }
  if (reply) reply(nullptr);
}

void VKPairingDaemon::qlnActiveDeviceAssertions(
    std::function<void(const std::optional<UUID>&, const std::vector<std::string>&)> reply) {
  // The client's identifiers are copied on this side, because the table belongs to the daemon
  // queue while the manager is read on the main queue.
  auto caller = takeLastCaller();
  std::set<std::string> owned;
  if (caller) {
    if (auto found = _switchAssertionClientAssertionIDs.find(caller); found != _switchAssertionClientAssertionIDs.end())
      owned = found->second;
  }
  VKQueue::mainQueue()->dispatchAsync([owned, reply] {
    auto manager = assertionManager();
    const auto asserted = manager->assertedPairingID();
    if (!manager->hasActiveAssertion()) {
      if (reply) reply(std::nullopt, {});
      return;
    }
    // The device pinned is no secret; the identifiers shown are the client's own.
    std::vector<std::string> mine;
    // With a and b active and the client holding b, the reply names the pinned device and lists b
    // alone.
    for (const auto& identifier : manager->activeAssertions())
      if (owned.count(identifier)) mine.push_back(identifier);
    if (reply) reply(asserted, mine);
  });
}

void VKPairingDaemon::releaseSwitchAssertionsOfClient(const VKPairingProxyRef& client) {
  auto owned = _switchAssertionClientAssertionIDs.find(client);
  if (owned == _switchAssertionClientAssertionIDs.end()) return;
  // The set is copied because erasing the entry destroys it. The table is updated before the
  // manager releases, so it no longer lists these identifiers while that happens.
  const auto identifiers = owned->second;
  _switchAssertionClientAssertionIDs.erase(owned);
  VKQueue::mainQueue()->dispatchSync([identifiers] {
    for (const auto& identifier : identifiers) assertionManager()->releaseAssertionWithIdentifier(identifier);
  });
  if (_switchAssertionClients) _switchAssertionClients->removeObject(client);
}

// ---------------------------------------------------------------------------------------
// The switch request

void VKPairingDaemon::_switchActiveDeviceWithDeviceID_forceVKSwitch_switchType_completion(
    const UUID& pairingID, bool force, int32_t switchType, SwitchCompletion completion) {
  // The ID is wrapped explicitly to select the overload that takes an optional. Passing the plain
  // UUID would call this method again without end.
  _switchActiveDeviceWithDeviceID_forceVKSwitch_switchType_completion(std::optional<UUID>(pairingID), force,
                                                                      switchType, std::move(completion));
}

void VKPairingDaemon::_switchActiveDeviceWithDeviceID_forceVKSwitch_switchType_completion(
    const std::optional<UUID>& pairingID, bool force, int32_t, SwitchCompletion completion) {
  vk_daemon_log()->logDefault("Switching active device to: %{public}@ forceVKSwitch=%@", idText(pairingID),
                              yesNo(force));
  std::weak_ptr<VKPairingDaemon> weak = self();
  // The history is visited just long enough to copy the active ID and the target's archived flag.
  // The decision is then made on the daemon queue, where the switch state may be read. A target
  // without a record counts as not archived.
  grabHistoryWithReadBlock([weak, pairingID, force, completion](const History& history) {
    const auto& collection = history->deviceCollection();
    const auto activeID = collection->activeDeviceID();
    bool archived = false;
    if (pairingID) {
      if (auto device = collection->objectForKeyedSubscript(*pairingID)) archived = device->isArchived();
    }
    onDaemonQueue([weak, pairingID, force, completion, activeID, archived] {
      if (auto self = weak.lock()) self->switchRequestWithActiveDeviceID(pairingID, force, completion, activeID, archived);
    });
  });
}

// Suppose A is active and no switch is running. A request for a paired B, or for no device, goes
// on to switchStep, while a request for A or for an archived device stays here. Once a switch is
// running, all requests go on, because the target may be changing.
void VKPairingDaemon::switchRequestWithActiveDeviceID(const std::optional<UUID>& target, bool force,
                                                      SwitchCompletion completion,
                                                      const std::optional<UUID>& activeID, bool targetArchived) {
  if (_isSwitchingDevices || !target || (target != activeID && !targetArchived)) {
    switchStep(target, force, std::move(completion));
    return;
  }
  vk_daemon_log()->logDefault("%{public}@ Switch request ignored because desired device already selected",
                              idText(target));
  // The slot in memory already belongs to the target, so the completion runs at once on this
  // queue.
  if (_activeMachine && _activeRecoveryManager && _activeMachine->state()->deviceID() == target) {
    if (completion) completion(nullptr);
    return;
  }
  vk_daemon_log()->logDefault("%{public}@ Switch request- reloading state machine", idText(target));
  _isSwitchingDevices = true;
  // The queue is suspended before the completion is added, so the completion waits until
  // endDeviceSwitchAfterEnabling has stored the result and resumes the queue.
  suspendSwitchCompletionQueue();
  _switchTargetDevice = target;
  _addSwitchCompletionBlock(std::move(completion));
  // The last argument goes straight to the slot swap. The registry's active device is not switched
  // off first, and the messaging service is not asked to switch.
  _endDeviceSwitchWithDeviceID_shouldForce_withError_justLoadStateMachine(target, force, nullptr, true);
}

void VKPairingDaemon::switchStep(const std::optional<UUID>& target, bool force, SwitchCompletion completion) {
  bool asserted = false;
  std::optional<UUID> assertedID;
  // Both values are read in one visit to the main queue, so they describe the same moment.
  VKQueue::mainQueue()->dispatchSync([&] {
    auto manager = assertionManager();
    asserted = manager->hasActiveAssertion();
    assertedID = manager->assertedPairingID();
  });
  // An assertion on the target itself does not block. This lets a client that has just taken an
  // assertion for a device switch to that device.
  if (asserted && assertedID != target) {
    if (!force) {
      vk_daemon_log()->logDefault("%{public}@ Switch blocked due to assertion", idText(target));
      if (completion) completion(vkGetPairingError(kErrorSwitchBlockedByAssertion));
      return;
    }
    vk_daemon_log()->logDefault("Switch forced- assertions blown away!");
    // A forced switch drops the assertions of all holders, not just the one in the way.
    VKQueue::mainQueue()->dispatchSync([] { assertionManager()->releaseAllAssertions(); });
  }
  // The target is replaced even while a switch is running. The running switch compares its own
  // device with this member on its way out and starts over if they differ.
  _switchTargetDevice = target;
  _initiateDeviceSwitchShouldForce_withBlock(force, std::move(completion));
}

// ---------------------------------------------------------------------------------------
// Completions

void VKPairingDaemon::_addSwitchCompletionBlock(SwitchCompletion completion) {
  // Restarts pass no completion, because the one from the first start is still waiting in the
  // queue.
  if (!completion) return;
  std::weak_ptr<VKPairingDaemon> weak = self();
  // The completion waits in the suspended queue and then hops to the daemon queue. The error is
  // read at that moment rather than now, so requests that joined along the way receive the final
  // result.
  completionQueue()->dispatchAsync([weak, completion] {
    onDaemonQueue([weak, completion] {
      auto self = weak.lock();
      completion(self ? self->_switchCompletionBlockError : switchFailureError());
    });
  });
}

void VKPairingDaemon::suspendSwitchCompletionQueue() {
  completionQueue()->suspend();
  // The count records how many suspensions are the daemon's own, so that
  // resumeSwitchCompletionQueue does not resume more often than it suspended.
  ++_switchCompletionQueueSuspensions;
}

void VKPairingDaemon::resumeSwitchCompletionQueue() {
  // Only what this daemon suspended: a switch whose start never ran holds nothing.
  if (_switchCompletionQueueSuspensions <= 0) return;
  --_switchCompletionQueueSuspensions;
  completionQueue()->resume();
}

// ---------------------------------------------------------------------------------------
// Start

void VKPairingDaemon::_initiateDeviceSwitchShouldForce_withBlock(bool force, SwitchCompletion completion) {
  _initiateDeviceSwitchShouldForce_restart_mxrRestart_withBlock(force, false, false, std::move(completion));
}

// A first start sets the switching state, announces it and suspends the completion queue before
// any messaging begins. A restart reuses all of that and goes directly to the messaging switch.
// The mxrRestart flag matters for the retry count alone.
void VKPairingDaemon::_initiateDeviceSwitchShouldForce_restart_mxrRestart_withBlock(bool force, bool restart,
                                                                                   bool mxrRestart,
                                                                                   SwitchCompletion completion) {
  vk_daemon_log()->logDefault("switchTargetDevice=%{public}@ restart=%@", idText(_switchTargetDevice), yesNo(restart));
  // A request during a switch just joins it: its target has been stored by switchStep, and its
  // completion waits with the others.
  if (_isSwitchingDevices && !restart) {
    _addSwitchCompletionBlock(std::move(completion));
    return;
  }
  std::weak_ptr<VKPairingDaemon> weak = self();
  auto start = [weak, force, mxrRestart, completion] {
    auto self = weak.lock();
    if (!self) return;
    // In a first start this runs after the suspension, so the completion is held until the switch
    // ends.
    self->_addSwitchCompletionBlock(completion);
    onDaemonQueue([weak, force, mxrRestart] {
      if (auto self = weak.lock()) self->messagingSwitch(force, mxrRestart);
    });
  };
  if (restart) {
    start();
    return;
  }
  _isSwitchingDevices = true;
  // The vote and the transaction are taken before the notification, so it already reports the
  // switching status. Both are given back in endDeviceSwitchAfterEnabling.
  _switchingStatusCodeVote = _statusCodeElection->newStatusCodeVote(VKPairedDeviceRegistryStatusCodeSwitching);
  _switchingTransaction = VKOSTransaction::transactionWithName("switching");
  notifyStateChangedWithCompletion([weak, start] {
    completionQueue()->dispatchAsync([weak, start] {
      auto self = weak.lock();
      if (!self) return;
      // From within the queue's own block: everything queued before the switch runs first.
      self->suspendSwitchCompletionQueue();
      start();
    });
  });
}

// ---------------------------------------------------------------------------------------
// Messaging switch

void VKPairingDaemon::messagingSwitch(bool force, bool mxrRestart) {
  // The target is copied here and passed through the whole attempt, so that a later change of
  // _switchTargetDevice can be noticed by comparison.
  const auto target = _switchTargetDevice;
  // A retry after a messaging failure keeps counting down. A start or a restart for a new target
  // gets the full number again.
  if (!mxrRestart) _mxrSwitchRetryCounter = kMessagingSwitchRetries;
  // With no target there is nothing to prepare on the messaging side, so the daemons are not
  // disabled here.
  if (!target) {
    messagingSwitchToDevice(target, force);
    return;
  }
  std::weak_ptr<VKPairingDaemon> weak = self();
  // The commander's error is ignored, and the switch goes on even if the daemons could not be
  // disabled.
  auto next = [weak, target, force](const ErrorRef&) {
    if (auto self = weak.lock()) self->messagingSwitchToDevice(target, force);
  };
  if (!_rootCommander) {
    onDaemonQueue([next] { next(nullptr); });
    return;
  }
  // The daemons are turned off for the change. endDeviceSwitchAfterSlotSwap sets them again, on
  // for a device and off for none.
  _rootCommander->enableVeskDaemonsWithBool_withQueue_withCompletion(false, daemonQueue()->queue(), next);
}

// What the switch needs from the device is copied inside the read block, and the rest happens on
// the daemon queue. There are three outcomes: no record ends in a bare slot swap, a record without
// a Bluetooth ID does the same without an error, and the others go to the messaging service.
void VKPairingDaemon::messagingSwitchToDevice(const std::optional<UUID>& target, bool force) {
  std::weak_ptr<VKPairingDaemon> weak = self();
  grabHistoryWithReadBlock([weak, target, force](const History& history) {
    auto device = target ? history->deviceCollection()->objectForKeyedSubscript(*target) : nullptr;
    if (!device) {
      onDaemonQueue([weak, target, force] {
        vk_daemon_log()->logDefault("Desired switch-to device %{public}@ was deleted", idText(target));
        // Only a device that went is a failure: no device asked for is what the switch gives.
        if (auto self = weak.lock())
          self->_endDeviceSwitchWithDeviceID_shouldForce_withError_justLoadStateMachine(
              target, force, target ? vkGetPairingError(kErrorInternal) : nullptr, true);
      });
      return;
    }
    const auto bluetoothID = bluetoothIdentifierOfDevice(device.get());
    const platform::Value* chip = device->valueForProperty(VKDevicePropertyChipID);
    const platform::Value chipID = chip ? *chip : platform::Value();
    onDaemonQueue([weak, target, force, bluetoothID, chipID] {
      auto self = weak.lock();
      if (!self) return;
      self->broadcastActiveDeviceChipID_from(chipID, "Preparing to switch watches");
      // The slot and the registry can still move to such a device, so the missing ID is logged but
      // not treated as a failure.
      if (!bluetoothID) {
        vk_daemon_log()->logDefault("Desired switch-to device %{public}@ doesn't have a bluetooth ID, can't switch MXR",
                                    idText(target));
        self->_endDeviceSwitchWithDeviceID_shouldForce_withError_justLoadStateMachine(target, force, nullptr, true);
        return;
      }
      vk_daemon_log()->logDefault("for switch to %{public}@ - Calling MXRLocalPairingSwitchActivePairedDevice(%{public}@)",
                                  idText(target), bluetoothID->string());
      platform::mxr::LocalPairing::switchActivePairedDevice(
          *bluetoothID, daemonQueue()->queue(), [weak, target, force, bluetoothID](const ErrorRef& error) {
            vk_daemon_log()->logDefault(
                "for switch to %{public}@ - MXRLocalPairingSwitchActivePairedDevice(%{public}@) completion block "
                "%{public}@",
                idText(target), bluetoothID->string(), vk_safeDescription(error));
            auto self = weak.lock();
            if (!self) return;
            // The counter starts at 3. Failures one to three lower it to 2, 1 and 0 and start
            // again; the fourth finds 0 and ends the switch with its error. The service is thus
            // asked at most four times for one target.
            if (!error || self->_mxrSwitchRetryCounter <= 0) {
              // Even after the last failure the slot swap goes ahead. The error travels along and
              // reaches the completions at the end.
              self->_endDeviceSwitchWithDeviceID_shouldForce_withError_justLoadStateMachine(target, force, error, false);
              return;
            }
            --self->_mxrSwitchRetryCounter;
            vk_daemon_log()->logDefault("restarting switch to %{public}@ (failure %{public}@ detected during MXR switch)",
                                        idText(target), vk_safeDescription(error));
            onDaemonQueue([weak, force] {
              if (auto self = weak.lock())
                self->_initiateDeviceSwitchShouldForce_restart_mxrRestart_withBlock(force, true, true, nullptr);
            });
          });
    });
  });
}

// ---------------------------------------------------------------------------------------
// End

void VKPairingDaemon::_endDeviceSwitchWithDeviceID_shouldForce_withError_justLoadStateMachine(
    const std::optional<UUID>& pairingID, bool force, const ErrorRef& error, bool justLoad) {
  vk_daemon_log()->logDefault("_endDeviceSwitchWithDeviceID: deviceID=%{public}@", idText(pairingID));
  std::weak_ptr<VKPairingDaemon> weak = self();
  auto slotStep = [weak, pairingID, force, error] {
    auto self = weak.lock();
    if (!self) return;
    self->switchStateMachine_withCompletion(pairingID, [weak, pairingID, force, error](bool swapped) {
      if (auto self = weak.lock()) self->endDeviceSwitchAfterSlotSwap(pairingID, force, error, swapped);
    });
  };
  // Without a messaging switch the registry's active flag is left as it is until the final write.
  if (justLoad) {
    slotStep();
    return;
  }
  // Both values are read here on the daemon queue and copied into the write block.
  const uint32_t code = statusCode();
  const uint16_t compatibility = compatibilityState();
  grabRegistryWithWriteBlockAsync([slotStep, code, compatibility](const Collection& collection, const Store&) {
    auto diffs = diffsForSetIsActive(*collection, false, std::nullopt, code, compatibility, platform::Date::now());
    if (!diffs.empty()) collection->applyDiff(VKDeviceCollectionDiff(std::move(diffs)));
    // The swap is posted after the diff is applied, so the slots change once the registry has
    // stopped showing the old device as active.
    onDaemonQueue(slotStep);
    return std::nullopt;
  });
}

// The target is compared twice, because it can move during the swap and again while the daemons
// are being enabled. Take a switch to A during which B is requested: the target is now B, the run
// for A ends in a restart, and both completions wait for B's result.
void VKPairingDaemon::endDeviceSwitchAfterSlotSwap(const std::optional<UUID>& pairingID, bool force,
                                                   const ErrorRef& error, bool swapped) {
  std::weak_ptr<VKPairingDaemon> weak = self();
  auto restart = [weak, force] {
    auto self = weak.lock();
    if (!self) return;
    vk_daemon_log()->logDefault("restarting switch switchTargetDevice=%{public}@", idText(self->_switchTargetDevice));
    onDaemonQueue([weak, force] {
      if (auto self = weak.lock())
        self->_initiateDeviceSwitchShouldForce_restart_mxrRestart_withBlock(force, true, false, nullptr);
    });
  };
  if (_switchTargetDevice != pairingID) {
    restart();
    return;
  }
  // A failed swap replaces any messaging error, since the target's state machine was not loaded.
  const ErrorRef result = swapped ? error : switchFailureError();
  auto next = [weak, pairingID, force, result, restart](const ErrorRef&) {
    auto self = weak.lock();
    if (!self) return;
    // Held messages are delivered again once the commander has answered, and not at all when the
    // switch ends with no device.
    if (pairingID && self->_mxrService) self->_mxrService->redeliverMessages();
    if (self->_switchTargetDevice != pairingID) {
      restart();
      return;
    }
    self->endDeviceSwitchAfterEnabling(pairingID, force, result);
  };
  if (!_rootCommander) {
    onDaemonQueue([next] { next(nullptr); });
    return;
  }
  // The daemons are turned on for a device and stay off when the switch ends with none.
  _rootCommander->enableVeskDaemonsWithBool_withQueue_withCompletion(pairingID.has_value(), daemonQueue()->queue(),
                                                                     next);
}

// The steps are ordered so that clients learn the result last: registry write, messaging services,
// state machine, status vote, notification, then the completions.
void VKPairingDaemon::endDeviceSwitchAfterEnabling(const std::optional<UUID>& pairingID, bool,
                                                   const ErrorRef& result) {
  // The flag is copied before it is cleared, because the blocks below need to know whether this
  // run has a suspended queue to resume.
  const bool wasSwitching = _isSwitchingDevices;
  _isSwitchingDevices = false;
  const uint32_t code = statusCode();
  const uint16_t compatibility = compatibilityState();
  std::weak_ptr<VKPairingDaemon> weak = self();
  grabRegistryWithWriteBlockAsync([weak, pairingID, result, wasSwitching, code, compatibility](
                                      const Collection& collection, const Store&) {
    // A target nuked on the way (its slot could not be loaded, or its record went) is not
    // written back as a bare active record; the old active device still goes inactive.
    std::optional<UUID> target = pairingID;
    if (target && !collection->objectForKeyedSubscript(*target)) target.reset();
    auto diffs = diffsForSetIsActive(*collection, true, target, code, compatibility, platform::Date::now());
    if (!diffs.empty()) collection->applyDiff(VKDeviceCollectionDiff(std::move(diffs)));
    onDaemonQueue([weak, pairingID, result, wasSwitching] {
      auto self = weak.lock();
      if (!self) return;
      // This follows the device asked for, not the target that the write block may have dropped.
      const bool disconnected = !pairingID;
      if (self->_mxrServiceClassA) self->_mxrServiceClassA->setDisconnected(disconnected);
      if (self->_mxrServiceClassC) self->_mxrServiceClassC->setDisconnected(disconnected);
      if (self->_mxrService) self->_mxrService->setDisconnected(disconnected);
      // The cloud service stays connected even when no device is active, unlike the other three.
      if (self->_mxrServiceCloud) self->_mxrServiceCloud->setDisconnected(false);
      self->enableStateMachineWithBlock([weak, result, wasSwitching] {
        auto self = weak.lock();
        if (!self) return;
        // The vote is withdrawn before the notification, so the announced status no longer
        // includes the switch.
        if (self->_switchingStatusCodeVote) self->_switchingStatusCodeVote->invalidate();
        self->_switchingStatusCodeVote = nullptr;
        self->notifyStateChangedWithCompletion([weak, result, wasSwitching] {
          auto self = weak.lock();
          if (!self) return;
          // The result must be stored before the queue is resumed, because the waiting completions
          // read it when they run.
          self->_switchCompletionBlockError = result;
          // Behind every completion of this switch: each hops to this queue before the
          // clearing does, so all of them see the result.
          completionQueue()->dispatchAsync([weak] {
            onDaemonQueue([weak] {
              if (auto self = weak.lock()) self->_switchCompletionBlockError = nullptr;
            });
          });
          // The queue is resumed after the clearing block has been added behind the completions.
          // The transaction is dropped last, so it covers the switch up to this point.
          if (wasSwitching) {
            self->resumeSwitchCompletionQueue();
            self->_switchingTransaction = nullptr;
          }
        });
      });
    });
    return std::nullopt;
  });
}

// ---------------------------------------------------------------------------------------
// Launch repair and switch progress

void VKPairingDaemon::repairTheSwitchOnLaunch(Completion block) {
  auto runBlock = [block] {
    onDaemonQueue([block] {
      if (block) block();
    });
  };
  // The attempt is used up once the status is ready. An earlier call with another status just runs
  // the block and leaves the repair for later.
  if (statusCode() != VKPairedDeviceRegistryStatusCodeReady || _alreadyRepairedTheSwitch) {
    runBlock();
    return;
  }
  _alreadyRepairedTheSwitch = true;
  std::weak_ptr<VKPairingDaemon> weak = self();
  grabHistoryWithReadBlock([weak, block, runBlock](const History& history) {
    // The collection is copied because it is used on the daemon queue after the read block has
    // ended.
    auto collection = history->deviceCollection()->copy();
    size_t paired = 0;
    for (const auto& [id, device] : collection->devices())
      if (device->isPaired()) ++paired;
    // With fewer than two paired devices there is no other device to switch to.
    if (paired < 2) {
      runBlock();
      return;
    }
    onDaemonQueue([weak, block, collection] {
      auto self = weak.lock();
      if (!self) return;
      std::optional<UUID> defaultDevice;
      if (self->_mxrService) {
        if (auto device = self->_mxrService->defaultPairedDevice()) defaultDevice = device->nsuuid();
      }
      for (const auto& id : collection->pairingIDs()) {
        auto device = collection->objectForKeyedSubscript(id);
        // An empty default is ruled out first, since a device without a Bluetooth ID would
        // otherwise compare equal to it. If the registry has A active and the messaging default is
        // B, the loop stops at B.
        if (!defaultDevice || !device || device->isActive() || bluetoothIdentifierOfDevice(device.get()) != defaultDevice)
          continue;
        vk_daemon_log()->logError("SWITCH MISMATCH resuming switch to %@", id.string());
        // The switch is forced, so an assertion on another device does not stop the repair.
        self->_switchActiveDeviceWithDeviceID_forceVKSwitch_switchType_completion(
            id, true, kSwitchTypeLaunchRepair, [block](const ErrorRef& error) {
              vk_daemon_log()->logError("SWITCH MISMATCH switch done with error %@", vk_safeDescription(error));
              // The launch goes on even if the repair failed; the error is logged and not passed
              // on.
              if (block) block();
            });
        // One repair is started, and its completion takes over calling the block.
        return;
      }
      if (block) block();
    });
  });
}

void VKPairingDaemon::switchProgressTracker_didChangeProgressTo_forSwitchID(uint32_t progress, const std::string&) {
  if (!_connectivityPublisher) return;
  // Progress 3 is not taken as proof of a connection: the default device is asked, and having none
  // counts as not connected. Progress 1 publishes false directly, and other values leave the
  // published state alone.
  if (progress == kProgressConnected) {
    auto device = _mxrService ? _mxrService->defaultPairedDevice() : nullptr;
    _connectivityPublisher->setConnected(device && device->isConnected());
  } else if (progress == kProgressDisconnected) {
    _connectivityPublisher->setConnected(false);
  }
}
