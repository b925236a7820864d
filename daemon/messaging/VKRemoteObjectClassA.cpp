/*
 * Receives the migration key pushed over the class-A service and carries the delegate's verdict
 * back as an error code. Registration ties message type 0 to the handler, which drops a message
 * from an unknown sender and then posts the key, its revision and the sender to the delegate on
 * the client queue. The delegate answers through a reply block, which sends a response of the same
 * type bound to the original message.
 */
#include "daemon/messaging/VKRemoteObjectClassA.h"

#include "daemon/records/VKPBMigrationSetKeyRequest.h"
#include "daemon/records/VKPBMigrationSetKeyResponse.h"
#include "framework/veskregistry/VKLogging.h"

namespace {

constexpr uint16_t kMigrationSetKeyType = 0;

}  // namespace

VKRemoteObjectClassARef VKRemoteObjectClassA::initWithDelegate_andQueue(
    const std::shared_ptr<VKRemoteObjectClassADelegate>& delegate, platform::DispatchQueueRef queue) {
  return VKRemoteObject::create<VKRemoteObjectClassA>(delegate, std::move(queue));
}

VKRemoteObjectClassA::VKRemoteObjectClassA(const std::shared_ptr<VKRemoteObjectClassADelegate>& delegate,
                                           platform::DispatchQueueRef queue)
    : VKRemoteObject(kVKRemoteObjectClassAServiceName, true, std::move(queue), delegate) {}

void VKRemoteObjectClassA::registerProtobufHandlers() {
  setConnectedProtobufAction_forIncomingRequestsOfType(
      VKSelector::of(&VKRemoteObjectClassA::mxrHandleMigrationSetKeyRequest, "mxrHandleMigrationSetKeyRequest:"),
      kMigrationSetKeyType);
}

void VKRemoteObjectClassA::mxrHandleMigrationSetKeyRequest(const VKRemoteObjectMessageRef& message) {
  if (!VKMessageHasKnownSender(message, "mxrHandleMigrationSetKeyRequest")) return;
  auto request = VKMessageRecordOrEmpty<VKPBMigrationSetKeyRequest>(message);
  auto delegate = std::dynamic_pointer_cast<VKRemoteObjectClassADelegate>(this->delegate());
  if (!delegate) return;

  // The queued call holds the endpoint strongly, so it outlives the hop to the client queue. The
  // reply block holds it weakly, so a delegate that keeps the block does not keep the endpoint
  // alive; a reply made after the endpoint is gone sends nothing.
  auto endpoint = std::static_pointer_cast<VKRemoteObjectClassA>(shared_from_this());
  std::weak_ptr<VKRemoteObjectClassA> weak = endpoint;
  auto reply = [weak, message](int32_t errorCode) {
    auto self = weak.lock();
    if (!self) return;
    VKPBMigrationSetKeyResponse response;
    response.setErrorCode(errorCode);
    self->sendResponse_type_withRequest_withTimeout_withDescription_onlyOneFor_priority_didSend(
        response, kMigrationSetKeyType, message, 10.0, std::string("migration set key response"),
        std::string("migrationSetKeyResponse"), kVKRemoteObjectDefaultPriority, nullptr);
  };
  const platform::UUID sender = *message->mxrBTUUID();
  clientQueue()->async([delegate, endpoint, request, sender, reply] {
    delegate->remoteObject_receivedMigrationSetKeyRequest_withRevision_fromMXRBTUUID_withResponseBlock(
        endpoint, request->key(), request->revision(), sender, reply);
  });
}
