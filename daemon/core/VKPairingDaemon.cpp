#include "daemon/core/VKPairingDaemon.h"

#include <mutex>

#include "daemon/bluetooth/EPUDIDTracker.h"
#include "daemon/core/VKDaemonPhoneMigrator.h"
#include "daemon/core/VKDaemonRecoveryStepFactory.h"
#include "daemon/foundation/VKDataFileHelpers.h"
#include "daemon/foundation/VKLocalPropertyMonitor.h"
#include "daemon/foundation/VKOSTransaction.h"
#include "daemon/foundation/VKPreferences.h"
#include "daemon/foundation/VKQueue.h"
#include "daemon/migration/EPRoutingSlip.h"
#include "daemon/migration/EPSagaTransactionStepClasses.h"
#include "daemon/statemachine/VKPairingReport.h"
#include "daemon/statemachine/VKPairingStates.h"
#include "daemon/statemachine/VKRecoveryStepKinds.h"
#include "platform/notify/notify.h"
#include "framework/veskregistry/VKDataFilePaths.h"
#include "framework/veskregistry/VKLogging.h"
#include "framework/veskregistry/VKRegistryFunctions.h"

platform::Slot<VKPairingDaemon>& VKPairingDaemon::slot() {
  // Never destroyed: nothing of the daemon is torn down while the process exits.
  static auto* slot = new platform::Slot<VKPairingDaemon>("VKPairingDaemon", nullptr);
  return *slot;
}

std::shared_ptr<VKPairingDaemon> VKPairingDaemon::createWithStartUpChain(const VKDaemonFacilities& facilities,
                                                                         const VKFoundationProcessObjects& processObjects) {
  std::shared_ptr<VKPairingDaemon> daemon(new VKPairingDaemon(facilities, processObjects));
  daemon->init(true);
  return daemon;
}

VKRecoveryManagerInterface::Loader VKPairingDaemon::recoveryManagerLoader(const VKStateMachineFacilities& facilities) {
  return [facilities](const std::string& path, const platform::UUID& deviceID,
                      const std::string& reasons) -> std::shared_ptr<VKRecoveryManagerInterface> {
    return VKRecoveryManager::getManagerWithStatePath_deviceID_forReasons(path, deviceID, reasons, facilities);
  };
}

void VKPairingDaemon::installProcessServices() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Without these a saved state machine finds no state and a recovery file decodes
    // without its steps, and loading the slot would then discard the paired device.
    VKInstallPairingStates();
    VKStateMachine::registerArchivedClass();
    VKRecoveryManager::registerArchivedClass();
    VKRegisterRecoveryStepClasses();
    EPRoutingSlip::registerArchivedClasses();
    EPSagaTransactionRegisterStepClasses();
    EPUDIDData::registerArchivedClass();
    VKLocalPropertyMonitor::registerArchivedClass();
  });
}

std::shared_ptr<VKPairingDaemon> VKPairingDaemon::create(const VKDaemonFacilities& facilities) {
  std::shared_ptr<VKPairingDaemon> daemon(new VKPairingDaemon(facilities));
  daemon->init();
  return daemon;
}

VKPairingDaemon::VKPairingDaemon(const VKDaemonFacilities& facilities, const VKFoundationProcessObjects& processObjects)
    : VKRegistryServer(facilities.bluetooth.keyBag),
      _facilities(facilities),
      _processObjects(processObjects),
      _statusCodeElection(
          EPVeskRegistryStatusCodeElection::sharedInstanceWithQueue_delegate(VKQueue::registryDaemonQueue()->queue(), nullptr)) {}

VKPairingDaemon::~VKPairingDaemon() {
  // Holds this daemon without owning it: it goes first, while the daemon is whole.
  _phoneMigrator.reset();
  if (_lockStatusNotifyToken > 0) platform::notify::cancel(_lockStatusNotifyToken);
  // The gate queues belong to the process and outlive a daemon (tests make several):
  // each one is handed back as this daemon found it.
  if (_delayPairingRequestQueueSuspended) VKQueue::delayPairingRequestQueue()->resume();
  if (_holdsFirstUnlockQueue) VKQueue::firstUnlockQueue()->resume();
  if (_openedPairingQueue) VKQueue::qlnPairingQueue()->suspend();
  for (int held = _switchCompletionQueueSuspensions; held > 0; --held) VKQueue::switchCompletionBlockQueue()->resume();
}

std::shared_ptr<VKPairingDaemon> VKPairingDaemon::self() {
  return std::static_pointer_cast<VKPairingDaemon>(shared_from_this());
}

std::weak_ptr<VKPairingDaemon> VKPairingDaemon::weakSelf() { return self(); }

