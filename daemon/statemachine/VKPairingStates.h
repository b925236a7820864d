/*
 * Declares the states a pairing passes through, from unpaired through the compatibility,
 * configure, daemon and finalize stages to paired, and the recovery state that failures lead to.
 * Each class gives its name and a table from event to next state; those with work to do on arrival
 * override entry_event, and those with something to settle on departure override exit_event.
 * States refer to each other only by the strings from stateName(), so those strings must match the
 * table targets and the entries of VKStateNames.
 */
#pragma once

#include <array>
#include <string>
#include <vector>

#include "daemon/statemachine/VKState.h"

// The states of the pairing state machine. Each reaches the daemon only through the
// record's delegate, and any event it causes goes through the owner's processEvent, so it
// is delivered after the transition in progress.

class VKStateUnpaired : public VKState {
 public:
  std::string className() const override { return "VKStateUnpaired"; }
  std::string stateName() const override { return "unpaired"; }
  std::optional<VKStateTransitionTable> eventStateTransitionTable() const override;
  std::optional<std::string> entry_event(VKStateMachineState& state, const std::string& event) const override;
  void exit_event(VKStateMachineState& state, const std::string& event) const override;
};

// The resting state after a finished pairing. It lets go of the pairing transaction on entry and
// is left only for recovery or for the paired update and configure states.
class VKStatePaired : public VKState {
 public:
  std::string className() const override { return "VKStatePaired"; }
  std::string stateName() const override { return "paired"; }
  std::optional<VKStateTransitionTable> eventStateTransitionTable() const override;
  std::optional<std::string> entry_event(VKStateMachineState& state, const std::string& event) const override;
};

// Its name is "configure", without the suffix the class carries; tables have to use the short
// form.
class VKStateConfigureState : public VKState {
 public:
  std::string className() const override { return "VKStateConfigureState"; }
  std::string stateName() const override { return "configure"; }
  std::optional<VKStateTransitionTable> eventStateTransitionTable() const override;
  std::optional<std::string> entry_event(VKStateMachineState& state, const std::string& event) const override;
  void exit_event(VKStateMachineState& state, const std::string& event) const override;
};

// Moves on to finalizePairing on whichever comes first: success, failure or the timeout.
class VKStateEnablingDaemons : public VKState {
 public:
  // The value timeout() returns. This is the one class here that overrides timeout(), and its
  // table pairs it with a "timeout" row; without that row the expiry would have no next state.
  static constexpr double kTimeout = 10;
  std::string className() const override { return "VKStateEnablingDaemons"; }
  std::string stateName() const override { return "enablingDaemons"; }
  std::optional<VKStateTransitionTable> eventStateTransitionTable() const override;
  double timeout() const override { return kTimeout; }
  std::optional<std::string> entry_event(VKStateMachineState& state, const std::string& event) const override;
  void exit_event(VKStateMachineState& state, const std::string& event) const override;
};

// The last stage before paired. Its entry starts an asynchronous setup whose late answer is
// ignored once the machine has moved on.
class VKStateFinalizePairing : public VKState {
 public:
  std::string className() const override { return "VKStateFinalizePairing"; }
  std::string stateName() const override { return "finalizePairing"; }
  std::optional<VKStateTransitionTable> eventStateTransitionTable() const override;
  std::optional<std::string> entry_event(VKStateMachineState& state, const std::string& event) const override;
};

// Can send the machine on directly from entry_event when an update or configure request was
// received before this state was reached.
class VKStateCompatibilityCheckState : public VKState {
 public:
  std::string className() const override { return "VKStateCompatibilityCheckState"; }
  std::string stateName() const override { return "compatibilityCheckState"; }
  std::optional<VKStateTransitionTable> eventStateTransitionTable() const override;
  std::optional<std::string> entry_event(VKStateMachineState& state, const std::string& event) const override;
  void exit_event(VKStateMachineState& state, const std::string& event) const override;
};

