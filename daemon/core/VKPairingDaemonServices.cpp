// What the state machine, its states and the pairing coordinator ask of the daemon,
// beyond the slots and the registry bookkeeping.

#include "daemon/core/VKPairingCompatibilityVersionInfo.h"
#include "daemon/core/VKPairingDaemon.h"
#include "daemon/foundation/VKLocalPropertyMonitor.h"
#include "daemon/foundation/VKOSTransaction.h"
#include "daemon/foundation/VKQueue.h"
#include "daemon/foundation/VKRootCommander.h"
#include "daemon/messaging/VKRemoteObjectClassA.h"
#include "daemon/messaging/VKRemoteObjectClassC.h"
#include "daemon/messaging/VKRemoteObjectClassD.h"
#include "daemon/messaging/VKRemoteObjectCloud.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "framework/veskregistry/VKLogging.h"
#include "platform/aggregatemetrics/aggregatemetrics.h"
#include "platform/runtime/format.h"
#include "platform/time/clock.h"

namespace {

// The pairing clients, the coordinator, the device records and the peer link that would
// serve these are not part of the daemon yet; waiting callers get a negative answer.
void logNotAvailable(const char* operation) {
  vk_daemon_log()->logError("%s: not available in this daemon yet", operation);
}

void onDaemonQueue(std::function<void()> block) { VKQueue::registryDaemonQueue()->dispatchAsync(std::move(block)); }

}  // namespace

void VKPairingDaemon::forceEndAdvertising() {
  vk_daemon_log()->logDefault("%s: trace", "-[VKPairingDaemon forceEndAdvertising]");
  if (!_peripheral) return;
  _peripheral->stopAdvertising();
  _peripheral->removeAllServices();
}

bool VKPairingDaemon::isBluetoothConnected() const {
  return isBluetoothConnected(_peripheral ? static_cast<int32_t>(_peripheral->state()) : 0);
}

bool VKPairingDaemon::isBluetoothPoweredOn() const {
  return isBluetoothPoweredOn(_peripheral ? static_cast<int32_t>(_peripheral->state()) : 0);
}

bool VKPairingDaemon::isPairing() const { return _activeMachine && _activeMachine->isBusy(); }

void VKPairingDaemon::refreshPropertyCache() {
  if (_localProperties) _localProperties->refreshPropertyCache();
}

void VKPairingDaemon::enableDaemons() {
  std::weak_ptr<VKPairingDaemon> weak = self();
  auto answered = [weak](const platform::ErrorRef&) {
    if (auto self = weak.lock()) self->processEvent("daemonsEnabled");
  };
  if (!_rootCommander) {
    onDaemonQueue([answered] { answered(nullptr); });
    return;
  }
  _rootCommander->enableVeskDaemonsWithBool_withQueue_withCompletion(true, VKQueue::registryDaemonQueue()->queue(),
                                                                     answered);
}

void VKPairingDaemon::MXRLocalPairingSetupCompletedWithBlock(std::function<void(bool)> block) {
  logNotAvailable("-[VKPairingDaemon MXRLocalPairingSetupCompletedWithBlock:]");
  if (block) onDaemonQueue([block] { block(false); });
}

void VKPairingDaemon::clearStateMachineTimeouts() {
  if (_activeMachine) _activeMachine->clearTimeouts();
}

void VKPairingDaemon::suspendStateMachineTimeout(const std::optional<std::string>& name) {
  if (_activeMachine) _activeMachine->suspendTimeout(name);
}

void VKPairingDaemon::resumeStateMachineTimeout(const std::optional<std::string>& name) {
  if (_activeMachine) _activeMachine->resumeTimeout(name);
}

void VKPairingDaemon::createStateMachineTimeout_withDuration(const std::string& name, double seconds) {
  if (_activeMachine) _activeMachine->createTimeout_withDuration(name, seconds);
}

void VKPairingDaemon::clearStateMachineTimeout(const std::optional<std::string>& name) {
  if (_activeMachine) _activeMachine->clearTimeout(name);
}

void VKPairingDaemon::restartStateMachineTimeout(const std::string& name) {
  if (_activeMachine) _activeMachine->restartTimeout(name);
}

void VKPairingDaemon::logStateMachineTimeout_withReason(const std::optional<std::string>& name,
                                                        const std::string& reason) {
  if (_activeMachine) _activeMachine->logTimeout_withReason(name, reason);
}

void VKPairingDaemon::sendQLNBTPairRequestMessage_withCompletion(const platform::UUID&, Completion completion) {
  logNotAvailable("-[VKPairingDaemon sendQLNBTPairRequestMessage:withCompletion:]");
  if (completion) onDaemonQueue(completion);
}

void VKPairingDaemon::startRecovery() {
  vk_daemon_log()->logDefault("%s: trace", "-[VKPairingDaemon startRecovery]");
  // Marked, so the request survives until the unpair engine runs it.
  if (_activeRecoveryManager) _activeRecoveryManager->setRecoveryRequested(true);
}

int32_t VKPairingDaemon::maxPairingCompatibilityVersion() {
  return static_cast<int32_t>(VKPairingCompatibilityVersionInfo::systemVersions()->maxPairingCompatibilityVersion());
}

void VKPairingDaemon::clearPairingTransaction() {
  if (_pairingStatusCodeVote) _pairingStatusCodeVote->invalidate();
  _pairingStatusCodeVote = nullptr;
  _pairingTransaction = nullptr;
}

