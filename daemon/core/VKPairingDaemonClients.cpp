// The daemon's side of its clients: the pairing and registry listeners, the client
// counters and their monitoring, the announcements, the pairing clients' requests, the
// notices of a running pairing, and what a vanished pairing client means.

#include <algorithm>
#include <climits>

#include "daemon/bluetooth/EPVeskRegistryStatusCodeElection.h"
#include "daemon/bluetooth/VKAdvertisingInfo.h"
#include "daemon/bluetooth/VKExtensiblePair.h"
#include "daemon/core/VKActiveDeviceAssertionManager.h"
#include "daemon/core/VKPairingDaemon.h"
#include "daemon/core/VKPairingDaemonSupport.h"
#include "daemon/core/VKQuentaPairingReport.h"
#include "daemon/core/VKRegistryProxy.h"
#include "daemon/foundation/MTXMetricSubmission.h"
#include "daemon/foundation/VKDataFileHelpers.h"
#include "daemon/foundation/VKOSTransaction.h"
#include "daemon/foundation/VKQueue.h"
#include "daemon/foundation/VKRootCommander.h"
#include "daemon/foundation/VKSimpleReferenceCounter.h"
#include "daemon/statemachine/VKAccountsManager.h"
#include "daemon/statemachine/VKRecoveryStepObliterate.h"
#include "daemon/statemachine/VKRecoveryStepRemoteUnpair.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "framework/veskregistry/VKLogging.h"
#include "framework/veskregistry/VKPairingProxy.h"
#include "framework/veskregistry/VKRegistryFunctions.h"
#include "platform/notify/notify.h"
#include "platform/prefs/preferences.h"
#include "platform/runtime/format.h"
#include "platform/time/clock.h"
#include "platform/trace/trace.h"

