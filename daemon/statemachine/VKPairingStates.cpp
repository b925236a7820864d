/*
 * Defines how the pairing machine moves from state to state and what happens on the way in and
 * out. Each transition table maps an event name to the next state's name, the entry_event methods
 * start the work of a state and put cleanup steps on the recovery manager, and several exit_event
 * methods record which error ended the attempt. Cleanup steps pile up as pairing advances, so a
 * failure row leading to triggerRecoveryManager starts a recovery that knows what has to be
 * undone. The state objects hold no data of their own; what belongs to an attempt lives in the
 * VKStateMachineState record passed to each call.
 */
#include "daemon/statemachine/VKPairingStates.h"

#include <map>
#include <memory>

#include "daemon/foundation/VKQueue.h"
#include "daemon/statemachine/VKRecoveryStepDeleteAccounts.h"
#include "daemon/statemachine/VKRecoveryStepDisableDaemons.h"
#include "daemon/statemachine/VKRecoveryStepNuvariDeletePaymentCards.h"
#include "daemon/statemachine/VKRecoveryStepObliterate.h"
#include "daemon/statemachine/VKRecoveryStepTriggerHealthSync.h"
#include "daemon/statemachine/VKStateMachine.h"
#include "daemon/statemachine/VKStateMachineDelegate.h"
#include "daemon/statemachine/VKStateMachineState.h"
#include "framework/veskregistry/VKLogging.h"
#include "framework/veskregistry/VKRegistryFunctions.h"

// The size is written out, so a name too many fails to compile, while a name too few leaves a null
// pointer at the end. Change the count here and in the header together with the list.
const std::array<const char*, 19> VKStateNames = {
    "paired",
    "wobbetRespondToBluetoothPasscodePairingRequest",
    "configure",
    "enablingDaemons",
    "finalizePairing",
    "wobbetNotifyPasscodeNeeded",
    "companionNotifyPasscodeNeeded",
    "bluetoothDiscovering",
    "bluetoothAdvertising",
    "completeBTMXRPairing",
    "companionBackup",
    "MXRUnpairAllDevicesExcept",
    "migrationCheckState",
    "compatibilityCheckState",
    "compatibilityUpdateState",
    "pairedCompatibilityUpdateState",
    "pairedConfigureState",
    "unpaired",
    "triggerRecoveryManager",
};

// Each of these also appears in VKStateNames, and no class in VKPairingStateClasses returns one
// from stateName(). 19 names less these 5 leave the 14 that have a class.
const std::array<const char*, 5> VKLegacyStateNames = {
    "wobbetRespondToBluetoothPasscodePairingRequest", "wobbetNotifyPasscodeNeeded", "companionNotifyPasscodeNeeded",
    "companionBackup", "MXRUnpairAllDevicesExcept",
};

// Events are matched by their exact spelling, so a table row with a misspelt event still compiles
// but is never chosen. A name listed here need not have a row: bluetoothOn, for instance, appears
// in none of the tables below.
const std::array<const char*, 66> VKStateMachineEventNames = {
    "timeout",
    "btConnectTimeout",
    "btDiscoveryTimeout",
    "MXRAccountAndDevicePresent",
    "bluetoothOOBPairRequest",
    "bluetoothPasscodePairRequest",
    "bluetoothPairComplete",
    "bluetoothPairFailure",
    "bluetoothPairBadPINFailure",
    "bluetoothPairAlreadyPairedFailure",
    "bluetoothDisconnect",
    "bluetoothUnpaired",
    "QLNCompanionOOBPairRequest",
    "QLNWobbetOOBPairRequest",
    "QLNCompanionPasscodePairRequest",
    "QLNWobbetPasscodePairRequest",
    "QLNUnpairRequest",
    "MXRUnpairRequest",
    "QLNPasscodeResponse",
    "restarted",
    "bluetoothOn",
    "bluetoothOff",
    "initialPropertiesReceived",
    "QLNActivationComplete",
    "QLNActivationFailed",
    "daemonsEnabled",
    "daemonEnableFailed",
    "daemonsDisabled",
    "lostQLNConnectionToClient",
    "pairingClientSuspended",
    "freshStart",
    "velmoraResetComplete",
    "directFromState",
    "QLNAbortPairing",
    "MXRCleanupComplete",
    "MXRUnpairRequestSent",
    "btMXRPairTimeout",
    "passcodeEntryTimeout",
    "wobbetLockOnTimeout",
    "sendMXRUnpairRequestTimeout",
    "initialPropertiesSent",
    "initialPropertiesSendFailure",
    "deviceDiscovered",
    "bluetoothUnpairTimeout",
    "accountsDeleted",
    "bluetoothPasscodeConnectRequestTimeout",
    "pairingVersionMatched",
    "pairingVersionMismatch",
    "QLNPairingModeRequestConfigure",
    "QLNPairingModeRequestNormal",
    "remotePairingModeRequestCheck",
    "remotePairingModeRequestUpdate",
    "remotePairingModeRequestConfigure",
    "remotePairingModeRequestNormal",
    "remotePairingModeRequestWasSent",
    "remotePairingModeRequestFailedToSend",
    "QLNPairingShouldContinueResponse",
    "BTRequestToConnectTimeout",
    "redisplayRunVarloDialog",
    "diskFull",
    "mxrLocalPairingAPIFailure",
    "mxrLocalPairingSetupCompleted",
    "transitionFromBTMXRPairingToCheckState",
    "extensiblePairJumpToCheckState",
    "migrationJumpToCompatibilityUpdateState",
    "bluetoothConnect",
};

