// The daemon's side of a recovery run: tearing the pairing down when the run begins,
// emptying the slot when it ends, and the services recovery asks of the daemon (starting
// a recovery for the state machine, store mode, lightening an unpair, erasing the watch).

#include <atomic>

#include "daemon/bluetooth/VKExtensiblePair.h"
#include "daemon/core/VKPairingDaemon.h"
#include "daemon/core/VKPairingDaemonSupport.h"
#include "daemon/foundation/VKPreferences.h"
#include "daemon/foundation/VKQueue.h"
#include "daemon/foundation/VKSimpleReferenceCounter.h"
#include "daemon/foundation/VKUnixProcessSignaler.h"
#include "daemon/messaging/VKConnectivityPublisher.h"
#include "daemon/messaging/VKRemoteObjectClassA.h"
#include "daemon/messaging/VKRemoteObjectClassC.h"
#include "daemon/messaging/VKRemoteObjectClassD.h"
#include "daemon/messaging/VKRemoteObjectCloud.h"
#include "daemon/statemachine/VKAccountsManager.h"
#include "daemon/statemachine/VKRecoveryStepNames.h"
#include "daemon/statemachine/VKRecoveryStepObliterate.h"
#include "daemon/statemachine/VKRecoveryStepRemoteUnpair.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "framework/veskregistry/VKLogging.h"
#include "platform/ecomode/ecomode.h"
#include "platform/keybag/keybag.h"

namespace {

using namespace vk_daemon_support;

template <typename Step>
std::shared_ptr<Step> newestStep(VKRecoveryManager& manager) {
  return std::dynamic_pointer_cast<Step>(manager.objectForKeyedSubscript(Step::kClassName));
}

void removeStepClasses(VKRecoveryManager& manager, std::initializer_list<const char*> classes) {
  for (const char* name : classes) manager.removeRecoveryStepClass(name);
}

}  // namespace

void VKPairingDaemon::recoveryManagerDidBeginRecovery(VKRecoveryManager& manager) {
  const std::string accountsDaemon = VKAccountsManager::kAccountsDaemonProcessName;
  if (_processKiller) {
    _processKiller(accountsDaemon);
  } else {
    VKUnixProcessSignaler::killProcessNamed(accountsDaemon);
  }
  if (_pairingClients) _pairingClients->removeAllObjects();
  if (!_delayPairingRequestQueueSuspended) {
    _delayPairingRequestQueueSuspended = true;
    VKQueue::delayPairingRequestQueue()->suspend();
  }
  logIfVersionsAreOverridden();

  auto state = _activeMachine ? _activeMachine->state() : nullptr;
  const platform::ErrorRef pairingError = state ? state->pairingError() : nullptr;
  if (pairingError && _facilities.core.keyBag->isPasscodeSet()) {
    vk_daemon_log()->logDefault("Passcode is set, setting obliterate flag");
    auto step = newestStep<VKRecoveryStepObliterate>(manager);
    const bool isNew = !step;
    if (isNew) step = VKRecoveryStepObliterate::init(_facilities.stateMachine);
    step->obliterationMessageAdd("failPasscode");
    step->setObliterationEnabled();
    step->setPreserveESimEnabled();
    if (isNew) step->obliterationTrigger("NoRecoveryFailsafe");
  }
  _isPairedWhenUnpairing = state && state->isPaired();
  const std::optional<platform::UUID> deviceID = state ? state->deviceID() : std::nullopt;
  sendUnpairMessage_unpairingFromPairedState(deviceID, _isPairedWhenUnpairing);
  notifyStateChangedWithCompletion(nullptr);
  if (_ep) _ep->resetWithMachine(nullptr);

  if (_activeMachine) _activeMachine->invalidate();
  if (_mxrServiceCloud) _mxrServiceCloud->invalidate();
  if (_mxrServiceClassA) _mxrServiceClassA->invalidate();
  if (_mxrServiceClassC) _mxrServiceClassC->invalidate();
  if (_mxrService) _mxrService->invalidate();
  _mxrServiceCloud = nullptr;
  _mxrServiceClassA = nullptr;
  _mxrServiceClassC = nullptr;
  _mxrService = nullptr;

  PeerRef peer;
  if (deviceID) {
    auto it = _pairingIDToBluetoothPeer.find(*deviceID);
    if (it != _pairingIDToBluetoothPeer.end()) peer = it->second;
  }
  cancelCompanionBluetoothPairingRequest(peer);
  forceEndAdvertising();
  forceEndDiscovery();

  if (pairingError && !_isPairedWhenUnpairing) {
    if (auto remoteUnpair = newestStep<VKRecoveryStepRemoteUnpair>(manager))
      remoteUnpair->setPairingErrorCode(static_cast<uint32_t>(pairingError->code()));
  }

  const auto managerDevice = manager.deviceID();
  std::weak_ptr<VKPairingDaemon> weak = self();
  grabRegistryWithReadBlockAsync([weak, managerDevice](const Collection& collection, const Store&) {
    bool otherDevice = false;
    for (const auto& id : collection->pairingIDs()) {
      if (id == managerDevice) continue;
      auto device = collection->objectForKeyedSubscript(id);
      if (device && (device->isPaired() || device->isArchived())) otherDevice = true;
    }
    if (otherDevice) {
      vk_daemon_log()->logDefault("Not going to delete the unpair trigger file.");
      return;
    }
    vk_daemon_log()->logDefault("Going to delete the unpair trigger file!");
    onDaemonQueue([weak] {
      if (auto self = weak.lock()) self->createUnpairTriggerFile(false);
    });
  });
}

