/*
 * Turns a pairing client's named requests into calls on the pairing delegate. A request passes
 * through the access row and the route for its name, then body decoding, then the access check,
 * and only then is it queued. On the pairing queue one block makes the route's announcements to
 * the services delegate and calls the target with the decoded arguments and the reply. The proxy
 * holds both delegates weakly and locks them again when the block runs, since either may be gone
 * by then. Notices travel the other way, from the proxy to its client.
 */
#include "framework/veskregistry/VKPairingProxy.h"

#include <map>
#include <string_view>
#include <vector>

#include "framework/veskregistry/VKClientAccess.h"
#include "framework/veskregistry/VKClientWire.h"
#include "framework/veskregistry/VKLogging.h"
#include "framework/veskregistry/VKRegistryFunctions.h"

namespace w = VKClientWire;
using platform::Value;

namespace {

using Delegate = VKQLNPairingDelegate;
using Services = VKPairingServicesDelegate;
using Announcement = void (Services::*)(const VKPairingProxyRef&);
using Reply = VKQLNProxy::Reply;

// What one operation needs: the services methods to call first, in list order, and a decoder that
// binds the body's arguments to the target call. The decoder gives nullopt for a body it cannot
// read, and handleRequest then returns false before anything is queued.
struct Route {
  std::vector<Announcement> announcements;
  std::function<std::optional<w::Invocation<Delegate>>(const Value& body)> decode;
};

// A request without a reply of its own calls `r()` after the target: the empty reply.
template <const auto& Op, typename Method>
Route route(std::vector<Announcement> announcements, Method method) {
  // Op fixes the argument types at compile time, and the method receives the delegate, the reply
  // and then the decoded arguments in the order of the wire body. The lambdas in the table reorder
  // them where the delegate expects the reply last.
  return Route{std::move(announcements), w::decoderFor<Op, Delegate>(std::move(method))};
}

// Maps operation names to routes. The table is built on first use and is constant afterwards, so
// later lookups need no lock. It holds no access conditions: a new operation needs an entry here
// and a row in the client access table, because handleRequest turns away a name that lacks either.
const std::map<std::string_view, Route>& routes() {
  using D = Delegate;
  using S = Services;
  static const std::map<std::string_view, Route> table = [] {
    std::map<std::string_view, Route> t;
    // The keys are string views that copy nothing, so each name must outlive the table. emplace
    // keeps the first entry for a name, so adding the same name again would have no effect.
    auto add = [&t](const char* name, Route r) { t.emplace(name, std::move(r)); };
    add(w::kBeginDiscovery.name, route<w::kBeginDiscovery>({&S::proxyWillBeginDiscovering},
                                                           [](D& d, auto r) { d.qlnBeginDiscoveryWithBlock(r); }));
    add(w::kEndDiscovery.name, route<w::kEndDiscovery>({&S::proxyWillEndDiscovering},
                                                       [](D& d, auto r) { d.qlnEndDiscoveryWithBlock(r); }));
    // An empty announcement list means the services delegate is told nothing and the block goes
    // straight to the target.
    add(w::kCompanionOOBDiscoverAndPair.name,
        route<w::kCompanionOOBDiscoverAndPair>({}, [](D& d, auto r, const auto& name, const auto& key, const auto& o) {
          d.qlnCompanionOOBDiscoverAndPairWithName_withOutOfBandPairingKey_withOptions_operationHasBegun(name, key, o, r);
        }));
    add(w::kCompanionPasscodePair.name,
        route<w::kCompanionPasscodePair>({}, [](D& d, auto r, const auto& id, const auto& o) {
          d.qlnCompanionPasscodePairWithDeviceID_withOptions_operationHasBegun(id, o, r);
        }));
    // Two announcements run in the order listed: for this operation proxyWillBeginAdvertising,
    // then proxyWillBeginPairing, then the target's advertise-and-pair method.
    add(w::kOOBAdvertiseAndPair.name,
        route<w::kOOBAdvertiseAndPair>({&S::proxyWillBeginAdvertising, &S::proxyWillBeginPairing},
                                       [](D& d, auto r, const auto& name) {
                                         d.qlnWobbetOOBAdvertiseAndPairWithName_operationHasBegun(name, r);
                                       }));
    add(w::kPasscodeAdvertiseAndPair.name,
        route<w::kPasscodeAdvertiseAndPair>({&S::proxyWillBeginAdvertising, &S::proxyWillBeginPairing},
                                            [](D& d, auto r, const auto& name) {
                                              d.qlnWobbetPasscodeAdvertiseAndPairWithName_operationHasBegun(name, r);
                                            }));
    // The end of advertising is announced before the abort, and both come before the target
    // receives the reason.
    add(w::kAbortPairing.name,
        route<w::kAbortPairing>({&S::proxyWillEndAdvertising, &S::proxyWillAbortPairing},
                                [](D& d, auto r, const auto& reason) { d.qlnAbortPairingReason_withBlock(reason, r); }));
    // The delegate method takes no reply block, so the route answers as soon as it returns. The
    // client learns that the call was made, not how it turned out; the same holds for the other
    // routes that call r() themselves.
    add(w::kEnterCompatibilityState.name,
        route<w::kEnterCompatibilityState>({}, [](D& d, auto r, uint16_t state, const auto& id) {
          d.qlnEnterCompatibilityState_withDeviceID(state, id);
          r();
        }));
    add(w::kNotifyActivationCompleted.name,
        route<w::kNotifyActivationCompleted>({}, [](D& d, auto r, const auto& id, bool success) {
          d.qlnNotifyActivationCompleted_withSuccess(id, success);
          r();
        }));
    add(w::kNotifyPasscode.name,
        route<w::kNotifyPasscode>({&S::proxyWillNotifyPasscode}, [](D& d, auto r, int64_t passcode, const auto& id) {
          d.qlnNotifyPasscode_withDeviceID(passcode, id);
          r();
        }));
    // The reply goes to the target as its operationHasBegun block, so the target decides when the
    // client is answered, and the answer marks the start of the unpairing rather than its end.
    add(w::kUnpair.name, route<w::kUnpair>({&S::proxyWillBeginUnpairing}, [](D& d, auto r, const auto& id, const auto& o) {
          d.qlnUnpairWithDeviceID_withOptions_operationHasBegun(id, o, r);
        }));
    add(w::kPairingShouldContinue.name, route<w::kPairingShouldContinue>({}, [](D& d, auto r) {
          d.qlnPairingShouldContinue();
          r();
        }));
    add(w::kSuspendCrashMonitoring.name,
        route<w::kSuspendCrashMonitoring>({&S::proxyRequestsSuspensionOfCrashMonitoring},
                                          [](D& d, auto r) { d.qlnSuspendPairingClientCrashMonitoring(r); }));
    add(w::kResumeCrashMonitoring.name,
        route<w::kResumeCrashMonitoring>({&S::proxyRequestsResumptionOfCrashMonitoring},
                                         [](D& d, auto r) { d.qlnResumePairingClientCrashMonitoring(r); }));
    add(w::kRetriggerUnpairInfoDialog.name, route<w::kRetriggerUnpairInfoDialog>(
                                                {}, [](D& d, auto r) { d.qlnRetriggerUnpairInfoDialogWithBlock(r); }));
    add(w::kTriggerVersion4Workaround.name, route<w::kTriggerVersion4Workaround>({}, [](D& d, auto r) {
          d.qlnTriggerVersion4Workaround();
          r();
        }));
    add(w::kSubmitQuentaPairingReport.name,
        route<w::kSubmitQuentaPairingReport>({}, [](D& d, auto r) { d.qlnSubmitQuentaPairingReport(r); }));
    add(w::kPairingClientDidEnterPhase.name,
        route<w::kPairingClientDidEnterPhase>(
            {}, [](D& d, auto r, const auto& phase) { d.qlnPairingClientDidEnterPhase_withBlock(phase, r); }));
    add(w::kSwitchActiveDevice.name, route<w::kSwitchActiveDevice>({}, [](D& d, auto r, const auto& id, bool magic) {
          d.qlnSwitchActiveDeviceWithDeviceID_isMagicSwitch_operationHasCompleted(id, magic, r);
        }));
    // Unlike the plain switch above, this one announces the caller first and hands the reply over
    // as the assertion handler, so the target answers through it.
    add(w::kSwitchActiveDeviceWithAssertion.name,
        route<w::kSwitchActiveDeviceWithAssertion>({&S::proxyWillTakeSwitchAssertion}, [](D& d, auto r, const auto& id) {
          d.qlnSwitchActiveDeviceWithDeviceID_withAssertionHandler(id, r);
        }));
    add(w::kInvalidateSwitchAssertion.name,
        // The announcement names the caller: a client releases and lists only its own assertions.
        route<w::kInvalidateSwitchAssertion>({&S::proxyWillTakeSwitchAssertion}, [](D& d, auto r, const auto& assertionID) {
          d.qlnInvalidateSwitchAssertionWithIdentifier_block(assertionID, r);
        }));
    add(w::kActiveDeviceAssertions.name,
        route<w::kActiveDeviceAssertions>({&S::proxyWillTakeSwitchAssertion},
                                          [](D& d, auto r) { d.qlnActiveDeviceAssertions(r); }));
    add(w::kBeginMigrationWithDeviceID.name,
        route<w::kBeginMigrationWithDeviceID>(
            {}, [](D& d, auto r, const auto& id) { d.qlnBeginMigrationWithDeviceID_completion(id, r); }));
    add(w::kBeginMigration.name, route<w::kBeginMigration>({}, [](D& d, auto r) { d.qlnBeginMigrationWithCompletion(r); }));
    add(w::kPairWithSimulator.name,
        route<w::kPairWithSimulator>({}, [](D& d, auto r, const auto& id) { d.qlnPairWithSimulator_withCompletion(id, r); }));
    add(w::kUnpairWithSimulator.name, route<w::kUnpairWithSimulator>({}, [](D& d, auto r, const auto& id) {
          d.qlnUnpairWithSimulator_withCompletion(id, r);
        }));
    add(w::kSwitchToSimulator.name,
        route<w::kSwitchToSimulator>({}, [](D& d, auto r, const auto& id) { d.qlnSwitchToSimulator_withCompletion(id, r); }));
    add(w::kGetMigrationPairingCharacteristicReadData.name,
        route<w::kGetMigrationPairingCharacteristicReadData>(
            {}, [](D& d, auto r) { d.qlnGetMigrationPairingCharacteristicReadDataWithCompletion(r); }));
    add(w::kPutMigrationChallengeCharacteristicWriteData.name,
        route<w::kPutMigrationChallengeCharacteristicWriteData>({}, [](D& d, auto r, const auto& data) {
          d.qlnPutMigrationChallengeCharacteristicWriteData_completion(data, r);
        }));
    add(w::kSubmitServerRequestReport.name,
        route<w::kSubmitServerRequestReport>({}, [](D& d, auto r, const auto& type, double duration, uint32_t code) {
          d.qlnSubmitServerRequestReportWithRequestType_duration_errorCode_block(type, duration, code, r);
        }));
    add(w::kPingActiveWobbet.name,
        route<w::kPingActiveWobbet>({}, [](D& d, auto r, int64_t priority, int64_t size) {
          d.qlnPingActiveWobbetWithPriority_withMessageSize_withBlock(priority, size, r);
        }));
    add(w::kStartWatchSetupPush.name, route<w::kStartWatchSetupPush>(
                                          {&S::proxyWillBeginPushing}, [](D& d, auto r) { d.qlnStartWatchSetupPushWithBlock(r); }));
    add(w::kStopWatchSetupPush.name, route<w::kStopWatchSetupPush>(
                                         {&S::proxyWillEndPushing}, [](D& d, auto r) { d.qlnStopWatchSetupPushWithBlock(r); }));
    add(w::kScanForMigratableWatches.name,
        route<w::kScanForMigratableWatches>({}, [](D& d, auto r) { d.qlnScanForMigratableWatchesWithBlock(r); }));
    // The flag precedes the device ID in the body, and the lambda's parameters must keep that
    // order: the decoded arguments are matched by position, not by name.
    add(w::kSetMigrationConsented.name,
        route<w::kSetMigrationConsented>({}, [](D& d, auto r, bool consented, const auto& id) {
          d.qlnSetMigrationConsented_forDeviceID_withBlock(consented, id, r);
        }));
    add(w::kBeginMigrationWithPasscode.name,
        route<w::kBeginMigrationWithPasscode>({}, [](D& d, auto r, const auto& id, const auto& passcode) {
          d.qlnBeginMigrationWithDeviceID_passcode_withBlock(id, passcode, r);
        }));
    add(w::kGetLastMigrationRequestPhoneName.name,
        route<w::kGetLastMigrationRequestPhoneName>(
            {}, [](D& d, auto r) { d.qlnGetLastMigrationRequestPhoneNameWithCompletion(r); }));
    add(w::kKeepPhoneUnlockedInternalTest.name,
        route<w::kKeepPhoneUnlockedInternalTest>({}, [](D& d, auto r) { d.qlnKeepPhoneUnlockedInternalTestSPI(r); }));
    add(w::kWaitForWatchPairingExtendedMetadata.name,
        route<w::kWaitForWatchPairingExtendedMetadata>({}, [](D& d, auto r, const auto& name) {
          d.qlnWaitForWatchPairingExtendedMetadataForAdvertisedName_completion(name, r);
        }));
    add(w::kCheckIfFlaggedForRecovery.name, route<w::kCheckIfFlaggedForRecovery>(
                                                {}, [](D& d, auto r) { d.qlnCheckIfFlaggedForRecoveryWithCompletion(r); }));
    add(w::kClearRecoveryFlag.name,
        route<w::kClearRecoveryFlag>({}, [](D& d, auto r) { d.qlnClearRecoveryFlagWithCompletion(r); }));
    add(w::kFakeDuplexoIsComplete.name,
        route<w::kFakeDuplexoIsComplete>({}, [](D& d, auto r) { d.qlnFakeDuplexoIsCompleteWithCompletion(r); }));
    add(w::kGetLastSwitchIndex.name, route<w::kGetLastSwitchIndex>({}, [](D& d, auto r) { d.qlnGetLastSwitchIndex(r); }));
    add(w::kGetMigrationCount.name, route<w::kGetMigrationCount>({}, [](D& d, auto r, const auto& id) {
          d.qlnGetMigrationCountForPairingID_completion(id, r);
        }));
    return t;
  }();
  return table;
}

}  // namespace

