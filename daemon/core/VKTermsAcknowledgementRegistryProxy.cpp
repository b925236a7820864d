/*
 * Takes terms requests off the wire, runs them on the service's queue and turns the results into
 * reply dictionaries. A body is first decoded into an event and an optional device ID, then given
 * to the add or the check method. Each of these opens a transaction, marks the event as the
 * client's and queues the work with a callback that logs, replies and lets the transaction go. The
 * proxies and the listener hold the service weakly, so each step that needs it must cope with its
 * absence.
 */
#include "daemon/core/VKTermsAcknowledgementRegistryProxy.h"

#include "daemon/core/VKTermsAcknowledgementRegistryService.h"
#include "daemon/foundation/VKOSTransaction.h"
#include "framework/veskregistry/VKLogging.h"
#include "platform/runtime/archive.h"

namespace {

using platform::ErrorRef;
using platform::UUID;
using platform::Value;
namespace wire = VKTermsAcknowledgementRegistryWire;

ErrorRef requestError(const std::string& why) {
  return platform::Error::withDescription(platform::ipc::kErrorDomain, platform::ipc::kErrorBadReply, why);
}

// Accepts null because the add and check methods log the event before they test it.
std::string describe(const std::shared_ptr<VKTermsEvent>& event) {
  return event ? event->description() : std::string("(null)");
}
std::string describe(const std::optional<UUID>& id) { return id ? id->string() : std::string("(null)"); }

// "/usr/bin/tool" gives "tool", and a path without a slash comes back whole. A path that ends in a
// slash gives an empty name.
std::string lastPathComponent(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The event, as this client's, handed to the service's queue: `work` runs there with the
// service, or with none once it has gone.
void onServiceQueue(const std::shared_ptr<VKTermsAcknowledgementRegistryService>& target,
                    const std::shared_ptr<VKTermsEvent>& event, const std::string& appPath,
                    std::function<void(const std::shared_ptr<VKTermsAcknowledgementRegistryService>&)> work) {
  // Both pointers must be set, which the two callers check first. The event is changed here,
  // before the work is queued, so the service already finds it marked with the client's process
  // name. It has to stay changeable, since a successful check sets a new type on this same object.
  event->setWritable(true);
  event->_setLoggingProcessName(lastPathComponent(appPath));
  // Queued work holds the service weakly, so a backlog does not keep it alive. The work must
  // therefore accept a null service.
  std::weak_ptr<VKTermsAcknowledgementRegistryService> weakTarget = target;
  target->queue()->async([weakTarget, work = std::move(work)] { work(weakTarget.lock()); });
}

}  // namespace

// The tests run from cheap to costly: the dictionary, the event's data, the device ID, and only
// then the unarchiving. The first failure decides the error, and a caller that does not want it
// may pass null.
std::optional<wire::Request> wire::decodeRequest(const Value& body, ErrorRef* error) {
  const Value::Dictionary* dictionary = body.asDictionary();
  if (!dictionary) {
    if (error) *error = requestError("request is not a dictionary");
    return std::nullopt;
  }
  auto eventEntry = dictionary->find(Value(kEventKey));
  if (eventEntry == dictionary->end() || !eventEntry->second.asData()) {
    if (error) *error = requestError("request has no terms event");
    return std::nullopt;
  }
  Request request;
  auto idEntry = dictionary->find(Value(kDeviceIDKey));
  // A missing ID and a null one mean the same, no device ID. A value of another type is refused,
  // because dropping it would turn a request about a paired device into one about this watch.
  if (idEntry != dictionary->end() && !idEntry->second.isNull()) {
    auto id = idEntry->second.asUUID();
    if (!id) {
      if (error) *error = requestError("device ID is not a UUID");
      return std::nullopt;
    }
    request.deviceID = *id;
  }
  // Must come before the unarchiving, which asks for the class by its registered name.
  VKTermsEvent::registerArchiveClass();
  ErrorRef decodeError;
  request.event =
      platform::KeyedUnarchiver::unarchivedObjectOfClass<VKTermsEvent>("VKTermsEvent", *eventEntry->second.asData(),
                                                                      &decodeError);
  // The unarchiver's own error is preferred. The fallback makes sure that a failed decode leaves
  // an error behind even when the unarchiver gave none, as handleRequest puts that error in its
  // answer.
  if (!request.event) {
    if (error) *error = decodeError ? decodeError : requestError("terms event unreadable");
    return std::nullopt;
  }
  return request;
}

// The archiver takes a shared object, so the event is copied first and the caller's stays as it
// was. If archiving fails, the body goes out without an event entry, and decodeRequest then
// rejects it with "request has no terms event".
Value wire::encodeRequest(const VKTermsEvent& event, const std::optional<UUID>& deviceID) {
  auto copy = std::make_shared<VKTermsEvent>(event);
  Value::Dictionary body;
  if (auto data = platform::KeyedArchiver::archivedDataWithRootObject(copy)) body[Value(kEventKey)] = Value(*data);
  if (deviceID) body[Value(kDeviceIDKey)] = Value(*deviceID);
  return Value(body);
}

const std::set<std::string>& VKTermsAcknowledgementRegistryProxy::entitlements() {
  static const std::set<std::string> set{"com.orvix.veskregistry.termsacknowledgementregistry"};
  return set;
}

VKQLNServer::Service VKTermsAcknowledgementRegistryProxy::service() {
  VKQLNServer::Service service;
  service.machServiceName = machServiceName();
  service.entitlements = entitlements();
  service.requireAnEntitlement = requireAnEntitlement();
  return service;
}

VKTermsAcknowledgementRegistryProxy::VKTermsAcknowledgementRegistryProxy(
    const std::shared_ptr<VKTermsAcknowledgementRegistryService>& target)
    : target_(target) {}

VKTermsAcknowledgementRegistryProxy::VKTermsAcknowledgementRegistryProxy(
    const std::shared_ptr<VKTermsAcknowledgementRegistryService>& target, platform::ipc::PeerCredentials peer,
    std::string appPath, std::shared_ptr<platform::entitlements::EntitlementService> entitlementService)
    : target_(target) {
  setIdentity(std::move(peer), std::move(appPath), std::move(entitlementService));
}

void VKTermsAcknowledgementRegistryProxy::logCaller_args(const std::string& operation, const std::string& args) const {
  vk_daemon_log()->logDefault("%{public}@ called %{public}@ %{public}@", appPath(), operation, args);
}

// Problems found before the work is queued are answered at once, on the calling thread; all other
// answers come from the service's callback. An empty pairing ID is passed on as it is and stands
// for this watch.
void VKTermsAcknowledgementRegistryProxy::add_forDeviceID_withCompletion(const std::shared_ptr<VKTermsEvent>& event,
                                                                         const std::optional<UUID>& pairingID,
                                                                         AddReply reply) {
  logCaller_args("add:forDeviceID:withCompletion:",
                 platform::format("VKTermsAcknowlegementRegistryProxy: add:(%@) forDeviceID:(%@)", describe(event),
                                  describe(pairingID)));
  // Opened before the first test and captured by the queued work and its callback, so it spans the
  // wait for the queue and the service's own asynchronous steps. On an early return it ends with
  // the scope.
  auto transaction = VKOSTransaction::transactionWithName("addTerms");
  auto target = target_.lock();
  if (!event || !target) {
    // A missing event is the client's mistake and gets the bad-request error, even if the service
    // is gone too. With an event but no service the answer is code 4.
    ErrorRef error = event ? VKTermsAcknowledgementRegistry::errorWithEnum(4) : requestError("no terms event");
    vk_daemon_log()->logError("VKTermsAcknowlegementRegistryProxy: add:(%@) forDeviceID:(%@) exception=%@",
                              describe(event), describe(pairingID), vk_safeDescription(error));
    if (reply) reply(error);
    return;
  }
  onServiceQueue(target, event, appPath(), [event, pairingID, reply, transaction](const auto& service) {
    auto done = [event, pairingID, reply, transaction](const ErrorRef& error) mutable {
      vk_daemon_log()->logDefault("VKTermsAcknowlegementRegistryProxy: add:(%@) forDeviceID:(%@) completed with error %@",
                                  describe(event), describe(pairingID), vk_safeDescription(error));
      if (reply) reply(error);
      // Let go only after the reply, so that the process is still held while the answer goes out.
      // The lambda is mutable because this changes its captured copy.
      transaction.reset();
    };
    // The service can go away between queueing and running. Going through done still answers the
    // client, writes the log line and drops the transaction.
    if (!service) {
      done(VKTermsAcknowledgementRegistry::errorWithEnum(4));
      return;
    }
    service->add_forDeviceID_withCompletion(event, pairingID, std::move(done));
  });
}

// Follows the same path as add, with a two-part answer: each failure raised here pairs its error
// with acknowledged set to false.
void VKTermsAcknowledgementRegistryProxy::checkForAcknowledgement_forDeviceID_withCompletion(
    const std::shared_ptr<VKTermsEvent>& event, const std::optional<UUID>& pairingID, CheckReply reply) {
  logCaller_args("checkForAcknowledgement:forDeviceID:withCompletion:",
                 platform::format("VKTermsAcknowlegementRegistryProxy: checkForAcknowledgement:(%@) forDeviceID:(%@)",
                                  describe(event), describe(pairingID)));
  auto transaction = VKOSTransaction::transactionWithName("checkTerms");
  auto target = target_.lock();
  if (!event || !target) {
    ErrorRef error = event ? VKTermsAcknowledgementRegistry::errorWithEnum(4) : requestError("no terms event");
    vk_daemon_log()->logError(
        "VKTermsAcknowlegementRegistryProxy: checkForAcknowledgement:(%@) forDeviceID:(%@) accepted=NO exception=%@",
        describe(event), describe(pairingID), vk_safeDescription(error));
    if (reply) reply(false, error);
    return;
  }
  onServiceQueue(target, event, appPath(), [event, pairingID, reply, transaction](const auto& service) {
    auto done = [event, pairingID, reply, transaction](bool acknowledged, const ErrorRef& error) mutable {
      vk_daemon_log()->logDefault(
          "VKTermsAcknowlegementRegistryProxy: checkForAcknowledgement:(%@) forDeviceID:(%@) accepted=%@ error=%@",
          describe(event), describe(pairingID), std::string(acknowledged ? "YES" : "NO"), vk_safeDescription(error));
      if (reply) reply(acknowledged, error);
      transaction.reset();
    };
    if (!service) {
      done(false, VKTermsAcknowledgementRegistry::errorWithEnum(4));
      return;
    }
    service->checkForAcknowledgement_forDeviceID_withCompletion(event, pairingID, std::move(done));
  });
}

// False means the operation is not one of the two, and the reply has not been used. An unreadable
// body still returns true, because it has been answered with an error.
bool VKTermsAcknowledgementRegistryProxy::handleRequest(const std::string& operation, const Value& body, Reply reply) {
  const bool isAdd = operation == wire::kAddOperation;
  const bool isCheck = operation == wire::kCheckOperation;
  if (!isAdd && !isCheck) return false;
  ErrorRef decodeError;
  auto request = wire::decodeRequest(body, &decodeError);
  if (!request) {
    vk_daemon_log()->logError("VKTermsAcknowlegementRegistryProxy: %{public}@ sent an unreadable request: %{public}@",
                              appPath(), vk_safeDescription(decodeError));
    Value::Dictionary answer{{Value(wire::kErrorKey), Value(decodeError)}};
    // Check answers carry the acknowledged entry on failure too, so a client can read it without
    // first looking for an error.
    if (isCheck) answer[Value(wire::kAcknowledgedKey)] = Value(false);
    reply(Value(answer));
    return true;
  }
  if (isAdd) {
    // Success is an empty dictionary: the error entry is added only when there is an error. The
    // check answer below treats its error the same way.
    add_forDeviceID_withCompletion(request->event, request->deviceID, [reply](const ErrorRef& error) {
      Value::Dictionary answer;
      if (error) answer[Value(wire::kErrorKey)] = Value(error);
      reply(Value(answer));
    });
  } else {
    checkForAcknowledgement_forDeviceID_withCompletion(
        request->event, request->deviceID, [reply](bool acknowledged, const ErrorRef& error) {
          Value::Dictionary answer{{Value(wire::kAcknowledgedKey), Value(acknowledged)}};
          if (error) answer[Value(wire::kErrorKey)] = Value(error);
          reply(Value(answer));
        });
  }
  return true;
}

std::shared_ptr<VKTermsAcknowledgementRegistryServer> VKTermsAcknowledgementRegistryServer::create(
    const std::shared_ptr<VKTermsAcknowledgementRegistryService>& target,
    std::shared_ptr<platform::entitlements::EntitlementService> entitlementService) {
  // The constructor is private, so make_shared cannot be used here.
  std::shared_ptr<VKTermsAcknowledgementRegistryServer> server(new VKTermsAcknowledgementRegistryServer());
  // The service owns this server, so a strong reference held by the proxy factory would form a
  // cycle and neither would be freed.
  std::weak_ptr<VKTermsAcknowledgementRegistryService> weakTarget = target;
  // The listener gets a queue of its own, apart from the service's. That is why the request
  // methods hand their work over instead of calling the service directly.
  server->server_ = VKQLNServer::create(
      VKTermsAcknowledgementRegistryProxy::service(),
      [weakTarget] { return std::make_shared<VKTermsAcknowledgementRegistryProxy>(weakTarget.lock()); },
      platform::DispatchQueue::create("com.orvix.veskregistry.termsacknowledgementregistry.listener"),
      std::move(entitlementService));
  return server;
}

// Cancelling twice can happen, since an owner may call cancel() before dropping the server.
// server_ is filled in by create before the object is handed out, so the methods here use it
// without a test.
VKTermsAcknowledgementRegistryServer::~VKTermsAcknowledgementRegistryServer() { server_->cancel(); }

bool VKTermsAcknowledgementRegistryServer::resume(ErrorRef* error) { return server_->resume(error); }

void VKTermsAcknowledgementRegistryServer::cancel() { server_->cancel(); }

void VKTermsAcknowledgementRegistryServer::handleNewConnection(const platform::ipc::ServerConnectionRef& connection) {
  server_->handleNewConnection(connection);
}
