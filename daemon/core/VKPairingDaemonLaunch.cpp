// The launch continuation (once, at the first known Bluetooth state), the first-unlock
// work and idle settling.

#include "daemon/bluetooth/VKExtensiblePair.h"
#include "daemon/core/VKActiveDeviceAssertionManager.h"
#include "daemon/core/VKDaemonPhoneMigrator.h"
#include "daemon/core/VKPairingDaemon.h"
#include "daemon/core/VKPairingDaemonSupport.h"
#include "daemon/foundation/VKDataFileHelpers.h"
#include "daemon/foundation/VKDovraSyncNotifier.h"
#include "daemon/foundation/VKOSTransaction.h"
#include "daemon/foundation/VKQueue.h"
#include "daemon/foundation/VKRepeatingAlertEngine.h"
#include "daemon/statemachine/VKAccountsManager.h"
#include "framework/veskregistry/VKDataFilePaths.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "framework/veskregistry/VKLogging.h"
#include "framework/veskregistry/VKRegistryFunctions.h"
#include "platform/files/files.h"
#include "platform/keybag/keybag.h"
#include "platform/notify/notify.h"

using namespace vk_daemon_support;

namespace {

constexpr uint32_t kStatusPairing = 1;
constexpr uint32_t kStatusReady = 2;
constexpr uint32_t kStatusUnpairing = 5;
// Put on a pairing that launchL10 finds interrupted, unless the state already carries an error of
// its own.
constexpr int64_t kPairingErrorRestarted = 11;

}  // namespace

// ---------------------------------------------------------------------------------------
// Launch continuation

void VKPairingDaemon::onLaunchContinueUntilIdle() {
  // Stays set through launch and the first settling; settleFinish clears it after its clean-up.
  _mightNeedToKickOffDuplexoAfterLaunch = true;
  std::weak_ptr<VKPairingDaemon> weak = self();
  // Queued here ahead of firstUnlockCreation, which launchContinuation later adds to the same
  // queue.
  VKQueue::firstUnlockQueue()->dispatchAsync([weak] {
    if (auto self = weak.lock()) self->deviceUnlocked();
  });
  VKQueue::mainQueue()->dispatchAsync([weak] {
    auto self = weak.lock();
    auto manager = VKActiveDeviceAssertionManager::sharedInstance();
    if (self && manager) manager->addObserver(self);
  });
  vk_daemon_log()->logDefault("onLaunchContinueUntilIdle: Loading current state machine and recovery manager");
  // Loading the paired slot can fail. The active slot is then cleared, and launch goes on whatever
  // the clearing reports, so both routes reach launchContinuation.
  movePairedSlotToActiveSlotWithPairingID_withCompletion(std::nullopt, [weak](bool loaded) {
    auto self = weak.lock();
    if (!self) return;
    if (loaded) {
      self->launchContinuation();
      return;
    }
    self->clearActiveSlotWithCompletion([weak](bool) {
      if (auto self = weak.lock()) self->launchContinuation();
    });
  });
}

void VKPairingDaemon::launchContinuation() {
  connectMXRIfNeeded();
  std::weak_ptr<VKPairingDaemon> weak = self();
  // The steps are chained through their completions: archiving after a restore comes before
  // normalizing, and the state machine is not judged in launchL10 until both are done.
  archiveWatchesIfRestoredFromBackup([weak] {
    auto self = weak.lock();
    if (!self) return;
    VKQueue::firstUnlockQueue()->dispatchAsync([weak] {
      if (auto self = weak.lock()) self->firstUnlockCreation();
    });
    self->normalizeDaemonStateWithBlock([weak] {
      continueOnDaemonQueue([weak] {
        if (auto self = weak.lock()) self->launchL10();
      });
    });
  });
}