namespace {

// Must stay equal to what VKStateTriggerRecoveryManager::stateName() returns, because tables name
// their target by string and the compiler cannot check the link.
constexpr const char* kTrigger = "triggerRecoveryManager";

using PairingErrorMap = std::map<std::string, int64_t>;

// Events that end a pairing attempt in recovery.
const std::vector<std::string>& failureEvents() {
  static const std::vector<std::string> events = {
      "QLNActivationFailed",         "lostQLNConnectionToClient", "pairingClientSuspended",
      "QLNCompanionOOBPairRequest",  "QLNWobbetOOBPairRequest",   "QLNUnpairRequest",
      "MXRUnpairRequest",            "QLNAbortPairing",           "diskFull",
      "initialPropertiesSendFailure", "remotePairingModeRequestFailedToSend",
  };
  return events;
}

// Adds a row to recovery for each failure event. emplace leaves an existing key alone, so a state
// that lists one of these events itself keeps its own target. "restarted" is not among them, so a
// state that must recover after a restart has to list it, as the check and configure states do.
VKStateTransitionTable withFailureEvents(VKStateTransitionTable table) {
  for (const auto& event : failureEvents()) table.emplace(event, kTrigger);
  return table;
}

// The pairing error each leaving event stands for in the states that leave a pairing
// attempt half done.
const PairingErrorMap& fullErrorMap() {
  // The keys are the failureEvents entries plus "restarted". An event added there needs a code
  // here too, or the attempt ends in recovery with no error recorded on exit. The three pair and
  // unpair requests from QLN share code 16.
  static const PairingErrorMap map = {
      {"lostQLNConnectionToClient", 8},
      {"pairingClientSuspended", 26},
      {"restarted", 11},
      {"MXRUnpairRequest", 15},
      {"QLNActivationFailed", 17},
      {"QLNCompanionOOBPairRequest", 16},
      {"QLNWobbetOOBPairRequest", 16},
      {"QLNUnpairRequest", 16},
      {"QLNAbortPairing", 19},
      {"initialPropertiesSendFailure", 22},
      {"remotePairingModeRequestFailedToSend", 24},
      {"diskFull", 27},
  };
  return map;
}

// The first failure of an attempt stays; the record itself ignores it outside pairing.
void recordPairingErrorForLeavingEvent(VKStateMachineState& state, const std::string& event,
                                       const PairingErrorMap& map) {
  // An error already on the record wins, so a later failure cannot hide the cause. Events without
  // an entry are ordinary progress and record nothing: leaving configure on QLNAbortPairing
  // records error 19, leaving it on remotePairingModeRequestNormal records none.
  if (state.pairingError()) return;
  auto it = map.find(event);
  if (it == map.end()) return;
  state.setPairingError(vkGetPairingError(it->second));
}

// Tolerates a missing manager or step, so callers can pass on the result of recoveryManagerOf
// without checking it.
void addStep(const VKRecoveryManagerRef& manager, const VKRecoveryStepRef& step) {
  if (manager && step) manager->addRecoveryStep(step);
}

// The delegate may already be gone when a state runs; the result is then null and addStep does
// nothing.
VKRecoveryManagerRef recoveryManagerOf(const std::shared_ptr<VKStateMachineDelegate>& owner) {
  return owner ? owner->sharedRecoveryManager() : nullptr;
}

}  // namespace

