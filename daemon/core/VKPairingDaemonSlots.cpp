// Device slots: the active device's state machine and recovery manager live in memory,
// every other paired device's pair rests on disk under its pairing ID.

#include <cstdio>
#include <filesystem>

#include "daemon/bluetooth/VKExtensiblePair.h"
#include "daemon/core/VKPairingDaemon.h"
#include "daemon/core/VKPairingDaemonSupport.h"
#include "daemon/foundation/VKDataFileHelpers.h"
#include "daemon/foundation/VKQueue.h"
#include "framework/veskregistry/VKDataFilePaths.h"
#include "framework/veskregistry/VKLogging.h"
#include "platform/files/files.h"

namespace {

using namespace vk_daemon_support;

// The error_code overload keeps a missing or unremovable file from throwing. An empty pairing ID
// names the active slot's own file, so this serves both the active slot and a paired device's
// slot.
void removeRecoveryFile(const std::optional<platform::UUID>& pairingID) {
  std::error_code ignored;
  std::filesystem::remove(VKDataFilePaths::pathToVeskRegistryHistoryRecoveryManagerFile(pairingID), ignored);
}

// The path and the device ID come from one pairingID, so a manager cannot be opened on another
// device's file.
VKRecoveryManagerRef managerFor(const std::optional<platform::UUID>& pairingID, const std::string& reason,
                                const VKStateMachineFacilities& facilities) {
  return VKRecoveryManager::getManagerWithStatePath_deviceID_forReasons(
      VKDataFilePaths::pathToVeskRegistryHistoryRecoveryManagerFile(pairingID), pairingID, reason, facilities);
}

// A slot file that is there but does not decode is logged and kept aside as
// "<name>.damaged", so the fresh slot that replaces it cannot overwrite the only copy.
void setAsideDamaged(const std::string& path, const std::string& reason) {
  platform::files::logFileTreatedAsAbsent(vk_daemon_log(), path, reason, platform::LogLevel::Error);
  std::rename(path.c_str(), (path + ".damaged").c_str());
}

// Run this before managerFor on the same ID. The decode here is a trial whose result is dropped,
// and its one purpose is to move an undecodable file away before a manager takes over the path.
void setAsideDamagedRecoveryFile(const std::optional<platform::UUID>& pairingID) {
  const std::string path = VKDataFilePaths::pathToVeskRegistryHistoryRecoveryManagerFile(pairingID);
  auto bytes = platform::files::readFile(path);
  // No readable file is the normal state of an empty slot, so nothing is logged or renamed.
  if (!bytes) return;
  platform::ErrorRef error;
  if (!platform::KeyedUnarchiver::unarchivedObjectOfClass<VKRecoveryManager>(VKRecoveryManager::kClassName, *bytes,
                                                                             &error)) {
    setAsideDamaged(path, "the recovery file does not decode");
  }
}

// Null comes back both for a slot without a file and for a damaged one. The existence check tells
// the two apart, so a merely empty slot is not reported as damage.
std::shared_ptr<VKStateMachine> loadMachine(const std::optional<platform::UUID>& pairingID) {
  auto machine = std::dynamic_pointer_cast<VKStateMachine>(VKDataFileHelpers::unarchiveStateMachine(pairingID));
  const std::string path = VKDataFilePaths::pathToVeskRegistryHistoryActiveStateMachineFile(pairingID);
  if (!machine && platform::files::fileExists(path)) setAsideDamaged(path, "the state-machine file does not decode");
  return machine;
}

// Posting lets the method that calls this return before the completion runs, so the completion
// cannot re-enter it halfway.
void completeLater(std::function<void()> block) { VKQueue::registryDaemonQueue()->dispatchAsync(std::move(block)); }

}  // namespace

// The machine's device ID wins. The recovery manager is asked when there is no machine or its
// state names no device: a blank machine beside a manager for device A gives A.
std::optional<platform::UUID> VKPairingDaemon::_getActiveSlotPairingID() const {
  if (_activeMachine) {
    if (auto id = _activeMachine->state()->deviceID()) return id;
  }
  if (_activeRecoveryManager) return _activeRecoveryManager->deviceID();
  return std::nullopt;
}

// An invalidated machine has already been replaced or retired, so its state must not overwrite a
// paired slot.
bool VKPairingDaemon::shouldSaveActiveSlot() const {
  return _activeMachine && _activeMachine->state()->isPaired() && _activeMachine->state()->deviceID() &&
         !_activeMachine->invalidated();
}

// The machine blocks a switch when three things hold together: it is live, it is busy, and its
// state is not one where pairing may start or restart. A running recovery blocks on its own
// account. With neither object present the answer is true.
bool VKPairingDaemon::okayToSwitchActiveSlot() const {
  if (_activeMachine && !_activeMachine->invalidated() && _activeMachine->isBusy() &&
      !_activeMachine->state()->isOkayToStartOrRestartPairing()) {
    return false;
  }
  return !_activeRecoveryManager || !_activeRecoveryManager->isRecoveryActive();
}