// Takes one of three routes, a migration rollback, the unpairing of an interrupted pairing, or
// enabling the state machine, and each of them ends in launchReady.
void VKPairingDaemon::launchL10() {
  vk_daemon_log()->logDefault("onLaunchContinueUntilIdle: State machine loaded");
  // On a device already unlocked since boot the migrator is made now, so a saga that a
  // restart interrupted is rolled back rather than unpaired as an interrupted pairing.
  if (!_phoneMigrator && isDeviceUnlocked()) createKeymasterAndPhoneMigrator();
  if (resumeMigrationRollbackIfNeeded()) {
    vk_daemon_log()->logDefault("onLaunchContinueUntilIdle: We seem to be migrating- starting to roll back");
    launchReady();
    return;
  }
  auto state = _activeMachine ? _activeMachine->state() : nullptr;
  const bool requested = _activeRecoveryManager && _activeRecoveryManager->isRecoveryRequested();
  if ((state && state->isPairing()) || requested) {
    vk_daemon_log()->logDefault("onLaunchContinueUntilIdle: We seem to be pairing- starting to unpair SM: %{public}@",
                                state && state->currentStateName() ? *state->currentStateName() : "(null)");
    // An error already recorded is kept, as it says more about the failure than a restart does. A
    // state from which pairing may simply start again gets no error.
    if (state && !state->pairingError() && !state->isOkayToStartOrRestartPairing())
      state->setPairingError(vkGetPairingError(kPairingErrorRestarted));
    std::weak_ptr<VKPairingDaemon> weak = self();
    // Recovery waits until the sign-out has finished. Its error is ignored, so a failed sign-out
    // does not keep launch from becoming ready.
    VKAccountsManager::sharedInstance()->signOutAccountsWithKill_queue_completion(
        true, daemonQueue()->queue(), [weak](const platform::ErrorRef&) {
          auto self = weak.lock();
          if (!self) return;
          self->startRecovery();
          self->launchReady();
        });
    return;
  }
  std::weak_ptr<VKPairingDaemon> weak = self();
  enableStateMachineWithBlock([weak] {
    if (auto self = weak.lock()) self->launchReady();
  });
}

void VKPairingDaemon::launchReady() {
  // The vote is kept in a member so that it lasts beyond this call. Until the status is ready or
  // unpairing, onIdleSettleState returns early.
  _readyStatusCodeVote = _statusCodeElection->newStatusCodeVote(kStatusReady);
  ackQLNEvents();
  if (_mxrServiceCloud) _mxrServiceCloud->setDisconnected(false);
  if (_phoneMigrator) _phoneMigrator->setMigrationConsent_forDeviceID_completion(false, std::nullopt, nullptr);
}

void VKPairingDaemon::firstUnlockCreation() { createKeymasterAndPhoneMigrator(); }

void VKPairingDaemon::deviceUnlocked() {
  vk_daemon_log()->logDefault("deviceUnlocked called");
  if (_isStateMachineEnabled) {
    // The one-time work waits for an enabled state machine. An unlock that comes earlier leaves
    // the flag false, so a later call can still do it.
    if (!_deviceUnlockedRanOnce) {
      _deviceUnlockedRanOnce = true;
      _redisplayRunVarloDialog(nullptr);
      if (const auto& engine = _processObjects.repeatingAlerts) engine->resume();
    }
    if (_localProperties) _localProperties->pollProperties();
  }
  // Sent on each call, also while the state machine is not yet enabled; an active machine is all
  // it needs.
  if (_activeMachine) _activeMachine->processEvent("redisplayRunVarloDialog");
}

// ---------------------------------------------------------------------------------------
// Idle settling

void VKPairingDaemon::onIdleSettleState() {
  vk_daemon_log()->logDefault("onIdleSettleState");
  // The chain's saves are made by now as a rule: the flush its end needs starts here, beside
  // the settling, and the end only finishes it (or flushes again what was saved since).
  if (_startUpSaveUnflushed) VKDataFileHelpers::beginFlushStateMachine(std::nullopt);
  const uint32_t code = statusCode();
  // Unpairing is let through as well, so that the assertion release and the unlock registration
  // below still happen; onIdleSettleStateAfterDeterminingIfWeAreSyncing then stops for it.
  if (code != kStatusReady && code != kStatusUnpairing) {
    vk_daemon_log()->logDefault("onIdleSettleState: Not ready or invalid, returning early");
    return;
  }
  if (_unpairAssertion) {
    const std::string identifier = *_unpairAssertion;
    // Synchronous, so the assertion has been released before the settling goes on. For the same
    // reason this method must not be called on the main queue, where it would wait for itself.
    VKQueue::mainQueue()->dispatchSync([identifier] {
      if (auto manager = VKActiveDeviceAssertionManager::slot().get())
        manager->releaseAssertionWithIdentifier(identifier);
    });
    _unpairAssertion.reset();
  }
  if (!_firstUnlockEnqueued) {
    std::weak_ptr<VKPairingDaemon> weak = self();
    int token = 0;
    if (platform::notify::registerDispatch(kLockStatusNotification, &token, VKQueue::mainQueue()->queue(),
                                           [weak](int) {
                                             if (auto self = weak.lock()) self->lockStatusChanged();
                                           }) == platform::notify::kStatusOK) {
      _lockStatusNotifyToken = token;
    }
    // Checked after registering: an unlock that falls between the two steps is then caught by one
    // or the other, whereas the reverse order could miss it.
    if (isDeviceUnlocked()) startFirstUnlockQueueIfNotAlreadyUnlocked();
    _firstUnlockEnqueued = true;
  }
  onIdleSettleStateAfterDeterminingIfWeAreSyncing();
}