// --- unpaired ---

std::optional<VKStateTransitionTable> VKStateUnpaired::eventStateTransitionTable() const {
  // The companion side goes on to discover and the wobbet side to advertise, whether the request
  // is out-of-band or by passcode. Any other event has no row here.
  return VKStateTransitionTable{
      {"QLNCompanionOOBPairRequest", "bluetoothDiscovering"},
      {"QLNWobbetOOBPairRequest", "bluetoothAdvertising"},
      {"QLNCompanionPasscodePairRequest", "bluetoothDiscovering"},
      {"QLNWobbetPasscodePairRequest", "bluetoothAdvertising"},
  };
}

std::optional<std::string> VKStateUnpaired::entry_event(VKStateMachineState& state, const std::string&) const {
  // Wipes what an earlier attempt left on the record, so that the next pairing starts without its
  // device, name or key.
  state.setLastCompatibilityDialogDisplayDate(std::nullopt);
  auto owner = state.delegate();
  if (owner) owner->clearStateMachineTimeouts();
  state.setDeviceID(std::nullopt);
  state.setAdvertisedName(std::nullopt);
  state.setOperationOOBKey(std::nullopt);
  // Advertising and discovery are ended only while Bluetooth is on and the owner still exists; the
  // fields of the record are cleared in either case.
  if (owner && state.isBluetoothOn) {
    owner->forceEndAdvertising();
    owner->forceEndDiscovery();
  }
  return std::nullopt;
}

void VKStateUnpaired::exit_event(VKStateMachineState& state, const std::string& event) const {
  // Of the four requests that leave this state, only the companion's passcode request takes the
  // device from qlnPairRequestDeviceID. The other three leave the ID empty.
  if (event == "QLNCompanionPasscodePairRequest")
    state.setDeviceID(state.qlnPairRequestDeviceID);
  else
    state.setDeviceID(std::nullopt);
  auto owner = state.delegate();
  if (!owner) return;
  // Added on the way out, before a later state adds its own steps. The manager queues its
  // operations newest first, so this step, the oldest of the attempt, is queued last.
  addStep(owner->sharedRecoveryManager(),
          // The manager the step joins hands it its facilities.
          VKRecoveryStepObliterate::initWithDeviceRegistryStatePath(owner->_pathToVeskRegistryStateDirectory(), {}));
}

// --- the coordinator's states ---

namespace {
VKStateTransitionTable coordinatorTable() {
  // Shared by the three states the coordinator drives: its jump event moves on to the
  // compatibility check, and a restart in the middle goes to recovery. Other events have no row.
  return {{"extensiblePairJumpToCheckState", "compatibilityCheckState"}, {"restarted", kTrigger}};
}
}  // namespace

std::optional<VKStateTransitionTable> VKStateBluetoothDiscovering::eventStateTransitionTable() const {
  return coordinatorTable();
}

std::optional<VKStateTransitionTable> VKStateBluetoothAdvertising::eventStateTransitionTable() const {
  return coordinatorTable();
}

std::optional<VKStateTransitionTable> VKStateCompleteBTMXRPairing::eventStateTransitionTable() const {
  return coordinatorTable();
}

void VKStateCompleteBTMXRPairing::exit_event(VKStateMachineState& state, const std::string& event) const {
  // Only the restart ends the attempt from here; the jump to compatibilityCheckState is progress
  // and has no code.
  static const PairingErrorMap map = {{"restarted", 11}};
  recordPairingErrorForLeavingEvent(state, event, map);
}

// --- compatibility check, update and configure ---

std::optional<VKStateTransitionTable> VKStateCompatibilityCheckState::eventStateTransitionTable() const {
  // Besides the failure rows, the remote side chooses the next stage: update, configure, or
  // straight on to enabling daemons when neither is wanted.
  return withFailureEvents({
      {"remotePairingModeRequestUpdate", "compatibilityUpdateState"},
      {"remotePairingModeRequestConfigure", "configure"},
      {"remotePairingModeRequestNormal", "enablingDaemons"},
      {"restarted", kTrigger},
  });
}

