/*
 * Receives migration requests over the cloud service and returns the delegate's error code to the
 * requester, and sends a moved-away notice to a given destination. A request passes the sender
 * check, then reaches the delegate on the client queue together with a reply block. That block
 * holds the original message, so the delegate can answer long after the handler has returned.
 */
#include "daemon/messaging/VKRemoteObjectCloud.h"

#include "daemon/records/VKPBMigratedAwayRequest.h"
#include "daemon/records/VKPBMigrationRequest.h"
#include "daemon/records/VKPBMigrationResponse.h"
#include "framework/veskregistry/VKLogging.h"
#include "platform/mxr/mxr.h"

namespace {

// Numbered separately from the other service's types, so equal values there do not clash. The
// response reuses the request's number.
constexpr uint16_t kMigrationType = 0;
constexpr uint16_t kMigratedAwayType = 1;

}  // namespace

VKRemoteObjectCloudRef VKRemoteObjectCloud::initWithDelegate_andQueue(
    const std::shared_ptr<VKRemoteObjectCloudDelegate>& delegate, platform::DispatchQueueRef queue) {
  return VKRemoteObject::create<VKRemoteObjectCloud>(delegate, std::move(queue));
}

VKRemoteObjectCloud::VKRemoteObjectCloud(const std::shared_ptr<VKRemoteObjectCloudDelegate>& delegate,
                                         platform::DispatchQueueRef queue)
    : VKRemoteObject(kVKRemoteObjectCloudServiceName, true, std::move(queue), delegate) {}

void VKRemoteObjectCloud::registerProtobufHandlers() {
  // Only migration requests get a handler; the moved-away type is used for sending alone.
  setConnectedProtobufAction_forIncomingRequestsOfType(
      VKSelector::of(&VKRemoteObjectCloud::mxrHandleMigrationRequest, "mxrHandleMigrationRequest:"), kMigrationType);
}

void VKRemoteObjectCloud::mxrHandleMigrationRequest(const VKRemoteObjectMessageRef& message) {
  if (!VKMessageHasKnownSender(message, "mxrHandleMigrationRequest")) return;
  auto request = VKMessageRecord<VKPBMigrationRequest>(message);
  // A missing record, or one without the flag, counts as a request to start, not to cancel.
  const bool shouldCancel = request && request->hasShouldCancel() && request->shouldCancel();
  auto delegate = std::dynamic_pointer_cast<VKRemoteObjectCloudDelegate>(this->delegate());
  if (!delegate) return;

  auto endpoint = std::static_pointer_cast<VKRemoteObjectCloud>(shared_from_this());
  // The delegate may keep the reply block for long, so it holds the endpoint weakly. Once the
  // endpoint is gone, a reply does nothing.
  std::weak_ptr<VKRemoteObjectCloud> weak = endpoint;
  auto reply = [weak, message](int32_t errorCode) {
    auto self = weak.lock();
    if (!self) return;
    VKPBMigrationResponse response;
    response.setErrorCode(errorCode);
    // All migration replies share one onlyOneFor key, whichever request they answer.
    self->sendCloudResponse_type_withRequest_withTimeout_withDescription_onlyOneFor_priority_didSend(
        response, kMigrationType, message, 3600.0, std::string("migration response"),
        std::string("migrationResponse"), kVKRemoteObjectDefaultPriority, nullptr);
  };
  clientQueue()->async([delegate, endpoint, shouldCancel, reply] {
    delegate->remoteObject_receivedMigrationRequestWithShouldCancel_responseBlock(endpoint, shouldCancel, reply);
  });
}

void VKRemoteObjectCloud::sendMigratedAwayToDestination_advertisedName_withSentBlock(const std::string& destination,
                                                                                     const std::string& advertisedName,
                                                                                     SentBlock sentBlock) {
  VKPBMigratedAwayRequest request;
  request.setAdvertisedName(advertisedName);
  // Runs on success too, with a null error, and passes the error on directly without moving to the
  // client queue.
  auto didSend = [sentBlock](const platform::ErrorRef& error) {
    vk_daemon_log()->logDefault("Cloud migrated away notification sent with error %@", vk_safeDescription(error));
    if (sentBlock) sentBlock(error);
  };
  // The key includes the advertised name, so notices for different names do not replace each
  // other.
  sendCloudRequest_type_withTimeout_withResponseTimeout_withDescription_onlyOneFor_priority_toDestinations_didSend_andResponse(
      request, kMigratedAwayType, 60.0, platform::mxr::kMaximumMessageTimeout,
      std::string("Cloud migrated away notification"), "migratedAway." + advertisedName,
      kVKRemoteObjectDefaultPriority, std::set<std::string>{destination}, std::move(didSend), nullptr);
}

void VKRemoteObjectCloud::sendMigrationRequestToDestinations_shouldCancel_withSentBlock_withResponseBlock(
    const std::set<std::string>&, bool, SentBlock, MigrationResponseBlock) {}
