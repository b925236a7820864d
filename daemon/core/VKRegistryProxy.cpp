/*
 * Decides for each registry request whether the client may make it, then forwards it to the
 * registry delegate. The operation name is looked up in two places, the access rows for its rule
 * and the local route table for its decoder, and both must know it. Decoding turns the body into
 * an invocation, which runs only once the rule is met and the weakly held delegate is still there.
 * One flag, worked out on arrival, goes with the invocation and limits what the collection and
 * diff routes give out. The server made at the end builds its proxies around that same weak
 * reference.
 */
#include "daemon/core/VKRegistryProxy.h"

#include <map>
#include <string_view>

#include "framework/veskregistry/VKClientAccess.h"
#include "framework/veskregistry/VKLogging.h"
#include "framework/veskregistry/VKRegistryFunctions.h"

namespace w = VKClientWire;
using platform::ErrorRef;
using platform::Value;

namespace {

using Target = VKQLNRegistryDelegate;
// The context of a forwarded request: whether the client sees secure values.
using Decoder = std::function<std::optional<w::Invocation<Target, bool>>(const Value& body)>;

// Built on the first call and shared by later ones. The keys are views of the wire constants'
// names, so the lookup compares text without copying it.
const std::map<std::string_view, Decoder>& routes() {
  using T = Target;
  static const std::map<std::string_view, Decoder> table{
      {w::kGetDeviceCollection.name, w::decoderFor<w::kGetDeviceCollection, T, bool>([](T& t, auto r, bool secure) {
         // The delegate call takes no secure flag, so the filter sits in its answer: a client
         // without secure access gets the same collection and token, but an empty store.
         t.qlnGetDeviceCollectionWithBlock(
             [r, secure](const T::Collection& collection, const T::Store& store, uint64_t token) {
               r(collection, secure ? store : T::Store(), token);
             });
       })},
      {w::kGetDiffSinceToken.name,
       w::decoderFor<w::kGetDiffSinceToken, T, bool>([](T& t, auto r, bool secure, uint64_t token, bool getSecure) {
         // Here the filter goes into the request instead. A client that asks with getSecure true
         // but has no secure access is served as if it had asked with false; one that has access
         // but asks with false gets none either.
         t.qlnGetDiffSinceTokenValue_getSecureProperties_withBlock(token, getSecure && secure, r);
       })},
      {w::kRetrieveSecureProperties.name,
       w::decoderFor<w::kRetrieveSecureProperties, T, bool>(
           [](T& t, auto r, bool, const auto& identifiers) { t.qlnRetrieveSecureProperties_block(identifiers, r); })},
      {w::kGetChangeHistory.name,
       w::decoderFor<w::kGetChangeHistory, T, bool>([](T& t, auto r, bool) { t.qlnGetChangeHistoryWithBlock(r); })},
      {w::kSwitchIndex.name, w::decoderFor<w::kSwitchIndex, T, bool>([](T& t, auto r, bool) { t.qlnSwitchIndex(r); })},
      {w::kDeviceIDAtSwitchIndex.name,
       w::decoderFor<w::kDeviceIDAtSwitchIndex, T, bool>(
           [](T& t, auto r, bool, uint32_t index) { t.qlnDeviceIDAtSwitchIndex_withBlock(index, r); })},
      {w::kClientInfo.name, w::decoderFor<w::kClientInfo, T, bool>([](T& t, auto r, bool) { t.qlnClientInfo(r); })},
      {w::kApplyDiff.name, w::decoderFor<w::kApplyDiff, T, bool>([](T& t, auto r, bool, const auto& diff, const auto& values) {
         t.qlnApplyDiff_withSecureProperties_block(diff, values, r);
       })},
      {w::kRegistrySetMigrationConsented.name,
       w::decoderFor<w::kRegistrySetMigrationConsented, T, bool>([](T& t, auto r, bool, bool consented, const auto& id) {
         // The delegate's block carries no result, so its being called at all is reported as
         // success, with a null error.
         t.qlnSetMigrationConsented_forDeviceID_withBlock(consented, id, [r] { r(ErrorRef()); });
       })},
  };
  return table;
}

}  // namespace

const std::set<std::string>& VKRegistryProxy::entitlements() {
  static const std::set<std::string> set{
      "com.orvix.bluetoothregistry",
      "com.orvix.vesk.veskregistry",
      "com.orvix.vesk.veskregistry.pairunpairobliterate",
      "com.orvix.vesk.veskregistry.mxr.plugin",
      "com.orvix.vesk.veskregistry.applydiff",
      "com.orvix.vesk.veskregistry.internal",
      "com.orvix.vesk.veskregistry.unpairwithbrick",
      "com.orvix.veskregistry.BDE85C67-0FDD-4A95-A9B9-3CB5DD0C06A2",
  };
  return set;
}