std::optional<std::string> VKStateCompatibilityCheckState::entry_event(VKStateMachineState& state,
                                                                       const std::string&) const {
  // The companion may have asked for a later stage before the machine got here.
  switch (state.lastReceivedCompatibilityState) {
    // The strings returned by this switch are state names, the same targets as the table rows for
    // the matching requests, not event names. A request that came in early therefore leads to the
    // same place as one that arrives while this state is current.
    case kVKCompatibilityStateUpdate:
      return std::string("compatibilityUpdateState");
    case kVKCompatibilityStateConfigure:
      return std::string("configure");
    default:
      return std::nullopt;
  }
}

void VKStateCompatibilityCheckState::exit_event(VKStateMachineState& state, const std::string& event) const {
  recordPairingErrorForLeavingEvent(state, event, fullErrorMap());
}

std::optional<VKStateTransitionTable> VKStateCompatibilityUpdateState::eventStateTransitionTable() const {
  return withFailureEvents({
      {"remotePairingModeRequestCheck", "compatibilityCheckState"},
      {"remotePairingModeRequestConfigure", "configure"},
      {"remotePairingModeRequestNormal", "enablingDaemons"},
  });
}

void VKStateCompatibilityUpdateState::exit_event(VKStateMachineState& state, const std::string& event) const {
  static const PairingErrorMap map = [] {
    // This state's table has no "restarted" row, so that event does not end the attempt here and
    // its code is taken out of the shared map. The copy is made once, on first use, and
    // fullErrorMap itself is left unchanged.
    PairingErrorMap m = fullErrorMap();
    m.erase("restarted");
    return m;
  }();
  recordPairingErrorForLeavingEvent(state, event, map);
}

std::optional<VKStateTransitionTable> VKStateConfigureState::eventStateTransitionTable() const {
  return withFailureEvents({
      {"restarted", kTrigger},
      {"remotePairingModeRequestUpdate", "compatibilityUpdateState"},
      {"remotePairingModeRequestCheck", "compatibilityCheckState"},
      {"remotePairingModeRequestNormal", "enablingDaemons"},
  });
}

std::optional<std::string> VKStateConfigureState::entry_event(VKStateMachineState& state, const std::string&) const {
  // configure can be entered again from the check or update state. The manager skips a step equal
  // to a listed one, so coming back does not pile up copies.
  addStep(recoveryManagerOf(state.delegate()), VKRecoveryStepDeleteAccounts::create());
  return std::nullopt;
}

void VKStateConfigureState::exit_event(VKStateMachineState& state, const std::string& event) const {
  recordPairingErrorForLeavingEvent(state, event, fullErrorMap());
}

// --- enabling daemons and finalize ---

std::optional<VKStateTransitionTable> VKStateEnablingDaemons::eventStateTransitionTable() const {
  // A failure to enable the daemons and a timeout both go on to finalizePairing just as success
  // does. Only a restart, an abort or a full disk sends the attempt to recovery.
  return VKStateTransitionTable{
      {"timeout", "finalizePairing"},  {"daemonEnableFailed", "finalizePairing"},
      {"daemonsEnabled", "finalizePairing"}, {"restarted", kTrigger},
      {"QLNAbortPairing", kTrigger},   {"diskFull", kTrigger},
  };
}

std::optional<std::string> VKStateEnablingDaemons::entry_event(VKStateMachineState& state, const std::string&) const {
  auto owner = state.delegate();
  if (!owner) return std::nullopt;
  auto manager = owner->sharedRecoveryManager();
  owner->enableDaemons();
  addStep(manager, VKRecoveryStepDisableDaemons::create());
  return std::nullopt;
}

void VKStateEnablingDaemons::exit_event(VKStateMachineState& state, const std::string& event) const {
  // Covers exactly the three rows that lead to recovery. The three that lead to finalizePairing
  // record nothing.
  static const PairingErrorMap map = {{"restarted", 11}, {"QLNAbortPairing", 19}, {"diskFull", 27}};
  recordPairingErrorForLeavingEvent(state, event, map);
}