void VKPairingDaemon::init(bool startUpChain) {
  vk_daemon_log()->logDefault("[VKRegistryDaemon init]");
  installProcessServices();
  // The legacy import writes the history file, so it must come before the registry
  // reads it: run later it would be overwritten by the registry's next write.
  if (startUpChain) {
    VKDataFileHelpers::migrateFromPreQuickSwitch(recoveryManagerLoader(_facilities.stateMachine), _facilities.foundation);
  }
  openRegistry();

  // The start-up work runs on the daemon's queue, never inside the initializer.
  auto init = VKOSTransaction::transactionWithName("init");
  std::weak_ptr<VKPairingDaemon> weak = self();
  if (startUpChain) {
    _transactionForInit = init;
    VKQueue::registryDaemonQueue()->dispatchAsync([weak] {
      auto self = weak.lock();
      if (!self) return;
      // S0
      self->grabRegistryWithReadBlock([weak](const Collection& collection, const Store&) {
        auto self = weak.lock();
        if (!self) return;
        self->pairingCompatibilityVersionInitWithCollection(*collection);
        VKQueue::registryDaemonQueue()->dispatchAsync([weak] {
          if (auto self = weak.lock()) self->startUpChainS1();
        });
      });
    });
    return;
  }
  VKQueue::registryDaemonQueue()->dispatchAsync([weak, init] {
    auto self = weak.lock();
    if (!self) return;
    self->_statusCodeElection->setDelegate(self);
    VKQueue::qlnPairingQueue();  // created suspended
    if (!self->_holdsFirstUnlockQueue) {
      self->_holdsFirstUnlockQueue = true;
      VKQueue::firstUnlockQueue()->suspend();
    }
    if (!self->delayPairingRequestQueueSuspended()) {
      VKQueue::delayPairingRequestQueue()->suspend();
      self->_delayPairingRequestQueueSuspended = true;
    }
    VKQueue::switchCompletionBlockQueue();
    VKQueue::nearbyWatchBulletinQueue();
    self->grabRegistryWithReadBlock([self](const Collection& collection, const Store&) {
      self->pairingCompatibilityVersionInitWithCollection(*collection);
      self->updateMirrorWithCollection(*collection);
    });
    vk_daemon_log()->logDefault("Foundation started; state directory %{public}@",
                                VKDataFilePaths::pathToVeskRegistryStateDirectory());
  });
}

void VKPairingDaemon::sigTerm() {
  std::weak_ptr<VKPairingDaemon> weak = self();
  VKQueue::registryDaemonQueue()->dispatchAsync([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->dismissRunVarloDialog();
    if (const auto& engine = self->_processObjects.repeatingAlerts) engine->sigTerm();
  });
}

void VKPairingDaemon::_saveVKState() {
  vk_daemon_log()->logDefault("%s: trace", "-[VKPairingDaemon _saveVKState]");
  if (_activeMachine) {
    // While the start-up chain runs nothing it saves has been acknowledged to anyone (pairing
    // requests wait for its end), and a power cut before the end only runs the chain again
    // from what was durable before: its saves (a fresh slot's machine, then the enabled one)
    // are written unflushed, and its end flushes the last of them once.
    const bool startingUp = _transactionForInit != nullptr;
    if (VKDataFileHelpers::archiveStateMachine_withStateMachine(std::nullopt, _activeMachine, !startingUp) &&
        startingUp) {
      _startUpSaveUnflushed = true;
    }
  }
  if (_stateSavedObserver) _stateSavedObserver();
}

void VKPairingDaemon::flushStartUpSaves() {
  if (!_startUpSaveUnflushed) return;
  _startUpSaveUnflushed = false;
  VKDataFileHelpers::flushStateMachine(std::nullopt);
}

bool VKPairingDaemon::isInternalInstall() { return _VKIsInternalInstall(); }

std::string VKPairingDaemon::_pathToVeskRegistryStateDirectory() {
  return VKDataFilePaths::pathToVeskRegistryStateDirectory();
}

bool VKPairingDaemon::storeMode() const {
  auto prefs = VKPreferences::initWithDomain(kPreferencesDomain);
  const auto value = prefs->objectForKeyedSubscript(kStoreModeKey);
  return value && value->asBool().value_or(false);
}

void VKPairingDaemon::processEvent(const std::string& event) {
  std::weak_ptr<VKPairingDaemon> weak = self();
  VKQueue::registryDaemonQueue()->dispatchAsync([weak, event] {
    auto self = weak.lock();
    if (!self || !self->_activeMachine) return;
    self->_activeMachine->processEvent(event);
  });
}

std::shared_ptr<const VKDevice> VKPairingDaemon::mirrorOfActiveDevice() const {
  VKQueue::registryDaemonQueue()->queue()->assertCurrent("-[VKPairingDaemon mirrorOfActiveDevice]");
  return _mirrorOfActiveDevice;
}

platform::DispatchQueueRef VKPairingDaemon::pairingQueue() const { return VKQueue::qlnPairingQueue()->queue(); }

void VKPairingDaemon::addBluetoothInitBlock(Completion block) {
  if (!block) return;
  std::lock_guard lock(_bluetoothInitBlockLock);
  _bluetoothInitBlocks.push_back(std::move(block));
}

std::vector<VKPairingDaemon::Completion> VKPairingDaemon::takeBluetoothInitBlocks() {
  std::lock_guard lock(_bluetoothInitBlockLock);
  return std::exchange(_bluetoothInitBlocks, {});
}

VKPairingDaemon::PeerRef VKPairingDaemon::getPeerForPairingID(const platform::UUID& pairingID) {
  auto it = _pairingIDToBluetoothPeer.find(pairingID);
  return it == _pairingIDToBluetoothPeer.end() ? nullptr : it->second;
}

void VKPairingDaemon::initializeStateMachineWithBlock(Completion block) {
  vk_daemon_log()->logDefault("%s: trace", "-[VKPairingDaemon initializeStateMachineWithBlock:]");
  // initLocalProperties: registered exactly once however often this runs.
  if (!_localProperties) _localProperties = VKLocalPropertyMonitor::create(_facilities.foundation);
  _localProperties->removePropertyObserver(self());
  _localProperties->addPropertyObserver(self());
  updateIsPairedGrumDKey();
  std::weak_ptr<VKPairingDaemon> weak = self();
  notifyStateChangedWithCompletion([weak, block] {
    auto self = weak.lock();
    if (!self) {
      if (block) block();
      return;
    }
    self->_initRemoteProperties = true;
    self->initMXRAsyncWithBlock(block);
  });
}