// Saving takes two steps that must both succeed: archiving the machine under the pairing ID, and
// pointing the live recovery manager at the paired slot's path. Having nothing to save counts as
// success, so a switch away from an unpaired slot can go on.
bool VKPairingDaemon::saveActiveSlotToPairedSlot() {
  vk_daemon_log()->logDefault("%s: trace", "-[VKPairingDaemon saveActiveSlotToPairedSlot]");
  if (!shouldSaveActiveSlot()) {
    vk_daemon_log()->logDefault("Not saving active slot (unpaired)");
    return true;
  }
  const auto pairingID = _getActiveSlotPairingID();
  vk_daemon_log()->logDefault("saveActiveSlotToPairedSlot: pairingID=%{public}@", idText(pairingID));
  // An empty ID must not get past here, because it would address the active slot's files, and the
  // clean-up below would then delete them.
  if (!pairingID) {
    vk_daemon_log()->logError("nil pairingID for active slot!");
    return false;
  }
  const bool machineSaved = VKDataFileHelpers::archiveStateMachine_withStateMachine(pairingID, _activeMachine);
  const std::string recoveryPath = VKDataFilePaths::pathToVeskRegistryHistoryRecoveryManagerFile(pairingID);
  bool managerMoved = false;
  if (_activeRecoveryManager) {
    _activeRecoveryManager->setRecoveryStepsPath(recoveryPath);
    // The setter's outcome is learned by reading the path back. Without a recovery manager
    // managerMoved stays false, and the save fails.
    managerMoved = _activeRecoveryManager->recoveryStepsPath() == recoveryPath;
  }
  if (machineSaved && managerMoved) return true;

  vk_daemon_log()->logError("Failed to write active slot to paired slot for pairingID %{public}@, cleaning up",
                            pairingID->string());
  // Half a slot is removed, since movePairedSlotToActiveSlotWithPairingID_withCompletion needs
  // both a machine and a manager with steps.
  VKDataFileHelpers::deleteStateMachine(pairingID);
  removeRecoveryFile(pairingID);
  return false;
}

// The slot's files go first, then the local pairing store, then the history record, and the
// completion is posted last. If the daemon is gone by the time the store is deleted, the
// completion is not called.
void VKPairingDaemon::deleteSlotWithPairingID_withCompletion(const std::optional<platform::UUID>& pairingID,
                                                             Completion completion) {
  vk_daemon_log()->logDefault("deleteSlotWithPairingID: pairingID=%{public}@", idText(pairingID));
  VKDataFileHelpers::deleteStateMachine(pairingID);
  removeRecoveryFile(pairingID);
  std::weak_ptr<VKPairingDaemon> weak = self();
  deleteLocalPairingStore_withCompletion(pairingID, [weak, pairingID, completion] {
    auto self = weak.lock();
    if (!self) return;
    self->grabHistoryWithWriteBlock([pairingID, completion](const History& history, const Store&) {
      // Emptying the active slot passes no ID and leaves the device records alone. A named device
      // also leaves the history.
      if (pairingID) history->applyDiff(VKDeviceCollectionDiff({{*pairingID, VKDeviceDiffType::remove()}}));
      completeLater([completion] {
        if (completion) completion();
      });
      return std::nullopt;
    });
  });
}

void VKPairingDaemon::clearActiveSlotWithCompletion(BoolCompletion completion) {
  vk_daemon_log()->logDefault("%s: trace", "-[VKPairingDaemon clearActiveSlotWithCompletion:]");
  std::weak_ptr<VKPairingDaemon> weak = self();
  // The delete has to finish first, because managerFor opens the manager on the active slot's path
  // and would otherwise find the old recovery file there.
  deleteSlotWithPairingID_withCompletion(std::nullopt, [weak, completion] {
    auto self = weak.lock();
    if (!self) return;
    auto machine = VKStateMachine::create();
    auto manager = managerFor(
        std::nullopt, "Loading default manager in clearActiveSlotWithCompletion:", self->_facilities.stateMachine);
    self->_switchToStateMachine_andRecoveryManager_withBlock(machine, manager, [completion] {
      vk_daemon_log()->logDefault("clearActiveSlotWithCompletion: Calling completion (success)");
      if (completion) completion(true);
    });
  });
}