std::optional<VKStateTransitionTable> VKStateFinalizePairing::eventStateTransitionTable() const {
  // Success or failure of the local pairing setup arrives as an event raised by the block in
  // entry_event, so this state stays current until that answer or one of the other rows ends it.
  return VKStateTransitionTable{
      {"mxrLocalPairingSetupCompleted", "paired"},
      {"mxrLocalPairingAPIFailure", kTrigger},
      {"restarted", kTrigger},
      {"QLNAbortPairing", kTrigger},
      {"diskFull", kTrigger},
  };
}

std::optional<std::string> VKStateFinalizePairing::entry_event(VKStateMachineState& state, const std::string&) const {
  auto owner = state.delegate();
  if (!owner) return std::nullopt;
  auto manager = owner->sharedRecoveryManager();
  // Both steps go in with one call, so the list is written once, and the call returns only after
  // that write was attempted. They are therefore listed before the setup below is asked for.
  if (manager)
    manager->addRecoverySteps({VKRecoveryStepNuvariDeletePaymentCards::create(), VKRecoveryStepTriggerHealthSync::create()});
  // The answer may come long after this machine was dropped or invalidated: hold the
  // record weakly and reach the owner through it, which an invalidated record no longer has.
  std::weak_ptr<VKStateMachineState> weakRecord = state.weak_from_this();
  owner->MXRLocalPairingSetupCompletedWithBlock([weakRecord](bool success) {
    // The block may be called on some other queue. Hopping to the registry queue first means the
    // state check and the events that follow run there.
    VKQueue::registryDaemonQueue()->dispatchAsync([weakRecord, success] {
      auto record = weakRecord.lock();
      auto owner = record ? record->delegate() : nullptr;
      if (!owner) return;
      // A late answer for an attempt that has already failed or been aborted must not
      // mark the device paired.
      if (record->currentStateName() != std::optional<std::string>("finalizePairing")) {
        vk_daemon_log()->logDefault("Ignoring local pairing setup result %d: no longer finalizing (in state %{public}@)",
                                    success ? 1 : 0, record->currentStateName().value_or("(null)"));
        return;
      }
      if (!success) {
        owner->processEvent("mxrLocalPairingAPIFailure");
        return;
      }
      // The event is raised only from the completion, so the machine does not enter paired before
      // the owner has finished storing the pairing. The inner lambda takes the weak record again,
      // because the strong references of this block end with it.
      owner->setIsPaired_withPairingID_withCompletion(true, record->deviceID(), [weakRecord] {
        auto record = weakRecord.lock();
        auto owner = record ? record->delegate() : nullptr;
        if (!owner) return;
        // The key has served its purpose once the pairing is stored. It is dropped before the
        // event is raised, so the record no longer carries it in the paired state.
        record->setOperationOOBKey(std::nullopt);
        owner->processEvent("mxrLocalPairingSetupCompleted");
        owner->clearPairingTransaction();
      });
    });
  });
  return std::nullopt;
}

// --- paired states ---

std::optional<VKStateTransitionTable> VKStatePaired::eventStateTransitionTable() const {
  // Unpairing goes through recovery like a failed attempt. Update and configure requests go to the
  // paired variants of those states.
  return VKStateTransitionTable{
      {"QLNUnpairRequest", kTrigger},
      {"MXRUnpairRequest", kTrigger},
      {"remotePairingModeRequestUpdate", "pairedCompatibilityUpdateState"},
      {"remotePairingModeRequestConfigure", "pairedConfigureState"},
  };
}

std::optional<std::string> VKStatePaired::entry_event(VKStateMachineState& state, const std::string& event) const {
  auto owner = state.delegate();
  if (owner) owner->clearPairingTransaction();
  state.setLastCompatibilityDialogDisplayDate(std::nullopt);
  // Coming from the enabling step: its timer and the pairing's key are done with.
  if (event == "timeout" || event == "daemonEnableFailed" || event == "daemonsEnabled") {
    if (owner) owner->clearStateMachineTimeouts();
    state.setOperationOOBKey(std::nullopt);
  }
  return std::nullopt;
}