// The update stage of an attempt still under way. It differs from its paired counterpart in that
// client loss, an abort or a full disk ends in recovery.
class VKStateCompatibilityUpdateState : public VKState {
 public:
  std::string className() const override { return "VKStateCompatibilityUpdateState"; }
  std::string stateName() const override { return "compatibilityUpdateState"; }
  std::optional<VKStateTransitionTable> eventStateTransitionTable() const override;
  void exit_event(VKStateMachineState& state, const std::string& event) const override;
};

// The update stage of a device that is already paired. It records no pairing error on exit, and a
// lost client or an abort has no row.
class VKStatePairedCompatibilityUpdateState : public VKState {
 public:
  std::string className() const override { return "VKStatePairedCompatibilityUpdateState"; }
  std::string stateName() const override { return "pairedCompatibilityUpdateState"; }
  std::optional<VKStateTransitionTable> eventStateTransitionTable() const override;
};

// Configures a device that is already paired. Unlike VKStateConfigureState it adds no recovery
// step on entry, and a normal request returns to paired without enabling the daemons again.
class VKStatePairedConfigureState : public VKState {
 public:
  std::string className() const override { return "VKStatePairedConfigureState"; }
  std::string stateName() const override { return "pairedConfigureState"; }
  std::optional<VKStateTransitionTable> eventStateTransitionTable() const override;
  std::optional<std::string> entry_event(VKStateMachineState& state, const std::string& event) const override;
  void exit_event(VKStateMachineState& state, const std::string& event) const override;
};

// The three states the pairing coordinator holds the machine in while it drives it.
class VKStateBluetoothDiscovering : public VKState {
 public:
  std::string className() const override { return "VKStateBluetoothDiscovering"; }
  std::string stateName() const override { return "bluetoothDiscovering"; }
  std::optional<VKStateTransitionTable> eventStateTransitionTable() const override;
};

class VKStateBluetoothAdvertising : public VKState {
 public:
  std::string className() const override { return "VKStateBluetoothAdvertising"; }
  std::string stateName() const override { return "bluetoothAdvertising"; }
  std::optional<VKStateTransitionTable> eventStateTransitionTable() const override;
};

// The only one of the three that overrides exit_event, so a restart here is recorded as a pairing
// error.
class VKStateCompleteBTMXRPairing : public VKState {
 public:
  std::string className() const override { return "VKStateCompleteBTMXRPairing"; }
  std::string stateName() const override { return "completeBTMXRPairing"; }
  std::optional<VKStateTransitionTable> eventStateTransitionTable() const override;
  void exit_event(VKStateMachineState& state, const std::string& event) const override;
};

// The target of every failure row in the tables. Entering it asks the delegate to start recovery;
// the steps to run are those the earlier states added.
class VKStateTriggerRecoveryManager : public VKState {
 public:
  std::string className() const override { return "VKStateTriggerRecoveryManager"; }
  std::string stateName() const override { return "triggerRecoveryManager"; }
  std::optional<VKStateTransitionTable> eventStateTransitionTable() const override;
  std::optional<std::string> entry_event(VKStateMachineState& state, const std::string& event) const override;
};

// Waits for the jump event that takes a migrating device into the paired update state.
class VKStateMigrationCheckState : public VKState {
 public:
  std::string className() const override { return "VKStateMigrationCheckState"; }
  std::string stateName() const override { return "migrationCheckState"; }
  std::optional<VKStateTransitionTable> eventStateTransitionTable() const override;
};

// Every state name, in the order the system stores them; five of them are legacy names
// that have no class, so a machine meeting one requests recovery and stops.
extern const std::array<const char*, 19> VKStateNames;
// A subset of VKStateNames. A state that gains a class has to leave this list, and one that loses
// its class has to join it.
extern const std::array<const char*, 5> VKLegacyStateNames;
// Every event name, in the order the system stores them.
extern const std::array<const char*, 66> VKStateMachineEventNames;

// The fourteen state classes in the order of the machine's lookup table.
std::vector<VKStateRef> VKPairingStateClasses();
// Hands them to VKStateMachine::setStateClassProvider; call before the first machine is made.
void VKInstallPairingStates();