void VKPairingDaemon::_switchToStateMachine_andRecoveryManager_withBlock(const VKStateMachineRef& machine,
                                                                         const VKRecoveryManagerRef& manager,
                                                                         Completion block) {
  vk_daemon_log()->logDefault("_switchToStateMachine: setting _activeRecoveryManager=%p",
                              static_cast<const void*>(manager.get()));
  // The old machine accepts no more events; the old manager keeps its file and only
  // stops telling this daemon.
  if (_activeMachine) _activeMachine->invalidate();
  _activeMachine = machine;
  if (_activeMachine) _activeMachine->setDelegate(self());
  // The pair object follows the machine, so it is reset after the new machine and its delegate are
  // in place.
  if (_ep) _ep->resetWithMachine(_activeMachine);
  // If the old and new managers are the same object, the delegate cleared here is set again below.
  if (_activeRecoveryManager) _activeRecoveryManager->setDelegate(nullptr);
  _activeRecoveryManager = manager;
  if (_activeRecoveryManager) {
    // The queue is set before the delegate, so callbacks have the daemon queue to arrive on from
    // the first one.
    _activeRecoveryManager->setDelegateQueue(VKQueue::registryDaemonQueue()->queue());
    _activeRecoveryManager->setDelegate(self());
  }
  // This reads _activeMachine, so it must follow the swap. It is how the new machine learns the
  // present Bluetooth state.
  updateFromBTState();
  initializeStateMachineWithBlock(std::move(block));
}

void VKPairingDaemon::movePairedSlotToActiveSlotWithPairingID_withCompletion(
    const std::optional<platform::UUID>& pairingID, BoolCompletion completion) {
  vk_daemon_log()->logDefault("%{public}@", idText(pairingID));
  VKRecoveryManagerRef nilManager;
  bool nilManagerHasSteps = false;
  if (!pairingID) {
    setAsideDamagedRecoveryFile(std::nullopt);
    nilManager = managerFor(std::nullopt, "loading default manager in movePairedSlotToActiveSlotWithPairingID",
                            _facilities.stateMachine);
    // Steps left in the active slot's own recovery file take precedence over the manager of the
    // device that the machine names.
    nilManagerHasSteps = nilManager && nilManager->containsSteps();
  }
  auto machine = loadMachine(pairingID);

  VKRecoveryManagerRef slotManager;
  if (nilManagerHasSteps) {
    slotManager = nilManager;
  } else if (machine && machine->state()->deviceID()) {
    // The lookup uses the ID inside the loaded machine, not the one requested. With no ID
    // requested, a machine holding device A still leads to A's recovery file.
    setAsideDamagedRecoveryFile(machine->state()->deviceID());
    auto manager =
        managerFor(machine->state()->deviceID(),
                   "loading the manager for a specific pairing ID in movePairedSlotToActiveSlotWithPairingID",
                   _facilities.stateMachine);
    // A paired device's manager always holds the undo steps of its pairing; one without
    // steps means the slot is gone.
    if (manager && manager->containsSteps()) slotManager = manager;
  }

  // A machine without a manager that holds steps is treated as no slot at all, and the caller gets
  // false.
  if (slotManager && machine) {
    _switchToStateMachine_andRecoveryManager_withBlock(machine, slotManager, [completion] {
      vk_daemon_log()->logDefault("Calling completion (success- loaded state machine)");
      if (completion) completion(true);
    });
    return;
  }
  const std::string target = idText(pairingID);
  completeLater([target, completion] {
    vk_daemon_log()->logDefault("Calling completion (failure- could not find state machine %{public}@)", target);
    if (completion) completion(false);
  });
}

// The order protects the pairing data: save the active slot, empty its files, then load the target
// or set up a blank slot. The old machine stays in memory until the new pair is installed.
void VKPairingDaemon::switchStateMachine_withCompletion(const std::optional<platform::UUID>& pairingID,
                                                        BoolCompletion completion) {
  vk_daemon_log()->logDefault("switchStateMachine: %{public}@", idText(pairingID));
  // An empty request does not take this shortcut even when the slot is already blank. Asking for A
  // while A is active answers true at once, while asking for no device runs the whole clearing
  // path.
  if (pairingID && pairingID == _getActiveSlotPairingID()) {
    vk_daemon_log()->logDefault("Been asked to switch but we're already there");
    completeLater([completion] {
      vk_daemon_log()->logDefault("Calling completion (success)");
      if (completion) completion(true);
    });
    return;
  }
  // A failed save stops here, before the delete below could remove the active slot's files.
  if (!saveActiveSlotToPairedSlot()) {
    completeLater([completion] {
      vk_daemon_log()->logDefault("Calling completion (failure)");
      if (completion) completion(false);
    });
    return;
  }
  std::weak_ptr<VKPairingDaemon> weak = self();
  deleteSlotWithPairingID_withCompletion(std::nullopt, [weak, pairingID, completion] {
    auto self = weak.lock();
    if (!self) return;
    if (!pairingID) {
      self->clearActiveSlotWithCompletion(completion);
      return;
    }
    self->movePairedSlotToActiveSlotWithPairingID_withCompletion(pairingID, [weak, pairingID, completion](bool ok) {
      if (ok) {
        if (completion) completion(true);
        return;
      }
      auto self = weak.lock();
      if (!self) return;
      // A slot that cannot be loaded is nuked, and false is reported after that has finished.
      self->nuke_completion(pairingID, [completion] {
        if (completion) completion(false);
      });
    });
  });
}