// The notification tells of lock changes in general, so the key bag is asked whether the device
// has been unlocked since boot. Until it has, the call does nothing and waits for the next one.
void VKPairingDaemon::lockStatusChanged() {
  const bool unlocked = _facilities.core.keyBag->hasUnlockedSinceBoot();
  vk_daemon_log()->logDefault("First unlock notification received, unlock since boot status is %ld",
                              static_cast<long>(unlocked));
  if (!unlocked) return;
  vk_daemon_log()->logDefault("Device is first unlocked, vk object is %p", static_cast<const void*>(this));
  startFirstUnlockQueueIfNotAlreadyUnlocked();
}

void VKPairingDaemon::onIdleSettleStateAfterDeterminingIfWeAreSyncing() {
  static constexpr const char* kPrefix = "onIdleSettleStateAfterDeterminingIfWeAreSyncing";
  vk_daemon_log()->logDefault("%s", kPrefix);
  if (statusCode() == kStatusUnpairing) {
    vk_daemon_log()->logDefault("%s: Unpairing, returning early", kPrefix);
    return;
  }
  flagForUnpairStaleArchivedDevicesAndUnpairedDevices();
  std::weak_ptr<VKPairingDaemon> weak = self();
  getNeedToUnpairADeviceWithCompletion([weak](bool needToUnpair) {
    auto self = weak.lock();
    if (!self) return;
    vk_daemon_log()->logDefault("%s: getNeedToUnpairADeviceWithCompletion=%s", kPrefix, yesNo(needToUnpair));
    // When an unpairing was started, this pass ends without settleFinish. If
    // unpairIfNeededWithBlock returns false, the settling carries on as though nothing had needed
    // unpairing.
    if (needToUnpair && self->unpairIfNeededWithBlock(nullptr)) return;
    // Left alone during a pairing, which may be using it.
    if (self->statusCode() != kStatusPairing && self->_ep) self->_ep->resetWithMachine(self->_activeMachine);
    vk_daemon_log()->logDefault("%s: Ensuring an active device", kPrefix);
    bool paired = false;
    bool activePaired = false;
    std::optional<platform::UUID> activeID;
    std::optional<platform::UUID> firstID;
    // This read is synchronous, unlike the Async form, so the block may fill the locals by
    // reference and they are complete when it returns.
    self->grabRegistryWithReadBlock([&](const Collection& collection, const Store&) {
      paired = collection->paired();
      activeID = collection->activeDeviceID();
      auto active = collection->activeDevice();
      activePaired = active && active->isPaired();
      const auto ids = collection->pairingIDs();
      if (!ids.empty()) firstID = ids.front();
    });
    // settleChoose gets copies of what the read found and runs later on the daemon queue, so it
    // decides on a snapshot of the collection.
    continueOnDaemonQueue([weak, paired, activeID, activePaired, firstID] {
      if (auto self = weak.lock()) self->settleChoose(paired, activeID, activePaired, firstID);
    });
  });
}