VKQLNServer::Service VKRegistryProxy::service() {
  VKQLNServer::Service service;
  service.machServiceName = machServiceName();
  service.entitlements = entitlements();
  service.requireAnEntitlement = requireAnEntitlement();
  return service;
}

ErrorRef VKRegistryProxy::entitlementRequiredError() {
  return platform::Error::withDescription(w::kVKRegistryErrorDomain, 0, "entitlement required");
}

VKRegistryProxy::VKRegistryProxy(const std::shared_ptr<VKQLNRegistryDelegate>& target) : target_(target) {}

VKRegistryProxy::VKRegistryProxy(const std::shared_ptr<VKQLNRegistryDelegate>& target,
                                 platform::ipc::PeerCredentials peer, std::string appPath,
                                 std::shared_ptr<platform::entitlements::EntitlementService> entitlementService)
    : target_(target) {
  setIdentity(std::move(peer), std::move(appPath), std::move(entitlementService));
}

bool VKRegistryProxy::loudHasEntitlement(const std::string& entitlement) const {
  if (hasEntitlement(entitlement)) return true;
  vk_daemon_log()->logError("client %{public}@ is missing the %@ entitlement", appPath(), entitlement);
  return false;
}

// The install is tested first, so on a customer build the entitlement is not looked up and the log
// gives the build as the reason.
bool VKRegistryProxy::_hasInternalEntitlement() const {
  if (!_VKIsInternalInstall()) {
    vk_daemon_log()->logError("Internal functionality not available in customer builds");
    return false;
  }
  return loudHasEntitlement(kVKEntitlementInternal);
}

bool VKRegistryProxy::handleRequest(const std::string& operation, const Value& body, Reply reply) {
  const VKClientAccessRow* row = VKClientAccessRowFor(VKClientService::Registry, operation);
  const auto& table = routes();
  auto found = table.find(operation);
  // A name found in only one of the two tables counts as unknown, so a new operation needs both an
  // access row and a route. False leaves the reply uncalled.
  if (!row || found == table.end()) return false;
  auto invocation = found->second(body);
  if (!invocation) {
    vk_daemon_log()->logError("client %{public}@ sent an unreadable body for %{public}@", appPath(), operation);
    return false;
  }
  // Wrapped before any path below can answer, so a refusal and the delegate's answer go out
  // through the same wrapper.
  reply = w::replyOnce(std::move(reply));
  const VKClientAccessQuestions quiet{[this](const std::string& e) { return hasEntitlement(e); }, _VKIsInternalInstall};
  bool allowed;
  // Internal rows need the install test as well as the entitlement. Rows refused with the proxy
  // error name the missing entitlement in the log. The rest are tested quietly.
  if (row->gate == VKClientAccessGate::Internal) {
    allowed = _hasInternalEntitlement();
  } else if (row->refusal == VKClientAccessRefusal::ReplyProxyError) {
    allowed = VKClientAccessAllows(row, {[this](const std::string& e) { return loudHasEntitlement(e); }, nullptr});
  } else {
    allowed = VKClientAccessAllows(row, quiet);
  }
  if (!allowed) {
    // A refusal is still a handled request. Depending on the row, the client gets the encoded
    // error or just an empty dictionary, which carries no reason.
    reply(row->refusal == VKClientAccessRefusal::ReplyProxyError ? w::kErrorReply.encode(entitlementRequiredError())
                                                                  : Value(Value::Dictionary{}));
    return true;
  }
  auto target = target_.lock();
  if (!target) return true;  // the daemon is gone: the dropped reply answers the client
  // Only the collection and diff requests filter by it: the others spare the lookup.
  const bool filtered = operation == w::kGetDeviceCollection.name || operation == w::kGetDiffSinceToken.name;
  (*invocation)(*target, reply, filtered && VKClientMaySeeSecureValues(quiet));
  return true;
}

std::shared_ptr<VKQLNServer> VKRegistryProxyMakeServer(const std::shared_ptr<VKQLNRegistryDelegate>& target,
                                                       platform::DispatchQueueRef queue,
                                                       std::shared_ptr<platform::entitlements::EntitlementService> entitlementService) {
  // The server must not keep the delegate alive. A proxy built after the delegate has gone holds
  // an empty target, and its permitted requests stop at the target check in handleRequest.
  std::weak_ptr<VKQLNRegistryDelegate> weak = target;
  return VKQLNServer::create(
      VKRegistryProxy::service(), [weak]() -> VKQLNProxyRef { return std::make_shared<VKRegistryProxy>(weak.lock()); },
      std::move(queue), std::move(entitlementService));
}