void VKPairingDaemon::sendUnpairMessage_unpairingFromPairedState(const std::optional<platform::UUID>& pairingID,
                                                                 bool fromPaired) {
  if (!pairingID) return;
  auto state = _activeMachine ? _activeMachine->state() : nullptr;
  if (!state) return;
  const platform::ErrorRef error = state->pairingError();
  const bool didFail = !fromPaired && state->didPairingReportRecordAFailure();
  vk_daemon_log()->logDefault("deviceID=%{public}@ error=%{public}@ didFail=%@", pairingID->string(),
                              vk_safeDescription(error), didFail ? "YES" : "NO");
  const platform::UUID id = *pairingID;
  std::weak_ptr<VKPairingDaemon> weak = self();
  grabHistoryWithWriteBlock([weak, id, error, didFail, fromPaired, state](const History& history,
                                                                         const Store&) -> std::optional<VKDeviceCollectionDiff> {
    VKDevicePropertyDiffs changes;
    if (didFail && error) {
      changes.emplace(_VKDevicePropertyLastPairingError,
                      VKDevicePropertyDiffType::set(platform::Value(error), VKChangeTypeSet));
    } else {
      changes.emplace(_VKDevicePropertyLastPairingError, VKDevicePropertyDiffType::remove());
    }
    changes.emplace(VKDevicePropertyIsPaired, VKDevicePropertyDiffType::set(platform::Value(false), VKChangeTypeSet));
    changes.emplace(_VKDevicePropertyPairingStatusBluetoothPaired, VKDevicePropertyDiffType::remove());
    history->applyDiff(VKDeviceCollectionDiff({{id, VKDeviceDiffType::update(std::move(changes))}}));
    onDaemonQueue([weak, error, fromPaired, state] {
      auto self = weak.lock();
      if (!self) return;
      if (state->mxrDisconnectCounter != -1 && self->_connectivityPublisher) {
        state->mxrDisconnectCounter = static_cast<int64_t>(self->_connectivityPublisher->dropoutCounter() -
                                                           static_cast<uint64_t>(state->mxrDisconnectCounter));
      }
      if (fromPaired) return;
      state->setPairingError(error);
      if (state->pairingReport() && state->pairingReport()->shouldFilePairingReport()) {
        state->submitPairingReportWithPairingAttemptCounter_andSwitchCounter_andPairedDeviceCount_andWobbetHardware_andWobbetSerial_andBuildType_andEnclosureMaterial_shouldLogOnly(
            self->_pairingAttemptCounter, 0, 0, "", "", "", 0, false);
      }
      ++self->_pairingAttemptCounter;
      self->_saveVKState();
      if (state->didPairingReportRecordAFailure() && self->_activeRecoveryManager) {
        if (auto step = newestStep<VKRecoveryStepObliterate>(*self->_activeRecoveryManager))
          step->obliterationMessageAdd("pairFail");
      }
    });
    return std::nullopt;
  });
}

