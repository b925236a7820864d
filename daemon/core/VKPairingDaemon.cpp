#include "daemon/core/VKPairingDaemon.h"

#include <mutex>

#include "daemon/foundation/VKDataFileHelpers.h"
#include "daemon/foundation/VKOSTransaction.h"
#include "daemon/foundation/VKPreferences.h"
#include "daemon/foundation/VKQueue.h"
#include "daemon/foundation/VKRepeatingAlertEngine.h"
#include "daemon/statemachine/VKPairingReport.h"
#include "framework/veskregistry/VKDataFilePaths.h"
#include "framework/veskregistry/VKLogging.h"
#include "framework/veskregistry/VKRegistryFunctions.h"

std::shared_ptr<VKPairingDaemon> VKPairingDaemon::sharedInstance() {
  static std::once_flag once;
  static std::shared_ptr<VKPairingDaemon> shared;
  std::call_once(once, [] { shared = create(); });
  return shared;
}

std::shared_ptr<VKPairingDaemon> VKPairingDaemon::create() {
  std::shared_ptr<VKPairingDaemon> daemon(new VKPairingDaemon());
  daemon->init();
  return daemon;
}

VKPairingDaemon::VKPairingDaemon() = default;

VKPairingDaemon::~VKPairingDaemon() = default;

std::shared_ptr<VKPairingDaemon> VKPairingDaemon::self() {
  return std::static_pointer_cast<VKPairingDaemon>(shared_from_this());
}

std::weak_ptr<VKPairingDaemon> VKPairingDaemon::weakSelf() { return self(); }

void VKPairingDaemon::init() {
  vk_daemon_log()->logDefault("[VKRegistryDaemon init]");
  VKStateMachine::registerArchivedClass();
  VKRecoveryManager::registerArchivedClass();
  openRegistry();

  // The start-up work runs on the daemon's queue, never inside the initializer.
  auto init = VKOSTransaction::transactionWithName("init");
  std::weak_ptr<VKPairingDaemon> weak = self();
  VKQueue::registryDaemonQueue()->dispatchAsync([weak, init] {
    auto self = weak.lock();
    if (!self) return;
    auto election = EPVeskRegistryStatusCodeElection::sharedInstanceWithQueue_delegate(
        VKQueue::registryDaemonQueue()->queue(), self);
    election->setDelegate(self);
    VKQueue::qlnPairingQueue();  // created suspended
    VKQueue::firstUnlockQueue()->suspend();
    VKQueue::delayPairingRequestQueue()->suspend();
    self->setDelayPairingRequestQueueSuspended(true);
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
  VKQueue::registryDaemonQueue()->dispatchAsync([] {
    // The companion-app dialog is never shown by this daemon yet, so only the alerts
    // can be up.
    if (auto engine = VKRepeatingAlertEngine::sharedInstance()) engine->sigTerm();
  });
}

void VKPairingDaemon::_saveVKState() {
  vk_daemon_log()->logDefault("%s: trace", "-[VKPairingDaemon _saveVKState]");
  if (!_activeMachine) return;
  VKDataFileHelpers::archiveStateMachine_withStateMachine(std::nullopt, _activeMachine);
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
  std::weak_ptr<VKPairingDaemon> weak = self();
  notifyStateChangedWithCompletion([weak, block] {
    if (auto self = weak.lock()) self->setInitRemoteProperties(true);
    // The remote objects are made by the peer link, which is not part of this daemon
    // yet; the block runs once the state is published.
    if (block) block();
  });
}
