// What the daemon gives the state machine and the peer link on the messaging side: the
// two local-pairing calls, discovery's trace point, the traffic classes of each
// compatibility state, the property-cache refresh, the enabling of the dependent daemons
// and demo mode.

#include "daemon/core/VKPairingDaemon.h"
#include "daemon/foundation/VKDovraSyncNotifier.h"
#include "daemon/foundation/VKLocalPropertyMonitor.h"
#include "daemon/foundation/VKQueue.h"
#include "daemon/foundation/VKRootCommander.h"
#include "daemon/messaging/VKImmutableMXRDevice.h"
#include "daemon/messaging/VKRemoteObjectClassC.h"
#include "daemon/messaging/VKRemoteObjectClassD.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "framework/veskregistry/VKLogging.h"
#include "framework/veskregistry/VKRegistryFunctions.h"
#include "platform/mxr/mxr.h"

namespace {

// The global queue of user-initiated priority.
platform::DispatchQueueRef userInitiatedQueue() { return platform::DispatchQueue::global(0x19); }

using LocalPairingCall = void (*)(const platform::UUID&, platform::DispatchQueueRef,
                                  platform::mxr::LocalPairing::Completion);

// Runs one local-pairing call for the device and reports success to the block.
void runLocalPairingCall(LocalPairingCall call, const std::optional<platform::UUID>& bluetoothID,
                         std::function<void(bool)> block) {
  // With no identifier the platform is never called, but the block still hears false. It is
  // dispatched rather than run here, so a caller's block does not run on the caller's own stack
  // while the caller may still be setting up.
  if (!bluetoothID) {
    vk_daemon_log()->logError("Failed with %{public}@", "no Bluetooth identifier for the device");
    if (block) userInitiatedQueue()->async([block] { block(false); });
    return;
  }
  // The queue handed over is the one the failure path above uses, so the block sees the same queue
  // whichever way the call ends. The block is captured by value because the completion can come
  // after this function has returned.
  call(*bluetoothID, userInitiatedQueue(), [block](const platform::ErrorRef& error) {
    // Without a block the outcome is not logged either; only the missing identifier is logged
    // regardless.
    if (!block) return;
    if (error) {
      vk_daemon_log()->logError("Failed with %{public}@", vk_safeDescription(error));
    } else {
      vk_daemon_log()->logDefault("Completed successfully");
    }
    block(!error);
  });
}

}  // namespace

void VKPairingDaemon::MXRLocalPairingSetupCompletedWithBlock(std::function<void(bool)> block) {
  vk_daemon_log()->logDefault("%s: trace", "-[VKPairingDaemon MXRLocalPairingSetupCompletedWithBlock:]");
  runLocalPairingCall(&platform::mxr::LocalPairing::setupCompleted, _bluetoothIDOfActiveDevice(), std::move(block));
}

void VKPairingDaemon::MXRLocalPairingConnectDeviceWithBlock(std::function<void(bool)> block) {
  vk_daemon_log()->logDefault("%s: trace", "-[VKPairingDaemon MXRLocalPairingConnectDeviceWithBlock:]");
  // The identifier comes from the state machine's device here, while the setup call above asks for
  // the active device's. Either lookup may come back empty, and the block then gets false.
  runLocalPairingCall(&platform::mxr::LocalPairing::connectPairedDevice, _bluetoothIDOfActiveStateMachineDevice(),
                      std::move(block));
}

void VKPairingDaemon::beginDiscoveryWithDeviceIDToDiscover(const std::optional<platform::UUID>& pairingID) {
  vk_daemon_log()->logDefault("deviceID=%{public}@", pairingID ? pairingID->string() : "(null)");
  beginDiscovery_withDeviceIDToDiscover(false, pairingID);
}

void VKPairingDaemon::beginDiscovery_withDeviceIDToDiscover(bool, const std::optional<platform::UUID>&) {
  kernelTrace(kTraceDiscoveryBegins);
}

// ---------------------------------------------------------------------------------------
// Compatibility states and traffic classes

std::optional<std::string> VKPairingDaemon::getCompatibilityStateString(uint16_t compatibilityState) {
  // Only 1 to 4 have a name. For 0, or for 5 and above, the empty answer makes the caller leave
  // the class set unset, which is not the same as setting an empty set.
  switch (compatibilityState) {
    case 1: return "com.orvix.mxr.trafficclass.veskregistry.check";
    case 2: return "com.orvix.mxr.trafficclass.veskregistry.update";
    case 3: return "com.orvix.mxr.trafficclass.veskregistry.configure";
    case 4: return "com.orvix.mxr.trafficclass.all";
    default: return std::nullopt;
  }
}

// State 2 gives the update class alone with the drop flag on. State 3 gives the configure class
// and leaves the flag at its default, and state 9 gives an object with neither set, yet never
// null.
VKRemoteObjectTrafficClassesRef VKPairingDaemon::trafficClassesWithCompatibilityState(uint16_t compatibilityState) {
  auto classes = std::make_shared<VKRemoteObjectTrafficClasses>();
  if (auto name = getCompatibilityStateString(compatibilityState)) classes->setTrafficClasses(std::set<std::string>{*name});
  // Only an update lets nothing else through.
  if (compatibilityState == 2) classes->setShouldDropUnmatchingTraffic(true);
  return classes;
}