void VKPairingDaemon::recoveryManagerDidEndRecovery(VKRecoveryManager& manager) {
  const auto deviceID = manager.deviceID();
  for (auto it = _bluetoothIDToPairingID.begin(); it != _bluetoothIDToPairingID.end();) {
    it = it->second == deviceID ? _bluetoothIDToPairingID.erase(it) : std::next(it);
  }
  if (deviceID) {
    _pairingIDToBluetoothPeer.erase(*deviceID);
    nuke_completion(deviceID, nullptr);
    return;
  }
  vk_daemon_log()->logError("recoveryManagerDidEndRecovery no deviceID in recovery manager so not deleting anything");
  if (_recoveryStatusCodeVote) _recoveryStatusCodeVote->invalidate();
  _recoveryStatusCodeVote = nullptr;
}

void VKPairingDaemon::startRecovery() {
  vk_daemon_log()->logDefault("%s: trace", "-[VKPairingDaemon startRecovery]");
  if (auto manager = _activeRecoveryManager) {
    if (auto step = newestStep<VKRecoveryStepObliterate>(*manager))
      step->obliterationMessageAdd("stateMachineCalledStartRecoveryAPI");
    auto mirror = mirrorOfActiveDevice();
    if (mirror && mirror->isArchived()) lightenUnpair(manager);
    manager->setRecoveryRequested(true);
  }
  _nothingNeedsToBeUnpaired = false;
  unpairIfNeededWithBlock(nullptr);
}

void VKPairingDaemon::modifyManagerForStoreUnpair(const VKRecoveryManagerRef& manager) {
  auto prefs = VKPreferences::initWithDomain(kPreferencesDomain);
  prefs->setObject_forKeyedSubscript(platform::Value(true), kStoreModeKey);
  prefs->synchronize();
  if (!manager) return;
  vk_daemon_log()->logDefault("Lightening unpair for %@ because store", idText(manager->deviceID()));
  namespace names = VKRecoveryStepNames;
  removeStepClasses(*manager, {names::kObliterate, names::kResetNVRAM, names::kUnpairBluetooth, names::kMXRUnpair,
                               names::kMXRUnpairStartQS, names::kDeletePairingStore, names::kDisableDaemons,
                               names::kTriggerHealthSync});
}

void VKPairingDaemon::lightenUnpair(const VKRecoveryManagerRef& manager) {
  if (!manager) return;
  vk_daemon_log()->logDefault("Lightening unpair for %@ because archived", idText(manager->deviceID()));
  namespace names = VKRecoveryStepNames;
  removeStepClasses(*manager, {names::kRemoteUnpair, names::kDeleteAccounts, names::kTriggerHealthSync,
                               names::kUnpairBluetooth, names::kNuvariDeletePaymentCards});
}

void VKPairingDaemon::obliterateDevice_shouldBrick_shouldPreserveESim(const std::string& reason, bool brick,
                                                                      bool keepESim) {
  vk_daemon_log()->logDefault("%s: trace", "-[VKPairingDaemon obliterateDevice:shouldBrick:shouldPreserveESim:]");
  std::weak_ptr<VKPairingDaemon> weak = self();
  auto started = std::make_shared<std::atomic<bool>>(false);
  // Whichever comes first, the shell's answer or the end of the wait, erases; once.
  auto erase = [weak, started, reason, brick, keepESim] {
    if (started->exchange(true)) return;
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<VKRecoveryStepObliterate> step;
    if (self->_activeRecoveryManager) step = newestStep<VKRecoveryStepObliterate>(*self->_activeRecoveryManager);
    if (!step) step = VKRecoveryStepObliterate::init(self->_facilities.stateMachine);
    if (brick) step->setBrickEnabled();
    if (keepESim) {
      step->obliterationMessageAdd("keepESim");
      step->setPreserveESimEnabled();
    } else {
      step->obliterationMessageAdd("nukeESim");
    }
    step->obliterationTrigger(reason);
    vk_daemon_log()->logDefault("Exiting");
  };
  auto shell = platform::ecomode::EcoModeClient::create();
  if (!shell) {
    onDaemonQueue(erase);
    return;
  }
  shell->eraseSettings(VKQueue::registryDaemonQueue()->queue(), erase);
  VKQueue::registryDaemonQueue()->dispatchAfter_withBlock(kEcoModeEraseWaitSeconds, [erase, shell] { erase(); });
}