std::optional<VKStateTransitionTable> VKStatePairedCompatibilityUpdateState::eventStateTransitionTable() const {
  // bluetoothOff and redisplayRunVarloDialog name this same state as their target, so neither
  // leaves it. Configure moves to the paired variant, and a normal request ends the update.
  return VKStateTransitionTable{
      {"QLNUnpairRequest", kTrigger},
      {"MXRUnpairRequest", kTrigger},
      {"bluetoothOff", "pairedCompatibilityUpdateState"},
      {"redisplayRunVarloDialog", "pairedCompatibilityUpdateState"},
      {"remotePairingModeRequestConfigure", "pairedConfigureState"},
      {"remotePairingModeRequestNormal", "paired"},
  };
}

std::optional<VKStateTransitionTable> VKStatePairedConfigureState::eventStateTransitionTable() const {
  // Update and check requests lead to the unpaired-flow states here, whose tables carry the full
  // set of failure rows; only a normal request returns to paired.
  return VKStateTransitionTable{
      {"QLNActivationFailed", kTrigger},
      {"QLNUnpairRequest", kTrigger},
      {"MXRUnpairRequest", kTrigger},
      {"remotePairingModeRequestFailedToSend", kTrigger},
      {"remotePairingModeRequestUpdate", "compatibilityUpdateState"},
      {"remotePairingModeRequestCheck", "compatibilityCheckState"},
      {"remotePairingModeRequestNormal", "paired"},
  };
}

std::optional<std::string> VKStatePairedConfigureState::entry_event(VKStateMachineState& state,
                                                                    const std::string&) const {
  state.setLastCompatibilityDialogDisplayDate(std::nullopt);
  return std::nullopt;
}

void VKStatePairedConfigureState::exit_event(VKStateMachineState& state, const std::string& event) const {
  // One code for each of the four rows that lead to recovery. The update, check and normal
  // requests find no entry and leave the record's error as it was.
  static const PairingErrorMap map = {
      {"MXRUnpairRequest", 15},
      {"QLNActivationFailed", 17},
      {"QLNUnpairRequest", 16},
      {"remotePairingModeRequestFailedToSend", 24},
  };
  recordPairingErrorForLeavingEvent(state, event, map);
}

std::optional<VKStateTransitionTable> VKStateMigrationCheckState::eventStateTransitionTable() const {
  // Migration has one way forward, into the paired update state, and a restart before that jump
  // goes to recovery.
  return VKStateTransitionTable{
      {"restarted", kTrigger},
      {"migrationJumpToCompatibilityUpdateState", "pairedCompatibilityUpdateState"},
  };
}

// --- recovery ---

std::optional<VKStateTransitionTable> VKStateTriggerRecoveryManager::eventStateTransitionTable() const {
  // The only row points back at this state, so a restart during recovery does not lead out of it.
  return VKStateTransitionTable{{"restarted", kTrigger}};
}

std::optional<std::string> VKStateTriggerRecoveryManager::entry_event(VKStateMachineState& state,
                                                                      const std::string&) const {
  vk_daemon_log()->logDefault("starting enhanced recovery");
  // Without a delegate nobody can run the recovery, so then the log line is all that happens.
  if (auto owner = state.delegate()) owner->startRecovery();
  return std::nullopt;
}

// --- the table ---

std::vector<VKStateRef> VKPairingStateClasses() {
  // Built once, on the first call. The returned vector is a copy, but its entries are the same
  // shared objects, so two machines would use the same instances. That is why a state class must
  // not keep members that belong to one machine or one attempt.
  static const std::vector<VKStateRef> states = {
      std::make_shared<VKStateUnpaired>(),
      std::make_shared<VKStatePaired>(),
      std::make_shared<VKStateConfigureState>(),
      std::make_shared<VKStateEnablingDaemons>(),
      std::make_shared<VKStateFinalizePairing>(),
      std::make_shared<VKStateCompatibilityCheckState>(),
      std::make_shared<VKStateCompatibilityUpdateState>(),
      std::make_shared<VKStatePairedCompatibilityUpdateState>(),
      std::make_shared<VKStatePairedConfigureState>(),
      std::make_shared<VKStateBluetoothDiscovering>(),
      std::make_shared<VKStateBluetoothAdvertising>(),
      std::make_shared<VKStateCompleteBTMXRPairing>(),
      std::make_shared<VKStateTriggerRecoveryManager>(),
      std::make_shared<VKStateMigrationCheckState>(),
  };
  return states;
}

void VKInstallPairingStates() { VKStateMachine::setStateClassProvider(&VKPairingStateClasses); }