namespace {

using namespace vk_daemon_support;

using platform::Value;

// Kernel trace codes; every further argument is 0.
constexpr uint32_t kTraceActivationCompleted = 0x2BBA01B8;
constexpr uint32_t kTracePairingShouldContinue = 0x2BBA01C8;

// What the pairing report keeps of a reason its table does not know.
constexpr const char* kUnknownAbortReason = "otherReason";

// Codes for vkGetPairingError. Busy and recovery-active answer a refused pairing request. Lost
// client, aborted, user requested and not compatible are kept in the state as the reason a pairing
// was undone.
constexpr int64_t kErrorBusyPairing = 3;
constexpr int64_t kErrorLostClient = 8;
constexpr int64_t kErrorPairingAborted = 19;
constexpr int64_t kErrorRecoveryActive = 21;
constexpr int64_t kErrorUserRequested = 29;
constexpr int64_t kErrorDevicesNotCompatible = 35;

// The paired-sync and preference-sync services' names for a completed initial sync.
constexpr const char* kPairedSyncDomain = "com.orvix.duplexo";
constexpr const char* kClientSyncStateKey = "clientSyncState";
constexpr const char* kSyncStateKey = "syncState";
constexpr const char* kPreferenceSyncDomain = "com.orvix.prefsyncd";
constexpr const char* kPastInitialSyncKey = "past-initial-sync";
constexpr const char* kInitialSyncCompleteNotification = "com.orvix.prefsyncd.initial-sync-complete";
constexpr const char* kSyncStateChangedNotification = "com.orvix.duplexo.sync-state-changed";

// The cast is unchecked, so it holds only while the counter it is used on contains nothing but
// pairing proxies.
VKPairingProxyRef asPairingProxy(const VKSimpleReferenceCounter::Object& object) {
  return std::static_pointer_cast<VKPairingProxy>(object);
}

template <typename T>
bool counterContains(const std::shared_ptr<VKSimpleReferenceCounter>& counter, const std::shared_ptr<T>& object) {
  // A counter that does not exist, or a null object, counts as not contained.
  return counter && object && counter->containsObject(object);
}

// A suspended or gone client no longer pushes or discovers.
void forgetPushingAndDiscovering(VKPairingDaemon& daemon, const VKPairingProxyRef& client) {
  if (const auto& pushing = daemon.pushingClients()) pushing->removeObject(client);
  if (const auto& discovering = daemon.discoveringClients()) discovering->removeObject(client);
}

std::string appPathOf(const VKPairingProxyRef& client) { return client ? client->appPath() : std::string(); }

// Null means that there is no manager or that it lists no such step. Callers then skip their note
// for the erase step and carry on.
std::shared_ptr<VKRecoveryStepObliterate> obliterateStepOf(const VKRecoveryManagerRef& manager) {
  if (!manager) return nullptr;
  return std::dynamic_pointer_cast<VKRecoveryStepObliterate>(
      manager->objectForKeyedSubscript(VKRecoveryStepObliterate::kClassName));
}

std::shared_ptr<VKRecoveryStepRemoteUnpair> remoteUnpairStepOf(const VKRecoveryManagerRef& manager) {
  if (!manager) return nullptr;
  return std::dynamic_pointer_cast<VKRecoveryStepRemoteUnpair>(
      manager->objectForKeyedSubscript(VKRecoveryStepRemoteUnpair::kClassName));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Errors and client strings

std::string VKPairingDaemon::abortReasonForRecords(const std::string& reason) {
  // Cuts by bytes, then repairs the end. With a limit of 4, "abcé" has 5 bytes and is first cut to
  // "abc" plus 0xC3. The first dropped byte, 0xA9, is a continuation byte, so 0xC3 is removed too.
  // The next byte to look at is then 0xC3 itself, which starts a character, and the loop stops
  // with "abc".
  std::string kept = reason.substr(0, std::min(reason.size(), kAbortReasonLimit));
  // A cut inside a multi-byte character drops the character's leading bytes too.
  while (!kept.empty() && kept.size() < reason.size() && (static_cast<unsigned char>(reason[kept.size()]) & 0xC0) == 0x80)
    kept.pop_back();
  // Slashes, control bytes and DEL turn into underscores one for one, so "a/b" followed by a
  // newline becomes "a_b_" and the length stays within the limit. The cast to unsigned matters:
  // with a signed char, the bytes of a multi-byte character would be negative and pass for control
  // bytes.
  for (char& c : kept)
    if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  return kept;
}

// ---------------------------------------------------------------------------------------
// Listeners

void VKPairingDaemon::makeClientListeners() {
  // The pairing server doubles as the mark that the listeners exist, so a second call does
  // nothing.
  if (_pairingServer) return;
  platform::QueueAttributes attributes;
  attributes.qos = platform::QoS::UserInitiated;
  // Each listener gets its own queue, so a slow call on one does not hold up the other. Work on
  // the daemon's state must hop from these queues to the daemon queue, as the disconnect handler
  // does.
  _pairingServerQueue = platform::DispatchQueue::create("com.orvix.veskregistry.pairingserver", attributes);
  _registryServerQueue = platform::DispatchQueue::create("com.orvix.veskregistry.registryserver", attributes);
  auto me = self();
  _pairingServer = VKPairingProxyMakeServer(me, me, _pairingServerQueue, _facilities.core.entitlements);
  _registryServer = VKRegistryProxyMakeServer(me, _registryServerQueue, _facilities.core.entitlements);
  // The info source outlives this call, so it holds the daemon weakly and answers an empty list
  // once the daemon is gone.
  std::weak_ptr<VKPairingDaemon> weak = me;
  setClientInfoSource([weak] {
    auto self = weak.lock();
    return self ? self->connectedClients() : std::vector<VKClientInfo>();
  });
  for (const auto& server : {_pairingServer, _registryServer}) {
    // The delegate is set before the listener resumes; otherwise a first connection could arrive
    // with nobody there to record it.
    server->setDelegate(me);
    platform::ErrorRef error;
    // A listener that fails to start is logged, and the loop still tries the other one.
    if (!server->resume(&error)) {
      vk_daemon_log()->logError("%@: cannot listen for %{public}@: %{public}@", server->className(),
                                server->service().machServiceName, vk_safeDescription(error));
    }
  }
}

std::vector<VKClientInfo> VKPairingDaemon::connectedClients() const {
  // Returns a copy made under the lock, because connections come and go on the listeners' queues
  // while a caller reads the list. The clients appear in the order in which they connected.
  std::lock_guard lock(_connectedClientsLock);
  std::vector<VKClientInfo> clients;
  clients.reserve(_connectedClients.size());
  for (const auto& [identity, info] : _connectedClients) clients.push_back(info);
  return clients;
}

void VKPairingDaemon::qlnServer_proxyWillConnect(const std::shared_ptr<VKQLNServer>& server,
                                                 const VKQLNProxyRef& proxy) {
  if (!server || !proxy) return;
  VKClientInfo info{server->service().machServiceName, proxy->appPath(), proxy->pid(), platform::Date::now()};
  std::lock_guard lock(_connectedClientsLock);
  // The raw pointer serves only as an identity and is not followed. The disconnect handler removes
  // the entry by the same address, so a later proxy at that address is not confused with this one.
  _connectedClients.emplace_back(proxy.get(), std::move(info));
}

void VKPairingDaemon::qlnServer_proxyDidSuspend(const std::shared_ptr<VKQLNServer>&, const VKQLNProxyRef& proxy) {
  // Both listeners report here, but only pairing proxies take part in the counters, so registry
  // proxies drop out at the cast.
  auto client = std::dynamic_pointer_cast<VKPairingProxy>(proxy);
  if (!client) return;
  std::weak_ptr<VKPairingDaemon> weak = weakSelf();
  daemonQueue()->dispatchAsync([weak, client] {
    // Suspension ends pushing and discovering only. The client stays in the pairing counter, so a
    // pairing survives while its app is in the background.
    if (auto self = weak.lock()) forgetPushingAndDiscovering(*self, client);
  });
}

void VKPairingDaemon::qlnServer_proxyDidDisconnect(const std::shared_ptr<VKQLNServer>&, const VKQLNProxyRef& proxy) {
  if (!proxy) return;
  {
    // The connection list has its own lock and is updated at once. The counters and the last
    // caller belong to the daemon queue and follow in the block below.
    std::lock_guard lock(_connectedClientsLock);
    std::erase_if(_connectedClients, [&](const auto& entry) { return entry.first == proxy.get(); });
  }
  auto client = std::dynamic_pointer_cast<VKPairingProxy>(proxy);
  if (!client) return;
  std::weak_ptr<VKPairingDaemon> weak = weakSelf();
  daemonQueue()->dispatchAsync([weak, client] {
    auto self = weak.lock();
    if (!self) return;
    // A gone client's announcement must not name the next caller.
    if (self->_lastCaller == client) self->_lastCaller = nullptr;
    forgetPushingAndDiscovering(*self, client);
    if (self->_pairingClients) {
      // The flag tells whether this removal emptied the counter. As long as another pairing client
      // remains, the pairing goes on.
      self->_pairingClients->removeObject_withCleanupBlock(client, [weak](bool emptied) {
        auto self = weak.lock();
        if (!emptied || !self) return;
        auto state = self->_activeMachine ? self->_activeMachine->state() : nullptr;
        // A client may announce that it expects to go away, through
        // setPairingClientCrashMonitoringDisabled. Its disappearance then does not undo the
        // pairing.
        if (state && state->isPairingClientProcessMonitoringDisabled()) {
          vk_daemon_log()->logDefault(
              "QLN interruption on connection to pairing client, app monitoring disabled, doing nothing");
          return;
        }
        vk_daemon_log()->logDefault("QLN interruption on connection to pairing client, unpairing");
        self->handleDeadPairingClient();
      });
    }
    if (self->_advertisingClients) self->_advertisingClients->removeObject(client);
    // Switch assertions held by the client are released as well, since it can no longer release
    // them itself.
    self->releaseSwitchAssertionsOfClient(client);
  });
}

// Decides what the loss of the last pairing client means. A paired or unpaired device needs no
// client, so nothing happens. A state that allows a fresh start goes straight into recovery with
// no error recorded. Anywhere else the pairing is aborted, provided the recovery manager has steps
// to undo.
void VKPairingDaemon::handleDeadPairingClient() {
  auto state = _activeMachine ? _activeMachine->state() : nullptr;
  if (!state || state->isPaired() || state->isUnpaired()) return;
  if (state->isOkayToStartOrRestartPairing()) {
    startRecovery();
    return;
  }
  vk_daemon_log()->logError("pairing client missing, aborting pairing");
  if (!_activeRecoveryManager || !_activeRecoveryManager->containsSteps()) return;
  // An error that is already set stays, because it is the earlier cause; losing the client is
  // often only its consequence.
  if (!state->isPairingErrorSet()) state->setPairingError(vkGetPairingError(kErrorLostClient));
  // The token has to be in the erase step before recovery starts, as recovery may run that step.
  if (auto erase = obliterateStepOf(_activeRecoveryManager)) erase->obliterationMessageAdd("pairingClientCrashed");
  startRecovery();
}

bool VKPairingDaemon::proxyIsSecureDataAvailable(const VKPairingProxyRef&) const { return isSecureDataAvailable(); }

int64_t VKPairingDaemon::pairingVersionFromAdvertisedName(const std::string& advertisedName) {
  // The version is carried inside the advertised name itself, under the key "v" of its payload.
  return VKAdvertisingInfoInteger(VKAdvertisingInfoFromPayload(advertisedName), "v");
}

double VKPairingDaemon::machTime() const {
  return abs_to_seconds(static_cast<uint64_t>(platform::Clock::monotonicNanos()));
}

double VKPairingDaemon::abs_to_seconds(uint64_t ticks) const {
  // A timebase that was never filled in has a zero denominator; it counts as 1 to avoid a division
  // by zero.
  const uint64_t denominator = _timebase.second ? _timebase.second : 1;
  // Ticks are scaled to nanoseconds in integers and only then turned into seconds. With a timebase
  // of 125/3, 24000000 ticks make 1000000000 ns, or 1.0 s. Multiplying before dividing keeps the
  // precision, but the product has to fit into 64 bits.
  return static_cast<double>(ticks * _timebase.first / denominator) / 1e9;
}

bool VKPairingDaemon::pairing() const {
  auto state = _activeMachine ? _activeMachine->state() : nullptr;
  return state && state->isPairing();
}

// ---------------------------------------------------------------------------------------
// Counters and monitoring

void VKPairingDaemon::updateMonitoringOfClient(const VKPairingProxyRef& proxy) {
  if (!proxy) return;
  // Worked out afresh from all five counters instead of switched on and off. A client that stops
  // discovering but still pairs therefore stays monitored, and the flag drops only when the last
  // counter has let go of it.
  const bool monitored = counterContains(_pairingClients, proxy) || counterContains(_pushingClients, proxy) ||
                         counterContains(_discoveringClients, proxy) || counterContains(_advertisingClients, proxy) ||
                         counterContains(_switchAssertionClients, proxy);
  vk_daemon_log()->logDefault("%s pairing client %@", monitored ? "MONITORING" : "NOT MONITORING", proxy->appPath());
  // The flag belongs to the listener's queue.
  if (_pairingServerQueue) {
    // The block owns the proxy, so the flag can still be set if the client disconnects meanwhile.
    _pairingServerQueue->async([proxy, monitored] { proxy->setMonitorClientForSuspension(monitored); });
  } else {
    // Without a listener queue there is nothing to hop to, so the flag is set directly.
    proxy->setMonitorClientForSuspension(monitored);
  }
}

// Second half of a handshake: a proxyWill... announcement stores the caller, and the request that
// follows takes it. Taking empties the slot, so a request that comes without an announcement gets
// null and not the previous client.
VKPairingProxyRef VKPairingDaemon::takeLastCaller() {
  auto caller = std::move(_lastCaller);
  _lastCaller = nullptr;
  return caller;
}

// There is one slot for these announcements and each overwrites the last. A request must therefore
// take its caller before another announcement arrives, which is why the requests below do so as
// their first step.
void VKPairingDaemon::proxyWillBeginPairing(const VKPairingProxyRef& proxy) { _lastCaller = proxy; }
void VKPairingDaemon::proxyWillAbortPairing(const VKPairingProxyRef& proxy) { _lastCaller = proxy; }
void VKPairingDaemon::proxyWillBeginUnpairing(const VKPairingProxyRef& proxy) { _lastCaller = proxy; }
void VKPairingDaemon::proxyWillTakeSwitchAssertion(const VKPairingProxyRef& proxy) { _lastCaller = proxy; }
void VKPairingDaemon::proxyRequestsSuspensionOfCrashMonitoring(const VKPairingProxyRef& proxy) { _lastCaller = proxy; }
void VKPairingDaemon::proxyRequestsResumptionOfCrashMonitoring(const VKPairingProxyRef& proxy) { _lastCaller = proxy; }
void VKPairingDaemon::proxyWillBeginPushing(const VKPairingProxyRef& proxy) { _lastCaller = proxy; }
void VKPairingDaemon::proxyWillEndPushing(const VKPairingProxyRef& proxy) { _lastCaller = proxy; }
void VKPairingDaemon::proxyWillNotifyPasscode(const VKPairingProxyRef& proxy) { _lastCaller = proxy; }

// Advertising and discovering need no stored caller: the announcement itself moves the client in
// or out of its counter.
void VKPairingDaemon::proxyWillBeginAdvertising(const VKPairingProxyRef& proxy) {
  if (_advertisingClients) _advertisingClients->addObject(proxy);
}
void VKPairingDaemon::proxyWillEndAdvertising(const VKPairingProxyRef& proxy) {
  if (_advertisingClients) _advertisingClients->removeObject(proxy);
}
void VKPairingDaemon::proxyWillBeginDiscovering(const VKPairingProxyRef& proxy) {
  if (_discoveringClients) _discoveringClients->addObject(proxy);
}
void VKPairingDaemon::proxyWillEndDiscovering(const VKPairingProxyRef& proxy) {
  if (_discoveringClients) _discoveringClients->removeObject(proxy);
}

// ---------------------------------------------------------------------------------------
// Notices of a running pairing: only to the pairing counter's members

bool VKPairingDaemon::deliverOOBKeyChanged(const VKPairingProxyRef& client, const std::optional<platform::Data>& key) {
  // A null client and a failed send both give false, and the sender below logs them the same way.
  return client && client->sendOOBKeyChanged(key);
}

bool VKPairingDaemon::deliverDeviceNeedsPasscode(const VKPairingProxyRef& client, const platform::UUID& pairingID,
                                                 uint32_t passcode) {
  return client && client->sendDeviceNeedsPasscode(pairingID, passcode);
}

void VKPairingDaemon::sendQLNOOBKeyChanged(const std::optional<platform::Data>& key) {
  // Only the presence of the key is logged, since the key would let a reader of the log join the
  // pairing.
  vk_daemon_log()->logDefault("sendQLNOOBKeyChanged: key %{public}@", key ? "present" : "absent");
  if (!_pairingClients) return;
  std::weak_ptr<VKPairingDaemon> weak = weakSelf();
  // The block takes the key by value and the daemon weakly, so it does not depend on this call
  // still being on the stack.
  _pairingClients->enumerateObjects([weak, key](const VKSimpleReferenceCounter::Object& member) {
    auto self = weak.lock();
    auto client = asPairingProxy(member);
    // A client that cannot be told is logged and the enumeration goes on, so one broken connection
    // does not keep the notice from the others.
    if (self && !self->deliverOOBKeyChanged(client, key))
      vk_daemon_log()->logError("sendQLNOOBKeyChanged: pairing client %{public}@ could not be told", appPathOf(client));
  });
}

void VKPairingDaemon::sendQLNDeviceNeedsPasscodeMessage_passcode(const platform::UUID& pairingID, uint32_t passcode) {
  vk_daemon_log()->logDefault("sendQLNDeviceNeedsPasscodeMessage: deviceID=%{public}@ passcode present",
                              pairingID.string());
  if (!_pairingClients) return;
  std::weak_ptr<VKPairingDaemon> weak = weakSelf();
  // Follows the same pattern as the key notice: each member of the pairing counter is told, and a
  // failure concerns that member alone.
  _pairingClients->enumerateObjects([weak, pairingID, passcode](const VKSimpleReferenceCounter::Object& member) {
    auto self = weak.lock();
    auto client = asPairingProxy(member);
    if (self && !self->deliverDeviceNeedsPasscode(client, pairingID, passcode))
      vk_daemon_log()->logError("sendQLNDeviceNeedsPasscodeMessage: pairing client %{public}@ could not be told",
                                appPathOf(client));
  });
}

// ---------------------------------------------------------------------------------------
// Discovery

void VKPairingDaemon::qlnBeginDiscoveryWithBlock(EmptyReply reply) {
  // The empty device ID means that no particular device is sought. The reply confirms the request
  // and does not wait for a device to turn up.
  beginDiscovery_withDeviceIDToDiscover(true, std::nullopt);
  if (reply) reply();
}

void VKPairingDaemon::qlnEndDiscoveryWithBlock(EmptyReply reply) {
  forceEndDiscovery();
  if (reply) reply();
}

// ---------------------------------------------------------------------------------------
// Advertise and pair

void VKPairingDaemon::decideWhetherToReportPairingAttempt(const std::string&) {
  auto state = _activeMachine ? _activeMachine->state() : nullptr;
  // Turns the filing of a pairing report off whichever app asks; the app's path plays no part in
  // it.
  if (state && state->pairingReport()) state->pairingReport()->setShouldFilePairingReport(false);
}

void VKPairingDaemon::qlnWobbetOOBAdvertiseAndPairWithName_operationHasBegun(const std::string& advertisedName,
                                                                             ErrorReply reply) {
  vk_daemon_log()->logError("qlnWobbetOOBAdvertiseAndPairWithName: advertisedName=%{public}@", advertisedName);
  // The two advertise requests differ only in the mode they pass on. That mode later decides about
  // the account sign-out and the check for a running pairing.
  countAdvertiseAndPair(advertisedName, VKPairingModeWatchOOB, std::move(reply));
}

void VKPairingDaemon::qlnWobbetPasscodeAdvertiseAndPairWithName_operationHasBegun(const std::string& advertisedName,
                                                                                  ErrorReply reply) {
  vk_daemon_log()->logError("qlnWobbetPasscodeAdvertiseAndPairWithName: advertisedName=%{public}@", advertisedName);
  countAdvertiseAndPair(advertisedName, VKPairingModeWatchPasscode, std::move(reply));
}

void VKPairingDaemon::countAdvertiseAndPair(const std::string& advertisedName, int32_t mode, ErrorReply reply) {
  // Taken before the early return, so that a refused request does not leave its caller behind for
  // the next one.
  auto client = takeLastCaller();
  if (!_pairingClients) {
    // Without the counter the client's loss could not be noticed later, so the pairing is refused
    // instead of started uncounted.
    if (reply) reply(vkGetPairingError(kErrorInternal));
    return;
  }
  std::weak_ptr<VKPairingDaemon> weak = weakSelf();
  // Runs on the delayed pairing-request queue, whether or not the client was counted.
  _pairingClients->addObject_withAllocationBlock(client, [weak, client, advertisedName, mode, reply](bool) {
    // Passcode pairing goes on at once. If the daemon is gone by then, the request simply ends
    // here.
    if (mode != VKPairingModeWatchOOB) {
      if (auto self = weak.lock()) self->continueAdvertiseAndPair(client, advertisedName, mode, reply);
      return;
    }
    // Only an out-of-band pairing signs the accounts out first.
    auto accounts = VKAccountsManager::sharedInstance();
    // Reset here and again when the sign-out is done, so the pairing does not begin with what the
    // sign-out left in the manager.
    accounts->reset();
    // The error of the sign-out is ignored on purpose of the flow: pairing continues whether or
    // not the accounts could be signed out.
    accounts->signOutAccountsWithKill_queue_completion(
        false, daemonQueue()->queue(), [weak, client, advertisedName, mode, reply](const platform::ErrorRef&) {
          VKAccountsManager::sharedInstance()->reset();
          if (auto self = weak.lock()) self->continueAdvertiseAndPair(client, advertisedName, mode, reply);
        });
  });
}

bool VKPairingDaemon::coordinatorIsPairing() const { return _ep && _ep->isPairing(); }

void VKPairingDaemon::continueAdvertiseAndPair(const VKPairingProxyRef& client, const std::string& advertisedName,
                                               int32_t mode, ErrorReply reply) {
  // From here the request passes its checks in order: active recovery, a pairing already running,
  // a missing coordinator, and a paired device in the active slot. Each refusal also takes the
  // client out of the pairing counter, which it joined before the checks.
  decideWhetherToReportPairingAttempt(appPathOf(client));
  if (_activeRecoveryManager && _activeRecoveryManager->isRecoveryActive()) {
    refusePairingRequest(client, kErrorRecoveryActive, std::move(reply));
    return;
  }
  logIfVersionsAreOverridden();
  auto state = _activeMachine ? _activeMachine->state() : nullptr;
  if (mode == VKPairingModeWatchOOB && coordinatorIsPairing()) {
    vk_daemon_log()->logError("_wobbetOOBAdvertiseAndPairWithName: Device is already paired! StateMachine in state %@",
                              state && state->currentStateName() ? *state->currentStateName() : std::string("(null)"));
    // Only the client that runs the pairing may end it by asking again; another
    // client's refused request leaves it running.
    const bool sameClient = client && client == _pairingRequestClient.lock();
    if (!sameClient)
      vk_daemon_log()->logDefault("the refused request is not from the pairing's client; the pairing goes on");
    std::weak_ptr<VKPairingDaemon> weak = weakSelf();
    // The client gets its busy error first. The abort is queued after that, and only if the client
    // is the one that runs the pairing.
    _pairingClients->removeObject_withCleanupBlock(client, [weak, reply, sameClient](bool) {
      if (reply) reply(vkGetPairingError(kErrorBusyPairing));
      if (!sameClient) return;
      daemonQueue()->dispatchAsync([weak] {
        if (auto self = weak.lock()) self->abortPairingUserRequested();
      });
    });
    return;
  }
  if (!_ep) {
    vk_daemon_log()->logError("advertise and pair: no pairing coordinator");
    refusePairingRequest(client, kErrorInternal, std::move(reply));
    return;
  }
  // The transaction marks a pairing as under way from this moment, before the coordinator has
  // begun; see pairingUnderWay.
  _pairingTransaction = VKOSTransaction::transactionWithName("pairing");
  // The old vote is withdrawn before a new one is cast, so repeated requests do not pile up
  // pairing votes.
  if (_pairingStatusCodeVote) _pairingStatusCodeVote->invalidate();
  _pairingStatusCodeVote = nullptr;
  _pairingStatusCodeVote = _statusCodeElection->newStatusCodeVote(VKPairedDeviceRegistryStatusCodePairing);
  // With no paired device in the active slot there is nothing to put away, and the pairing starts
  // directly.
  if (!shouldSaveActiveSlot()) {
    startAdvertiseAndPair(client, advertisedName, mode, std::move(reply));
    return;
  }
  // The new pairing's machine and undo steps must not be the paired device's: its slot is
  // saved and left as any switch leaves it, and the pairing starts on an empty one. The
  // pairing vote, cast above, outranks the switch's, so settling stays out meanwhile.
  vk_daemon_log()->logDefault("advertise and pair: putting away the slot of paired device %{public}@",
                              _activeMachine->state()->deviceID()->string());
  std::weak_ptr<VKPairingDaemon> weak = weakSelf();
  // Switching to no device at all is what leaves the empty slot. The switch completes later, so
  // the request waits in the completion and hops back to the daemon queue.
  _switchActiveDeviceWithDeviceID_forceVKSwitch_switchType_completion(
      std::optional<platform::UUID>(), true, kSwitchTypeClient,
      [weak, client, advertisedName, mode, reply](const platform::ErrorRef& error) {
        daemonQueue()->dispatchAsync([weak, client, advertisedName, mode, reply, error] {
          auto self = weak.lock();
          if (!self) return;
          // The slot is looked at again even when the switch reports no error. If it still needs
          // saving, a new pairing would write over the paired device's machine and undo steps.
          if (error || self->shouldSaveActiveSlot()) {
            vk_daemon_log()->logError("advertise and pair: the paired device's slot could not be put away: %{public}@",
                                      vk_safeDescription(error));
            // The transaction was taken before the switch, so this way out has to give it up
            // again; otherwise the daemon would go on counting as pairing.
            self->clearPairingTransaction();
            self->refusePairingRequest(client, kErrorInternal, reply);
            return;
          }
          self->startAdvertiseAndPair(client, advertisedName, mode, reply);
        });
      });
}

void VKPairingDaemon::refusePairingRequest(const VKPairingProxyRef& client, int64_t code, ErrorReply reply) {
  // The answer waits for the counter's cleanup block, so the client has left the counter by the
  // time it hears of the refusal.
  _pairingClients->removeObject_withCleanupBlock(client, [reply, code](bool) {
    if (reply) reply(vkGetPairingError(code));
  });
}

// Either sign is enough. The transaction covers the stretch in which the old slot is being put
// away, when the coordinator does not yet report a pairing.
bool VKPairingDaemon::pairingUnderWay() const { return _pairingTransaction || coordinatorIsPairing(); }

void VKPairingDaemon::startAdvertiseAndPair(const VKPairingProxyRef& client, const std::string& advertisedName,
                                            int32_t mode, ErrorReply reply) {
  // Messages of an earlier attempt are dropped, so that a later erase names only what led to it in
  // this pairing.
  if (auto erase = obliterateStepOf(_activeRecoveryManager)) erase->obliterationMessageClear();
  auto state = _activeMachine ? _activeMachine->state() : nullptr;
  if (state) {
    // The name and start time go into the state before the coordinator is started, because its
    // events may need them as soon as advertising begins.
    state->qlnPairRequestAdvertisedName = advertisedName;
    state->setPairingStartTime(platform::Date::now());
  }
  // Remembered for the busy check in continueAdvertiseAndPair, where only this client may end the
  // pairing by asking again.
  _pairingRequestClient = client;
  // The client is answered when advertising has started, not when the pairing is complete. A null
  // error means that it began.
  _ep->advertiseAndPairWithAdvertisedName_andPairingMode_withGetStartedBlock(
      advertisedName, static_cast<VKPairingMode>(mode), [reply, mode] {
        vk_daemon_log()->logDefault("advertiseAndPair: pairing mode %d has begun", mode);
        if (reply) reply(nullptr);
      });
}

// ---------------------------------------------------------------------------------------
// Aborts

void VKPairingDaemon::qlnAbortPairingReason_withBlock(const std::string& reason, EmptyReply reply) {
  auto client = takeLastCaller();
  const bool userRequested = reason == VKPairedDeviceRegistryAbortPairingUserRequested;
  // The client's free text stays out of the log.
  vk_daemon_log()->logDefault("%{public}@ called abort pairing with reason %{public}@", appPathOf(client),
                              userRequested ? reason : std::string("(another reason)"));
  forceEndDiscovery();
  // The reason is cut and cleaned once, here. What is stored later uses this copy and not the
  // client's raw text.
  const std::string recorded = abortReasonForRecords(reason);
  std::weak_ptr<VKPairingDaemon> weak = weakSelf();
  // The accounts are signed out before anything is undone, and the abort goes on even if that
  // reports an error.
  VKAccountsManager::sharedInstance()->signOutAccountsWithKill_queue_completion(
      true, daemonQueue()->queue(), [weak, client, recorded, userRequested, reply](const platform::ErrorRef&) {
        auto self = weak.lock();
        // The client is answered here too, so it does not wait for a reply that would not come.
        if (!self || !self->_pairingClients) {
          if (reply) reply();
          return;
        }
        // An abort ends the pairing for all its clients, not just for the caller. If the counter
        // was already empty there is no pairing to abort, and the request is only answered.
        self->_pairingClients->removeAllObjectsWithCleanupBlock([weak, client, recorded, userRequested,
                                                                 reply](bool hadClients) {
          auto self = weak.lock();
          auto state = self && self->_activeMachine ? self->_activeMachine->state() : nullptr;
          auto manager = self ? self->_activeRecoveryManager : nullptr;
          if (!hadClients || !state) {
          } else if (state->isPaired() || state->isUnpaired()) {
            vk_daemon_log()->logDefault("qlnAbortPairingReason called: ignoring because already paired or unpaired");
          } else if (manager && manager->isRecoveryActive()) {
            vk_daemon_log()->logDefault("qlnAbortPairing called: ignoring because recovery is already in progress");
          } else {
            // The manager learns which device it is undoing before any step runs.
            if (manager) manager->setDeviceID(state->deviceID());
            vk_pairing_reporter_log()->logDefault("Attempting to set pairing abort reason");
            // The report's lines show its reason, so free text stays out of it.
            const std::string path = appPathOf(client);
            // The report accepts only reasons known for this app; others are filed as
            // "otherReason". The remote unpair step below still gets the cleaned text.
            state->setPairingReportErrorForPairingClient_reason(
                path, VKStateMachineState::isKnownPairingClientAbortReason(path, recorded) ? recorded
                                                                                          : kUnknownAbortReason);
            if (auto remote = remoteUnpairStepOf(manager)) remote->setAbortReason(recorded);
            // With undo steps listed, the abort is a recovery run. Without any, there is nothing
            // to undo and the state machine is told by an event instead.
            if (manager && manager->containsSteps()) {
              // An error set earlier is the real cause and is kept; the abort supplies one only if
              // there is none.
              if (!state->isPairingErrorSet())
                state->setPairingError(vkGetPairingError(userRequested ? kErrorUserRequested : kErrorPairingAborted));
              if (auto erase = obliterateStepOf(manager)) {
                // The token records who asked and why, for example "abortPairingAPI(timeout)" for
                // the reason "timeout".
                erase->obliterationMessageAdd(platform::format("abortPairingAPI(%@)", recorded));
                // An aborted pairing keeps the eSIM if it comes to an erase. It must be set before
                // recovery starts, like the token above.
                erase->setPreserveESimEnabled();
              }
              self->startRecovery();
            } else if (self->_activeMachine) {
              self->_activeMachine->processEvent("QLNAbortPairing");
            }
          }
          if (reply) reply();
        });
      });
}

void VKPairingDaemon::abortPairingUserRequested() {
  abortPairingWithError_token(kErrorUserRequested, "abortPairingUserRequestedCall", "abortPairingUserRequested");
}

void VKPairingDaemon::abortPairingDevicesNotCompatible() {
  abortPairingWithError_token(kErrorDevicesNotCompatible, "abortPairingDevicesNotCompatible",
                              "abortPairingDevicesNotCompatible");
}

// Common body of the daemon's own aborts. Unlike a client's abort it leaves the pairing counter
// alone and answers nobody. It acts only on an unfinished pairing whose recovery manager has
// steps.
void VKPairingDaemon::abortPairingWithError_token(int64_t code, const std::string& token, const char* operation) {
  vk_daemon_log()->logDefault("%s: called", operation);
  forceEndDiscovery();
  std::weak_ptr<VKPairingDaemon> weak = weakSelf();
  VKAccountsManager::sharedInstance()->signOutAccountsWithKill_queue_completion(
      true, daemonQueue()->queue(), [weak, code, token](const platform::ErrorRef&) {
        auto self = weak.lock();
        auto state = self && self->_activeMachine ? self->_activeMachine->state() : nullptr;
        // Covers both a daemon that is gone and one without an active machine, since either leaves
        // the state null.
        if (!state) return;
        if (state->isPaired() || state->isUnpaired()) {
          vk_daemon_log()->logDefault("called: ignoring because already paired or unpaired");
          return;
        }
        auto manager = self->_activeRecoveryManager;
        // Checked before the error is set, so a pairing with nothing to undo is left exactly as it
        // was.
        if (!manager || !manager->containsSteps()) return;
        if (!state->isPairingErrorSet()) state->setPairingError(vkGetPairingError(code));
        // The token and the error above must be in place before recovery starts, because the
        // recovery may already use them.
        if (auto erase = obliterateStepOf(manager)) erase->obliterationMessageAdd(token);
        self->startRecovery();
      });
}

// ---------------------------------------------------------------------------------------
// Steering a running pairing

void VKPairingDaemon::qlnNotifyActivationCompleted_withSuccess(const platform::UUID& pairingID, bool success) {
  // Recorded before the device is checked, so the trace also shows completions that are ignored
  // below.
  if (success) kernelTrace(kTraceActivationCompleted);
  vk_daemon_log()->logDefault("deviceID=%{public}@ withSuccess=%d", pairingID.string(), success ? 1 : 0);
  auto state = _activeMachine ? _activeMachine->state() : nullptr;
  // The state's device ID may be empty, and an empty one equals no pairing ID. A notice that comes
  // before a device is known is therefore ignored.
  if (!state || state->deviceID() != pairingID) {
    vk_daemon_log()->logError("notifyActivationCompleted with unknown device %{public}@ ignored", pairingID.string());
    return;
  }
  _activeMachine->processEvent(success ? "QLNActivationComplete" : "QLNActivationFailed");
}

void VKPairingDaemon::qlnNotifyPasscode_withDeviceID(int64_t passcode, const platform::UUID& pairingID) {
  // Taken before all checks, so that a refused passcode does not leave its caller to the next
  // request.
  auto client = takeLastCaller();
  vk_daemon_log()->logDefault("_notifyPasscode: deviceID=%{public}@ passcode present", pairingID.string());
  auto state = _activeMachine ? _activeMachine->state() : nullptr;
  // A passcode answers the running pairing: only its own client may give it, and only
  // for the device being paired.
  if (!counterContains(_pairingClients, client)) {
    vk_daemon_log()->logError("_notifyPasscode: %{public}@ does not run the pairing; passcode ignored",
                              client ? client->appPath() : std::string("a client without announcement"));
    return;
  }
  // A late answer for a device from an earlier attempt must not reach the pairing that runs now.
  if (!state || state->deviceID() != pairingID) {
    vk_daemon_log()->logError("_notifyPasscode: passcode for unknown device %{public}@ ignored", pairingID.string());
    return;
  }
  // The coordinator takes 32 unsigned bits. Without this check the cast below would quietly change
  // the value: 4294967296 would become 0, and -1 would become 4294967295.
  if (passcode < 0 || passcode > static_cast<int64_t>(UINT32_MAX)) {
    vk_daemon_log()->logError("_notifyPasscode: passcode out of range; ignored");
    return;
  }
  // Device and passcode are stored first, then the machine gets its event, and the coordinator is
  // answered last. The event carries no data, so its handlers find both only in the state.
  state->qlnPasscodeResponseDeviceID = pairingID;
  state->qlnPasscodeResponsePasscode = passcode;
  _activeMachine->processEvent("QLNPasscodeResponse");
  if (_ep) _ep->respondWithPasscode(static_cast<uint32_t>(passcode));
}

void VKPairingDaemon::qlnPairingShouldContinue() {
  kernelTrace(kTracePairingShouldContinue);
  // No device is named in this call, so it applies to whichever pairing is active.
  if (_activeMachine) _activeMachine->processEvent("QLNPairingShouldContinueResponse");
}

void VKPairingDaemon::qlnEnterCompatibilityState_withDeviceID(uint16_t compatibilityState,
                                                              const platform::UUID& pairingID) {
  vk_daemon_log()->logDefault("_enterCompatibilityState: deviceID=%{public}@ withCompatibilityState=%d",
                              pairingID.string(), static_cast<int>(compatibilityState));
  auto state = _activeMachine ? _activeMachine->state() : nullptr;
  if (!state || state->deviceID() != pairingID) {
    vk_daemon_log()->logError("_enterCompatibilityState with unknown device %{public}@ ignored", pairingID.string());
    return;
  }
  // Only 4 and 3 are requests a client may make here: 4 asks for normal mode and 3 for
  // configuring. Other values are logged and change nothing.
  if (compatibilityState == 4) {
    // Normal mode leaves the same trace as a completed activation, so both ways show up alike.
    kernelTrace(kTraceActivationCompleted);
    _activeMachine->processEvent("QLNPairingModeRequestNormal");
  } else if (compatibilityState == 3) {
    _activeMachine->processEvent("QLNPairingModeRequestConfigure");
  } else {
    vk_daemon_log()->logError("_enterCompatibilityState ignoring request for compatibility state %d",
                              static_cast<int>(compatibilityState));
  }
}

void VKPairingDaemon::qlnPairingClientDidEnterPhase_withBlock(const std::string& phase, EmptyReply reply) {
  vk_daemon_log()->logDefault("Setup entered %{public}@ phase", phase);
  // The phase name replaces the one before it in the state. Without an active machine it is
  // dropped, and the client is still answered.
  if (auto state = _activeMachine ? _activeMachine->state() : nullptr) state->setScreenName(phase);
  if (reply) reply();
}

void VKPairingDaemon::qlnTriggerVersion4Workaround() { pushVersion4CompatibilityMessageIfNeeded(); }

void VKPairingDaemon::setPairingClientCrashMonitoringDisabled(bool disabled, EmptyReply reply) {
  if (_activeMachine) {
    // The disconnect handler reads this flag when the last pairing client goes away.
    _activeMachine->state()->setIsPairingClientProcessMonitoringDisabled(disabled);
    // Written out at once, so the choice is not held in memory alone while the pairing goes on.
    VKDataFileHelpers::archiveStateMachine_withStateMachine(std::nullopt, _activeMachine);
  }
  if (reply) reply();
}

void VKPairingDaemon::qlnSuspendPairingClientCrashMonitoring(EmptyReply reply) {
  setPairingClientCrashMonitoringDisabled(true, std::move(reply));
}

void VKPairingDaemon::qlnResumePairingClientCrashMonitoring(EmptyReply reply) {
  setPairingClientCrashMonitoringDisabled(false, std::move(reply));
}

// ---------------------------------------------------------------------------------------
// Not on this side

void VKPairingDaemon::qlnCompanionOOBDiscoverAndPairWithName_withOutOfBandPairingKey_withOptions_operationHasBegun(
    const std::string&, const platform::Data&, const Options&, ErrorReply reply) {
  // Pairing from the companion's end is refused with an error, so that the caller is not left
  // waiting.
  if (reply) reply(vkGetPairingError(kErrorInternal));
}

void VKPairingDaemon::qlnCompanionPasscodePairWithDeviceID_withOptions_operationHasBegun(
    const platform::UUID& pairingID, const Options& options, ErrorReply reply) {
  vk_daemon_log()->logError("qlnCompanionPasscodePairWithDeviceID: deviceID=%{public}@ options=%{public}@",
                            pairingID.string(), Value(options).description());
  if (reply) reply(vkGetPairingError(kErrorInternal));
}

void VKPairingDaemon::qlnPairWithSimulator_withCompletion(const std::string&, ErrorReply reply) {
  if (reply) reply(vkGetPairingError(kErrorInternal));
}

void VKPairingDaemon::qlnUnpairWithSimulator_withCompletion(const std::string&, ErrorReply reply) {
  if (reply) reply(vkGetPairingError(kErrorInternal));
}

void VKPairingDaemon::qlnSwitchToSimulator_withCompletion(const std::string&, ErrorReply reply) {
  if (reply) reply(vkGetPairingError(kErrorInternal));
}

void VKPairingDaemon::qlnBeginMigrationWithDeviceID_completion(const platform::UUID&, ErrorReply reply) {
  if (reply) reply(platform::Error::withDescription(kDaemonErrorDomain, kNotImplementedOnWatchCode,
                                                    "Not implemented on watch"));
}

void VKPairingDaemon::qlnScanForMigratableWatchesWithBlock(EmptyReply reply) {
  if (reply) reply();
}

void VKPairingDaemon::qlnGetLastSwitchIndex(std::function<void(uint32_t, const platform::ErrorRef&)> reply) {
  // Zero without an error reads as "no switches" to the caller, not as a failure.
  if (reply) reply(0, nullptr);
}

void VKPairingDaemon::qlnGetMigrationCountForPairingID_completion(
    const platform::UUID&, std::function<void(uint32_t, const platform::ErrorRef&)> reply) {
  if (reply) reply(0, nullptr);
}

// ---------------------------------------------------------------------------------------
// Reports, the recovery flag, the fake sync completion

void VKPairingDaemon::qlnSubmitQuentaPairingReport(EmptyReply reply) {
  const auto activeID = collection()->activeDeviceID();
  if (activeID) {
    // Submitted for the active device only. The reply that follows confirms the request and says
    // nothing of the report's fate.
    VKQuentaPairingReporter::init(_facilities.core, _facilities.foundation)->submitPairingReportWithRegistry_deviceID(self(), activeID);
  } else {
    vk_daemon_log()->logDefault("qlnSubmitQuentaPairingReport: no active device present");
  }
  if (reply) reply();
}

void VKPairingDaemon::qlnSubmitServerRequestReportWithRequestType_duration_errorCode_block(
    const std::string& requestType, double duration, uint32_t errorCode, EmptyReply reply) {
  auto device = collection()->activeDevice();
  // The report describes a device, so without an active one it is logged and dropped. The client
  // gets the same reply in both cases.
  if (device) {
    vk_daemon_log()->logDefault("Submitting server request report requestType=%{public}@ duration=%1.3f errorCode=%d",
                                requestType, duration, static_cast<int>(errorCode));
    MTXMetricSubmission::submitRequestReportWithDevice_requestType_duration_andResponseCode(device, requestType,
                                                                                           duration, errorCode);
  } else {
    vk_daemon_log()->logError(
        "No active device, not submitting server request report requestType=%{public}@ duration=%1.3f errorCode=%d",
        requestType, duration, static_cast<int>(errorCode));
  }
  if (reply) reply();
}

void VKPairingDaemon::qlnCheckIfFlaggedForRecoveryWithCompletion(
    std::function<void(bool, const platform::ErrorRef&)> reply) {
  // Created on first use and kept, so the check and the clearing of the flag share one commander.
  if (!_rootCommander) _rootCommander = std::make_shared<VKRootCommander>();
  // The commander is given the reply and the daemon queue, and the answer comes from there, not
  // from this call.
  _rootCommander->checkIfFlaggedForRecoveryWithQueue_completion(daemonQueue()->queue(), std::move(reply));
}

void VKPairingDaemon::qlnClearRecoveryFlagWithCompletion(ErrorReply reply) {
  if (!_rootCommander) _rootCommander = std::make_shared<VKRootCommander>();
  _rootCommander->clearRecoveryFlagWithQueue_completion(daemonQueue()->queue(), std::move(reply));
}

void VKPairingDaemon::qlnFakeDuplexoIsCompleteWithCompletion(ErrorReply reply) {
  vk_daemon_log()->logDefault("%s: trace", "-[VKPairingDaemon qlnFakeDuplexoIsCompleteWithCompletion:]");
  // Writes the records a finished initial sync would leave behind, without any sync having run.
  // The order matters: values first, then the flush to storage, then the notifications.
  auto prefs = _facilities.core.preferences;
  const Value::Dictionary clientState{{Value("activeActivityLabels"), Value(Value::Array{})},
                                      {Value("completedActivityLabels"), Value(Value::Array{})},
                                      {Value("migrationSync"), Value(false)},
                                      {Value("syncProgressState"), Value(int64_t{3})},
                                      {Value("syncSessionType"), Value(int64_t{0})},
                                      {Value("version"), Value(int64_t{1})}};
  // The overall record says the same as the client record above: the same progress state, with the
  // global progress at 100.
  const Value::Dictionary syncState{{Value("globalProgress"), Value(int64_t{100})},
                                    {Value("syncProgressState"), Value(int64_t{3})},
                                    {Value("version"), Value(int64_t{1})}};
  prefs->setValue(kPairedSyncDomain, kClientSyncStateKey, Value(clientState));
  prefs->setValue(kPairedSyncDomain, kSyncStateKey, Value(syncState));
  prefs->setValue(kPreferenceSyncDomain, kPastInitialSyncKey, Value(int64_t{1}));
  // Both domains are flushed even if the first one fails, and the first error is the one reported.
  // If only the second fails, its error is returned.
  platform::ErrorRef error = prefs->synchronize(kPairedSyncDomain);
  if (auto second = prefs->synchronize(kPreferenceSyncDomain); !error) error = second;
  if (error) vk_daemon_log()->logError("qlnFakeDuplexoIsComplete: %{public}@", vk_safeDescription(error));
  // Posted after the flush, so that a listener who reads the preferences on the notice finds the
  // new values. A failed flush does not hold the notices back.
  platform::notify::post(kInitialSyncCompleteNotification);
  platform::notify::post(kSyncStateChangedNotification);
  if (reply) reply(error);
}

// ---------------------------------------------------------------------------------------
// Registry readers

void VKPairingDaemon::qlnDeviceIDAtSwitchIndex_withBlock(
    uint32_t switchIndex,
    std::function<void(const std::optional<platform::UUID>&, const std::optional<platform::Date>&)> reply) {
  // Without a reply the history would be read for nothing.
  if (!reply) return;
  // The history block runs later, on the registry's queue.
  grabHistoryWithReadBlock([switchIndex, reply](const History& history) {
    // A missing history and an index it does not hold look the same to the client: both values
    // come back empty.
    const auto found = history ? history->switchAtIndex(switchIndex) : std::nullopt;
    if (found) {
      reply(found->pairingID, found->date);
    } else {
      reply(std::nullopt, std::nullopt);
    }
  });
}

// ---------------------------------------------------------------------------------------
// Requests whose work is not part of this daemon yet

void VKPairingDaemon::qlnUnpairWithDeviceID_withOptions_operationHasBegun(
    const std::optional<platform::UUID>& pairingID, const Options& options, ErrorReply reply) {
  // The caller is taken here because the client's entitlements and app path decide what the
  // request may do.
  unpairForClient(takeLastCaller(), pairingID, options, std::move(reply));
}

void VKPairingDaemon::qlnRetriggerUnpairInfoDialogWithBlock(EmptyReply reply) {
  retriggerUnpairInfoDialog(std::move(reply));
}

void VKPairingDaemon::qlnBeginMigrationWithCompletion(ErrorReply reply) { migrationBegin(std::move(reply)); }

void VKPairingDaemon::qlnGetMigrationPairingCharacteristicReadDataWithCompletion(
    std::function<void(const std::optional<platform::Data>&)> reply) {
  migrationCharacteristicRead(std::move(reply));
}

void VKPairingDaemon::qlnPutMigrationChallengeCharacteristicWriteData_completion(const platform::Data& data,
                                                                                 std::function<void(bool)> reply) {
  migrationChallengeWrite(data, std::move(reply));
}

void VKPairingDaemon::qlnPingActiveWobbetWithPriority_withMessageSize_withBlock(
    int64_t priority, int64_t size, std::function<void(bool, double, double)> reply) {
  // Values the messaging service cannot carry are refused as a size over its limit is.
  if (priority < INT32_MIN || priority > INT32_MAX || size < 0 || size > UINT32_MAX) {
    // Refused before the narrowing casts below. A size of 4294967296, for example, would otherwise
    // be sent as 0.
    vk_daemon_log()->logError("Ping with priority %lld and size %lld refused", static_cast<long long>(priority),
                              static_cast<long long>(size));
    // False with two zeros is the whole answer; there is no separate error to pass on.
    if (reply) reply(false, 0, 0);
    return;
  }
  // The casts also choose the overload with 32-bit arguments. With the 64-bit values this method
  // would call itself without end.
  qlnPingActiveWobbetWithPriority_withMessageSize_withBlock(static_cast<int32_t>(priority),
                                                            static_cast<uint32_t>(size), std::move(reply));
}

// Start and stop share one method and differ only in the flag.
void VKPairingDaemon::qlnStartWatchSetupPushWithBlock(EmptyReply reply) { watchSetupPush(true, std::move(reply)); }

void VKPairingDaemon::qlnStopWatchSetupPushWithBlock(EmptyReply reply) { watchSetupPush(false, std::move(reply)); }

void VKPairingDaemon::qlnSetMigrationConsented_forDeviceID_withBlock(bool consented, const platform::UUID& pairingID,
                                                                     EmptyReply reply) {
  migrationSetConsented(consented, pairingID, std::move(reply));
}

void VKPairingDaemon::qlnBeginMigrationWithDeviceID_passcode_withBlock(const platform::UUID& pairingID,
                                                                       const std::string& passcode, EmptyReply reply) {
  migrationBeginWithPasscode(pairingID, passcode, std::move(reply));
}

void VKPairingDaemon::qlnGetLastMigrationRequestPhoneNameWithCompletion(
    std::function<void(const std::optional<std::string>&)> reply) {
  migrationLastPhoneName(std::move(reply));
}

// Not supported on this side; answered at once so the client does not wait.
void VKPairingDaemon::qlnKeepPhoneUnlockedInternalTestSPI(EmptyReply reply) {
  if (reply) reply();
}
