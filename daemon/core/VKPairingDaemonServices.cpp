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

// Gives the daemon's collaborators thin entry points onto members that may be absent: the
// peripheral, the active state machine, the remote services, a timer and the pairing transaction.
// Where such a member is null, the action methods skip it without reporting anything. Two paths
// finish later instead of inside the call: the pairing metrics, written from an asynchronous
// registry read, and the extended metadata reply, posted to the registry daemon queue.
void VKPairingDaemon::forceEndAdvertising() {
  vk_daemon_log()->logDefault("%s: trace", "-[VKPairingDaemon forceEndAdvertising]");
  if (!_peripheral) return;
  _peripheral->stopAdvertising();
  _peripheral->removeAllServices();
}

// With no peripheral, state 0 goes to the overload that takes a raw state, so that overload alone
// decides the answer.
bool VKPairingDaemon::isBluetoothConnected() const {
  return isBluetoothConnected(_peripheral ? static_cast<int32_t>(_peripheral->state()) : 0);
}

bool VKPairingDaemon::isBluetoothPoweredOn() const {
  return isBluetoothPoweredOn(_peripheral ? static_cast<int32_t>(_peripheral->state()) : 0);
}

// A machine that exists but is idle does not count as pairing.
bool VKPairingDaemon::isPairing() const { return _activeMachine && _activeMachine->isBusy(); }

void VKPairingDaemon::clearStateMachineTimeouts() {
  if (_activeMachine) _activeMachine->clearTimeouts();
}

void VKPairingDaemon::suspendStateMachineTimeout(const std::optional<std::string>& name) {
  if (_activeMachine) _activeMachine->suspendTimeout(name);
}

void VKPairingDaemon::resumeStateMachineTimeout(const std::optional<std::string>& name) {
  if (_activeMachine) _activeMachine->resumeTimeout(name);
}

// Timeouts live in the active machine. A request made while there is none is dropped, not saved
// for the next machine, so the machine must be in place first.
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

int32_t VKPairingDaemon::maxPairingCompatibilityVersion() {
  return static_cast<int32_t>(VKPairingCompatibilityVersionInfo::systemVersions()->maxPairingCompatibilityVersion());
}

void VKPairingDaemon::clearPairingTransaction() {
  // The vote is invalidated before its reference goes, since other holders could keep the object
  // alive. Nulling both members makes a repeated call harmless.
  if (_pairingStatusCodeVote) _pairingStatusCodeVote->invalidate();
  _pairingStatusCodeVote = nullptr;
  _pairingTransaction = nullptr;
}

void VKPairingDaemon::clearRedisplayRunVarloAlertTimer() {
  if (_redisplayRunVarloAlertTimer) _redisplayRunVarloAlertTimer->invalidate();
  _redisplayRunVarloAlertTimer = nullptr;
}

// The first call creates the repeating timer and then records the metrics at once. Later calls,
// including those from the timer, find the member set and only record.
void VKPairingDaemon::updateIsPairedGrumDKey(const platform::DispatchTimerRef&) {
  if (!_isPairedGrumDKeyTimer) {
    const auto interval = static_cast<int64_t>(kIsPairedGrumDKeyRefreshSeconds * platform::Clock::kNanosPerSecond);
    _isPairedGrumDKeyTimer = platform::DispatchTimer::create(VKQueue::registryDaemonQueue()->queue());
    // The daemon holds the timer and the timer holds its handler, so a strong capture here would
    // form a cycle and keep the daemon alive.
    std::weak_ptr<VKPairingDaemon> weak = self();
    _isPairedGrumDKeyTimer->setEventHandler([weak] {
      if (auto self = weak.lock()) self->updateIsPairedGrumDKey(self->_isPairedGrumDKeyTimer);
    });
    _isPairedGrumDKeyTimer->schedule(interval, interval);
    _isPairedGrumDKeyTimer->resume();
  }
  // The block captures the metrics reference instead of the daemon, so the write does not depend
  // on the daemon still existing when the read runs.
  grabRegistryWithReadBlockAsync([metricsRef = _facilities.core.aggregateMetrics](const Collection& collection,
                                                                              const Store&) {
    auto& metrics = *metricsRef;
    metrics.setValueForScalarKey("com.orvix.VeskRegistry.isPaired", collection->paired() ? 1 : 0);
    std::string build;
    if (auto device = collection->activeDevice()) {
      const platform::Value* value = device->valueForProperty(VKDevicePropertySystemBuildVersion);
      if (const std::string* text = value ? value->asString() : nullptr) build = *text;
    }
    // The build is empty when there is no active device, no such property, or a value that is not
    // a string; all three are counted as "none".
    if (build.empty()) build = "none";
    // The build is part of the key, not the value: build "X1" sets the key ending in ".X1" to 1.
    // Keys set earlier for other builds are not cleared here.
    metrics.setValueForScalarKey(platform::format("com.orvix.veskregistry.pairedDeviceBuild.%@", build), 1);
  });
}

void VKPairingDaemon::connectMXRDuringPairing() {
  if (_mxrServiceCloud) _mxrServiceCloud->setDisconnected(false);
  if (_mxrServiceClassA) _mxrServiceClassA->setDisconnected(false);
  if (_mxrServiceClassC) _mxrServiceClassC->setDisconnected(false);
  if (_mxrService) _mxrService->setDisconnected(false);
}

// Pairing is checked each time the returned function is called, not when it is made. Once the
// daemon is gone, it answers false.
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