// Connecting takes no entitlement of its own; access is decided for each operation in
// handleRequest, so clients with different rights can share this one service.
VKQLNServer::Service VKPairingProxy::service() {
  VKQLNServer::Service service;
  service.machServiceName = kVKPairingServiceName;
  service.requireAnEntitlement = false;
  return service;
}

// Only weak references are kept, so a connected client does not prolong the life of either
// delegate. A null delegate is accepted and behaves like one that has already been destroyed.
VKPairingProxy::VKPairingProxy(const std::shared_ptr<VKQLNPairingDelegate>& target,
                               const std::shared_ptr<VKPairingServicesDelegate>& services)
    : target_(target), services_(services) {}

VKPairingProxy::VKPairingProxy(const std::shared_ptr<VKQLNPairingDelegate>& target,
                               const std::shared_ptr<VKPairingServicesDelegate>& services,
                               platform::ipc::PeerCredentials peer, std::string appPath,
                               std::shared_ptr<platform::entitlements::EntitlementService> entitlementService)
    : target_(target), services_(services) {
  // The identity must be in place before the first request, since handleRequest uses it for the
  // entitlement questions and for the executable path in its log lines.
  setIdentity(peer, std::move(appPath), std::move(entitlementService));
}

// Returns false to have the connection closed, and true when the request was queued, answered with
// a refusal or dropped because no pairing queue exists. True therefore does not mean that the
// target has run or will run.
bool VKPairingProxy::handleRequest(const std::string& operation, const Value& body, Reply reply) {
  const VKClientAccessRow* row = VKClientAccessRowFor(VKClientService::Pairing, operation);
  const auto& table = routes();
  auto found = table.find(operation);
  if (!row || found == table.end()) {
    if (row) {
      vk_daemon_log()->logError("client %{public}@ may not ask for %{public}@", appPath(), operation);
    }
    return false;
  }
  // Decoding comes before the access check, so an unreadable body ends in false whatever the
  // client's rights are and whatever refusal the row names.
  auto invocation = found->second.decode(body);
  if (!invocation) {
    vk_daemon_log()->logError("client %{public}@ sent an unreadable body for %{public}@", appPath(), operation);
    return false;
  }
  // Wrapped before the paths split, so the refusal, the queued call and the early return without a
  // queue all use or drop the same wrapped reply.
  reply = VKClientWire::replyOnce(std::move(reply));
  VKClientAccessQuestions questions{[this](const std::string& e) { return hasEntitlement(e); }, _VKIsInternalInstall};
  auto services = services_.lock();
  // Null when the services delegate is gone; the refusal and the allowed path below each handle
  // that case.
  auto queue = services ? services->pairingQueue() : nullptr;
  // Decided on arrival, before anything is queued, so a refused request causes no announcement and
  // never reaches the target.
  if (!VKClientAccessAllows(row, questions)) {
    vk_daemon_log()->logError("client %{public}@ may not ask for %{public}@", appPath(), operation);
    if (row->refusal == VKClientAccessRefusal::CloseConnection) return false;
    // Through the pairing queue, so the client's answers keep the order of its requests.
    const bool withError = row->refusal == VKClientAccessRefusal::ReplyProxyError;
    // The block copies the reply and the flag, so it can run after this call has returned. A row
    // with ReplyProxyError gives an error with code 0 in the registry's domain; the remaining
    // refusals give an empty dictionary, which carries no error.
    auto refuse = [reply, withError] {
      reply(withError ? w::kErrorReply.encode(platform::Error::withDescription(w::kVKRegistryErrorDomain, 0,
                                                                              "entitlement required"))
                      : Value(Value::Dictionary{}));
    };
    // Without a queue there is no order left to keep, so the refusal is sent at once on the
    // current thread.
    if (queue) queue->async(refuse);
    else refuse();
    return true;
  }
  if (!queue) return true;  // the daemon is gone: the dropped reply answers the client
  // The block holds a strong reference, so the proxy passed to the announcements stays alive even
  // if the connection ends while the request waits. This requires the proxy to be owned by a
  // shared_ptr, as VKPairingProxyMakeServer arranges.
  auto self = std::static_pointer_cast<VKPairingProxy>(shared_from_this());
  const std::vector<Announcement>& announcements = found->second.announcements;
  // Everything the block needs is copied or moved into it, the announcement list included, because
  // it may wait long after this call returns, for example while the queue is still suspended.
  queue->async([self, announcements, call = std::move(*invocation), reply = std::move(reply)] {
    auto services = self->services_.lock();
    auto target = self->target_.lock();
    // Checked before the announcements, so the services delegate is never told of an operation
    // that has no target to carry it out.
    if (!target) return;
    if (services) {
      // Announcing in the same block as the call puts the services delegate's preparation directly
      // before the operation it belongs to. A missing services delegate skips this step but not
      // the call.
      for (Announcement announce : announcements) ((*services).*announce)(self);
    }
    call(*target, reply);
  });
  return true;
}