VKRemoteObjectTrafficClassesRef VKPairingDaemon::remoteObjectNeedsTrafficClasses_withMXRDevice(
    const VKRemoteObjectRef& remoteObject, const VKImmutableMXRDeviceRef&) {
  // Only the daemon's own class D service gets an answer; for another object, or before the
  // service exists, the result is null. The cast to the base type makes both sides the same
  // pointer type, so the comparison is one of identity.
  if (!remoteObject || !_mxrService ||
      remoteObject.get() != static_cast<const VKRemoteObject*>(_mxrService.get())) {
    return nullptr;
  }
  // Zero stands for "not known": no active device, no such property and a value that is not an
  // integer all leave it at zero. The step to 1 further down then turns each of these cases into
  // the check class.
  uint16_t state = 0;
  if (auto device = mirrorOfActiveDevice()) {
    if (const platform::Value* value = device->valueForProperty(_VKDevicePropertyCompatibilityState))
      state = static_cast<uint16_t>(value->asInt64().value_or(0));
  }
  if (state == 0) state = 1;
  auto classes = trafficClassesWithCompatibilityState(state);
  // The block holds the notifier and not the daemon, so it can run on the main queue later without
  // reaching into daemon state from there.
  platform::DispatchQueue::main()->async([notifier = _processObjects.dovraSyncNotifier] {
    if (notifier) notifier->refreshDovraState();
  });
  // This array exists for the log line alone. An unset class set is logged as an empty value, so
  // it can be told apart from a set with no names.
  platform::Value::Array names;
  if (classes->trafficClasses())
    for (const auto& name : *classes->trafficClasses()) names.emplace_back(name);
  vk_daemon_log()->logDefault("called on class D MXRService returning trafficClasses %{public}@",
                              classes->trafficClasses() ? platform::Value(std::move(names)) : platform::Value());
  return classes;
}

void VKPairingDaemon::MXRSetTrafficMode() {
  if (_mxrService) _mxrService->updateTrafficClasses();
}

void VKPairingDaemon::requestWobbetTransitionToCompatibilityState() {
  requestWobbetTransitionToCompatibilityState(compatibilityState());
}

// ---------------------------------------------------------------------------------------
// Properties, daemons, demo mode

void VKPairingDaemon::refreshPropertyCache() {
  vk_daemon_log()->logDefault("%s: trace", "-[VKPairingDaemon refreshPropertyCache]");
  // The flag means the full send is still owed. While it is set, each call tries for the full
  // send; once this method has cleared it, later calls only poll for changes.
  if (!_initRemoteProperties) {
    vk_daemon_log()->logDefault("refreshPropertyCache: Sending an incremental property update.");
    if (_localProperties) _localProperties->pollProperties();
    return;
  }
  auto device = _mxrServiceClassC ? _mxrServiceClassC->defaultPairedDevice() : nullptr;
  // First unlock, a default paired device and a live connection are all required. If one is
  // lacking the flag stays set, so the next call tries again and nothing needs to be remembered
  // elsewhere.
  if (_isDeviceUnlocked && device && device->isConnected()) {
    _initRemoteProperties = false;
    vk_daemon_log()->logDefault("refreshPropertyCache: MXR is paired and connected! Sending all the properties now.");
    if (_localProperties) {
      // Registering comes before the full refresh so that a property changing between the two
      // steps still raises a notification.
      _localProperties->registerForNotifications();
      _localProperties->refreshPropertyCache();
    }
    return;
  }
  vk_daemon_log()->logDefault(
      "refreshPropertyCache: Deferring sending all the device properties because the device is pre-first unlock or "
      "MXR is not paired or not connected.");
}

// A poll passes the same gate, so before the full send has happened it may become that full send
// or be deferred.
void VKPairingDaemon::pollProperties() { refreshPropertyCache(); }

void VKPairingDaemon::enableDaemons() {
  // The helper may answer after the daemon is gone, so the answer holds it weakly and then does
  // nothing.
  std::weak_ptr<VKPairingDaemon> weak = self();
  // Whatever the helper answers, the machine goes on.
  auto answered = [weak](const platform::ErrorRef&) {
    auto self = weak.lock();
    if (!self) return;
    // Redelivery is requested before the machine gets its event, so that request is already made
    // when the machine starts to act on the enabled daemons.
    if (self->_mxrService) self->_mxrService->redeliverMessages();
    if (self->_activeMachine) self->_activeMachine->processEvent("daemonsEnabled");
  };
  // With no helper the same answer is queued instead of called directly. The event therefore
  // arrives on the registry daemon queue in both cases, and not from inside this call.
  if (!_rootCommander) {
    VKQueue::registryDaemonQueue()->dispatchAsync([answered] { answered(nullptr); });
    return;
  }
  _rootCommander->enableVeskDaemonsWithBool_withQueue_withCompletion(true, VKQueue::registryDaemonQueue()->queue(),
                                                                     answered);
}

bool VKPairingDaemon::isDemoModeEnabled() const { return _VKIsDemoModeEnabled(); }