// Leaves things alone if the active device is paired, or if nothing is paired but some device is
// active. With a paired collection and an unpaired active device it switches to the device it is
// offered; with nothing paired and nothing active it switches to the first record, if there is
// one.
void VKPairingDaemon::settleChoose(bool collectionPaired, const std::optional<platform::UUID>& activeID,
                                   bool activePaired, const std::optional<platform::UUID>& firstID) {
  static constexpr const char* kPrefix = "onIdleSettleStateAfterDeterminingIfWeAreSyncing";
  std::weak_ptr<VKPairingDaemon> weak = self();
  auto switchTo = [weak](const platform::UUID& target, bool hopBack) {
    auto self = weak.lock();
    if (!self) return;
    vk_daemon_log()->logDefault("%s: Switching to %@", kPrefix, target.string());
    // Asked again although the caller has checked, because the choice of a device comes back
    // through a completion and an unpairing may have begun meanwhile. A switch skipped here ends
    // the pass without settleFinish.
    if (self->statusCode() == kStatusUnpairing) {
      vk_daemon_log()->logDefault("%s: Skipping because already unpairing", kPrefix);
      return;
    }
    // A pairing runs on an empty slot; activating another device would take it away.
    if (self->pairingUnderWay()) {
      vk_daemon_log()->logDefault("%s: Skipping because a pairing is under way", kPrefix);
      return;
    }
    // The error is not looked at: the settling finishes after a failed switch too.
    self->_switchActiveDeviceWithDeviceID_forceVKSwitch_switchType_completion(
        target, true, kSwitchTypeIdleSettling, [weak, hopBack](const platform::ErrorRef&) {
          auto finish = [weak] {
            if (auto self = weak.lock()) self->settleFinish(true);
          };
          // The switch to the first record finishes in a fresh daemon queue block; the one to a
          // chosen device finishes directly in the completion.
          if (hopBack) daemonQueue()->dispatchAsync(finish);
          else finish();
        });
  };
  if (collectionPaired) {
    vk_daemon_log()->logDefault("%s: Collection is paired", kPrefix);
    if (activePaired) {
      vk_daemon_log()->logDefault("%s: Active device is paired", kPrefix);
      settleFinish(false);
      return;
    }
    vk_daemon_log()->logDefault("%s: Active device is NOT paired", kPrefix);
    getEnsureActiveDeviceWithCompletion([weak, switchTo](const std::optional<platform::UUID>& chosen) {
      auto self = weak.lock();
      if (!self) return;
      if (!chosen) {
        // A paired collection always yields a device; without one there is nothing to
        // switch to, so the settling finishes where it stands.
        self->settleFinish(false);
        return;
      }
      switchTo(*chosen, false);
    });
    return;
  }
  vk_daemon_log()->logDefault("%s: Collection is NOT paired", kPrefix);
  if (activeID) {
    settleFinish(false);
    return;
  }
  vk_daemon_log()->logDefault("%s: Making something (anything) active", kPrefix);
  if (!firstID) {
    settleFinish(false);
    return;
  }
  switchTo(*firstID, true);
}

// Ends a settling pass: enables the state machine if needed, cleans up the devices, then gives
// back what was held during launch.
void VKPairingDaemon::settleFinish(bool switched) {
  std::weak_ptr<VKPairingDaemon> weak = self();
  auto cleanUp = [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->cleanUpDevices_withCompletion(false, [weak] {
      auto self = weak.lock();
      if (!self) return;
      self->_mightNeedToKickOffDuplexoAfterLaunch = false;
      // Captures the notifier itself, not the daemon object, so the refresh on the main queue
      // needs nothing from the daemon.
      VKQueue::mainQueue()->dispatchAsync([notifier = self->_processObjects.dovraSyncNotifier] {
        vk_daemon_log()->logDefault("onIdleSettleStateAfterDeterminingIfWeAreSyncing: Updating DovraSyncNotifier");
        if (notifier) notifier->refreshDovraState();
      });
      // The flag pairs the resume with its suspend. Settling runs many times, and resuming a
      // dispatch queue that is not suspended is a fatal error.
      if (self->_delayPairingRequestQueueSuspended) {
        self->_delayPairingRequestQueueSuspended = false;
        VKQueue::delayPairingRequestQueue()->resume();
      }
      self->_notIdleTransaction = nullptr;
      // The start-up saves are flushed while _transactionForInit is still held; releasing it first
      // could let the process exit before they are on disk.
      self->flushStartUpSaves();
      self->_transactionForInit = nullptr;
    });
  };
  // After a switch the state machine is enabled again even if it was enabled before, since the
  // active device may now be another one.
  if (!switched && _isStateMachineEnabled) {
    cleanUp();
    return;
  }
  enableStateMachineWithBlock(cleanUp);
}

void VKPairingDaemon::activeDeviceAssertionManagerChangedState() {
  auto manager = VKActiveDeviceAssertionManager::sharedInstance();
  // A missing manager counts as having no assertion, so the settling still runs.
  if (manager && manager->hasActiveAssertion()) return;
  vk_daemon_log()->logDefault("activeDeviceAssertionManagerChangedState: assertion cleared, running onIdleSettleState");
  std::weak_ptr<VKPairingDaemon> weak = self();
  // Dispatched instead of called, so a new settling pass starts on the daemon queue whichever
  // queue reported the change.
  daemonQueue()->dispatchAsync([weak] {
    if (auto self = weak.lock()) self->onIdleSettleState();
  });
}