bool VKPairingProxy::sendOOBKeyChanged(const std::optional<platform::Data>& key) const {
  // An absent key is sent too, encoded as such, so the client receives a notice in either case.
  return sendMessage(VKClientWire::kOOBKeyChangedNotice.name, VKClientWire::kOOBKeyChangedNotice.body.encode(key));
}

bool VKPairingProxy::sendDeviceNeedsPasscode(const platform::UUID& pairingID, uint32_t passcode) const {
  return sendMessage(VKClientWire::kDeviceNeedsPasscodeNotice.name,
                     VKClientWire::kDeviceNeedsPasscodeNotice.body.encode(pairingID, passcode));
}

std::shared_ptr<VKQLNServer> VKPairingProxyMakeServer(const std::shared_ptr<VKQLNPairingDelegate>& target,
                                                      const std::shared_ptr<VKPairingServicesDelegate>& services,
                                                      platform::DispatchQueueRef queue,
                                                      std::shared_ptr<platform::entitlements::EntitlementService> entitlementService) {
  // The server keeps the factory below, so capturing strong pointers there would keep both
  // delegates alive as long as the server.
  std::weak_ptr<VKQLNPairingDelegate> weakTarget = target;
  std::weak_ptr<VKPairingServicesDelegate> weakServices = services;
  return VKQLNServer::create(
      VKPairingProxy::service(),
      [weakTarget, weakServices]() -> VKQLNProxyRef {
        // If a delegate is gone by now, lock() gives null and the proxy is still created; with no
        // services delegate, its allowed requests end at the missing queue.
        return std::make_shared<VKPairingProxy>(weakTarget.lock(), weakServices.lock());
      },
      std::move(queue), std::move(entitlementService));
}