void VKPairingDaemon::clearRedisplayRunVarloAlertTimer() {
  if (_redisplayRunVarloAlertTimer) _redisplayRunVarloAlertTimer->invalidate();
  _redisplayRunVarloAlertTimer = nullptr;
}

void VKPairingDaemon::updateIsPairedGrumDKey(const platform::DispatchTimerRef&) {
  if (!_isPairedGrumDKeyTimer) {
    const auto interval = static_cast<int64_t>(kIsPairedGrumDKeyRefreshSeconds * platform::Clock::kNanosPerSecond);
    _isPairedGrumDKeyTimer = platform::DispatchTimer::create(VKQueue::registryDaemonQueue()->queue());
    std::weak_ptr<VKPairingDaemon> weak = self();
    _isPairedGrumDKeyTimer->setEventHandler([weak] {
      if (auto self = weak.lock()) self->updateIsPairedGrumDKey(self->_isPairedGrumDKeyTimer);
    });
    _isPairedGrumDKeyTimer->schedule(interval, interval);
    _isPairedGrumDKeyTimer->resume();
  }
  grabRegistryWithReadBlockAsync([](const Collection& collection, const Store&) {
    auto& metrics = platform::aggregatemetrics::shared();
    metrics.setValueForScalarKey("com.orvix.VeskRegistry.isPaired", collection->paired() ? 1 : 0);
    std::string build;
    if (auto device = collection->activeDevice()) {
      const platform::Value* value = device->valueForProperty(VKDevicePropertySystemBuildVersion);
      if (const std::string* text = value ? value->asString() : nullptr) build = *text;
    }
    if (build.empty()) build = "none";
    metrics.setValueForScalarKey(platform::format("com.orvix.veskregistry.pairedDeviceBuild.%@", build), 1);
  });
}

void VKPairingDaemon::activateDevice_withCompletion(const platform::UUID& pairingID, Completion completion) {
  const auto diff = _getSetIsActiveDiffWithIsActive_withPairingID(true, pairingID);
  std::weak_ptr<VKPairingDaemon> weak = self();
  grabRegistryWithWriteBlockAsync([diff, weak, completion](const Collection& collection, const Store&) {
    if (diff) collection->applyDiff(*diff);
    onDaemonQueue([weak, completion] {
      if (auto self = weak.lock()) self->cleanUpDevices_withCompletion(false, completion);
    });
    return std::nullopt;
  });
}

void VKPairingDaemon::createDeviceFromPairingRequest_withBlock(const std::string&,
                                                               std::function<void(const platform::UUID&)>) {
  logNotAvailable("-[VKPairingDaemon createDeviceFromPairingRequest:withBlock:]");
}

void VKPairingDaemon::connectMXRDuringPairing() {
  if (_mxrServiceCloud) _mxrServiceCloud->setDisconnected(false);
  if (_mxrServiceClassA) _mxrServiceClassA->setDisconnected(false);
  if (_mxrServiceClassC) _mxrServiceClassC->setDisconnected(false);
  if (_mxrService) _mxrService->setDisconnected(false);
}

void VKPairingDaemon::updateVKMutableDeviceFromEPDevice_withVKUUID_withBlock(const std::shared_ptr<EPDevice>&,
                                                                             const std::optional<platform::UUID>&,
                                                                             Completion block) {
  logNotAvailable("-[VKPairingDaemon updateVKMutableDeviceFromEPDevice:withVKUUID:withBlock:]");
  if (block) onDaemonQueue(block);
}

void VKPairingDaemon::setPairingID_forBluetoothID(const std::optional<platform::UUID>& pairingID,
                                                  const platform::UUID& bluetoothID) {
  if (pairingID) {
    _bluetoothIDToPairingID.insert_or_assign(bluetoothID, *pairingID);
  } else {
    _bluetoothIDToPairingID.erase(bluetoothID);
  }
}

void VKPairingDaemon::getPairedPairingIDForBluetoothID_completion(
    const platform::UUID&, std::function<void(const std::optional<platform::UUID>&)> completion) {
  logNotAvailable("-[VKPairingDaemon getPairedPairingIDForBluetoothID:completion:]");
  if (completion) onDaemonQueue([completion] { completion(std::nullopt); });
}

void VKPairingDaemon::unpairVKDeviceWithDeviceID(const platform::UUID&) {
  logNotAvailable("-[VKPairingDaemon unpairVKDeviceWithDeviceID:]");
}

void VKPairingDaemon::createLocalPairingStore_andNotifyPairingBeginning_withBlock(const platform::UUID&, bool,
                                                                                  std::function<void(bool)> block) {
  logNotAvailable("-[VKPairingDaemon createLocalPairingStore:andNotifyPairingBeginning:withBlock:]");
  if (block) onDaemonQueue([block] { block(false); });
}

std::function<bool()> VKPairingDaemon::keyCreationPermissionBlock() {
  std::weak_ptr<VKPairingDaemon> weak = self();
  return [weak] {
    auto self = weak.lock();
    return self && self->mirrorOfIsPaired();
  };
}

void VKPairingDaemon::qlnWaitForWatchPairingExtendedMetadataForAdvertisedName_completion(
    const std::string&, std::function<void(bool found, const platform::Value& metadata)> completion) {
  // The watch never has the phone's extended metadata.
  VKQueue::registryDaemonQueue()->dispatchAsync([completion] {
    if (completion) completion(false, platform::Value());
  });
}
