/*
 * Exchanges device properties and terms events with another device over the class-C service.
 * Incoming requests pass a sender check and go to the delegate on the client queue; terms requests
 * come with a reply block, while a property request is answered later by a separate send. Outgoing
 * calls build a record and give the base class a callback for the send and, where an answer is
 * expected, one for the response, both wrapping the same run-once block. The codec converts
 * property values, and its nesting bound is checked here before received ones are unpacked.
 */
#include "daemon/messaging/VKRemoteObjectClassC.h"

#include <atomic>

#include "daemon/records/VKPBAddTermsEventRequest.h"
#include "daemon/records/VKPBAddTermsEventResponse.h"
#include "daemon/records/VKPBCheckTermsEventRequest.h"
#include "daemon/records/VKPBCheckTermsEventResponse.h"
#include "daemon/records/VKPBNSError.h"
#include "daemon/records/VKPBPropertyRequest.h"
#include "daemon/records/VKPBPropertyResponse.h"
#include "framework/veskregistry/VKLogging.h"
#include "platform/runtime/format.h"

namespace {

using platform::Error;
using platform::ErrorRef;
using platform::Value;
using Properties = std::vector<std::shared_ptr<VKPBProperty>>;

// A request and its response carry the same type number and are told apart by being registered and
// sent as one or the other. Both ends must agree on these numbers.
constexpr uint16_t kPropertiesChangedType = 2;
constexpr uint16_t kPropertyRequestType = 4;
constexpr uint16_t kAddTermsEventType = 7;
constexpr uint16_t kCheckTermsEventType = 8;
constexpr double kTermsRequestTimeout = 10.0;
constexpr double kTermsResponseTimeout = 30.0;
// In seconds. Sending an answer may take 20 s, which stays below the 30 s that the asking side
// waits for it.
constexpr double kTermsAnswerTimeout = 20.0;

ErrorRef noResponseError() { return Error::make(kVKRemoteObjectClassCNoResponseErrorDomain, 0); }

// A failed send reaches a caller through the sent block and again through the response
// path; the caller hears it once.
template <typename... Args>
std::function<void(Args...)> once(std::function<void(Args...)> block) {
  // An empty block stays empty, so users of the result can still test it with `if (block)`.
  if (!block) return nullptr;
  // The flag is shared by all copies of the returned function, so the copies held by the sent and
  // response callbacks count as one. The atomic exchange lets just the first call through, even
  // when the two run on different threads.
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [block = std::move(block), done](Args... args) {
    if (!done->exchange(true)) block(args...);
  };
}

// Tells whether some part of `value` sits at level `bound` or deeper, with `value` itself at level
// `depth`. Levels are counted as the codec counts them when unpacking: elements and their
// dictionary keys are one below their container. With a bound of 2, a number in an array passes
// (levels 0 and 1), but a number in an array in an array is at level 2 and gives true. The descent
// stops at the bound, so the recursion does not go past it either.
bool deeperThan(const VKPBPropertyValue* value, int depth, int bound) {
  if (!value) return false;
  if (depth >= bound) return true;
  for (const auto& element : value->arrayValues()) {
    if (deeperThan(element.get(), depth + 1, bound)) return true;
    if (element && deeperThan(element->dictionaryKey().get(), depth + 1, bound)) return true;
  }
  return false;
}

// The codec would silently leave out the deepest parts of such a value, and a property
// stored half is worse than one not stored: the whole record is refused instead.
bool nestedBeyondCodecBound(const Properties& properties) {
  for (const auto& property : properties) {
    if (property && deeperThan(property->value().get(), 0, VKRemoteObjectClassCPropertyCodec::kMaxValueDepth)) {
      return true;
    }
  }
  return false;
}

// The terms event a request carries; nullptr, with the request ignored in the log under
// `handler`'s name, when it carries none.
template <typename Request>
std::shared_ptr<VKPBTermsEvent> termsEventOf(const VKRemoteObjectMessageRef& message, const char* handler) {
  auto request = VKMessageRecord<Request>(message);
  if (request && request->hasEvent()) return request->event();
  // Nothing is sent back in this case, so the asking side ends with its own no-response error.
  vk_daemon_log()->logError("%s: no terms event in the request, ignored", handler);
  return nullptr;
}

// No error gives no record, and the asking side takes a response without one as success. Just the
// domain and the code are sent; errorFromRecord rebuilds the error from these two.
std::shared_ptr<VKPBNSError> errorRecord(const ErrorRef& error) {
  if (!error) return nullptr;
  auto record = std::make_shared<VKPBNSError>();
  record->setDomain(error->domain());
  record->setCode(error->code());
  return record;
}

ErrorRef errorFromRecord(const VKPBNSError& record) { return Error::make(record.domain(), record.code()); }

}  // namespace

// The constructor is protected, so outside code makes instances through here. The shared ownership
// matters: self() calls shared_from_this, which needs an owning shared_ptr.
VKRemoteObjectClassCRef VKRemoteObjectClassC::initWithDelegate_andQueue(
    const std::shared_ptr<VKRemoteObjectClassCDelegate>& delegate, platform::DispatchQueueRef queue) {
  return VKRemoteObject::create<VKRemoteObjectClassC>(delegate, std::move(queue));
}

VKRemoteObjectClassC::VKRemoteObjectClassC(const std::shared_ptr<VKRemoteObjectClassCDelegate>& delegate,
                                           platform::DispatchQueueRef queue)
    : VKRemoteObject(kVKRemoteObjectClassCServiceName, false, std::move(queue), delegate) {}

void VKRemoteObjectClassC::registerProtobufHandlers() {
  setConnectedProtobufAction_forIncomingRequestsOfType(
      VKSelector::of(&VKRemoteObjectClassC::mxrHandlePropertiesChanged, "mxrHandlePropertiesChanged:"),
      kPropertiesChangedType);
  setConnectedProtobufAction_forIncomingRequestsOfType(
      VKSelector::of(&VKRemoteObjectClassC::mxrHandlePropertyRequest, "mxrHandlePropertyRequest:"),
      kPropertyRequestType);
  // Answers reach the response block passed along with the send, so the response registrations for
  // types 4, 7 and 8 name no method. A property change, type 2, expects no answer and has no such
  // registration.
  setConnectedProtobufAction_forIncomingResponsesOfType(VKSelector{}, kPropertyRequestType);
  setConnectedProtobufAction_forIncomingRequestsOfType(
      VKSelector::of(&VKRemoteObjectClassC::mxrHandleAddTermsEvent, "mxrHandleAddTermsEvent:"), kAddTermsEventType);
  setConnectedProtobufAction_forIncomingResponsesOfType(VKSelector{}, kAddTermsEventType);
  setConnectedProtobufAction_forIncomingRequestsOfType(
      VKSelector::of(&VKRemoteObjectClassC::mxrHandleCheckTermsEvent, "mxrHandleCheckTermsEvent:"),
      kCheckTermsEventType);
  setConnectedProtobufAction_forIncomingResponsesOfType(VKSelector{}, kCheckTermsEventType);
}

// The delegate interface inherits its base virtually, and a static cast cannot go down from a
// virtual base, so this has to be a dynamic cast. When the result is null, the handlers drop the
// message.
std::shared_ptr<VKRemoteObjectClassCDelegate> VKRemoteObjectClassC::classCDelegate() const {
  return std::dynamic_pointer_cast<VKRemoteObjectClassCDelegate>(delegate());
}

VKRemoteObjectClassCRef VKRemoteObjectClassC::self() {
  return std::static_pointer_cast<VKRemoteObjectClassC>(shared_from_this());
}

// --- incoming ---

void VKRemoteObjectClassC::mxrHandlePropertiesChanged(const VKRemoteObjectMessageRef& message) {
  if (!VKMessageHasKnownSender(message, "mxrHandlePropertiesChanged")) return;
  Value::Dictionary properties;
  // These defaults are also what the delegate gets when the record is missing or refused: an empty
  // set that is not complete. With isAll true, an empty set would instead say that the sender has
  // no properties at all.
  bool isAll = false;
  if (auto record = VKMessageRecord<VKPBPropertiesChanged>(message)) {
    // The whole list is checked before unpacking, so one value nested too deep refuses all
    // properties of the message.
    if (nestedBeyondCodecBound(record->properties())) {
      vk_daemon_log()->logError("mxrHandlePropertiesChanged: property values nested deeper than %d, refused",
                                VKRemoteObjectClassCPropertyCodec::kMaxValueDepth);
    } else {
      properties = _unpackProperties(record->properties());
      isAll = record->thisIsAllOfThem();
    }
  }
  auto delegate = classCDelegate();
  if (!delegate) return;
  auto endpoint = self();
  // Dereferenced without a test, so the sender check at the top has to come first. The other
  // handlers rely on the same order.
  const platform::UUID sender = *message->mxrBTUUID();
  // The closure owns what it uses: the delegate and the endpoint stay alive until the call has
  // run.
  clientQueue()->async([delegate, endpoint, properties = std::move(properties), isAll, sender] {
    delegate->remoteObject_receivedPropertyChanges_isAllProperties_fromMXRBTUUID(endpoint, properties, isAll, sender);
  });
}

void VKRemoteObjectClassC::mxrHandlePropertyRequest(const VKRemoteObjectMessageRef& message) {
  if (!VKMessageHasKnownSender(message, "mxrHandlePropertyRequest")) return;
  auto delegate = classCDelegate();
  if (!delegate) return;
  auto endpoint = self();
  const platform::UUID sender = *message->mxrBTUUID();
  clientQueue()->async([delegate, endpoint, message, sender] {
    delegate->remoteObject_receivedPropertyRequestWithRequestIdentifier_fromMXRBTUUID(endpoint, message, sender);
  });
}

void VKRemoteObjectClassC::mxrHandleAddTermsEvent(const VKRemoteObjectMessageRef& message) {
  if (!VKMessageHasKnownSender(message, "mxrHandleAddTermsEvent")) return;
  // Decoded before the delegate is tested, so a request without an event is logged even when there
  // is no delegate.
  auto record = termsEventOf<VKPBAddTermsEventRequest>(message, "mxrHandleAddTermsEvent");
  auto delegate = classCDelegate();
  if (!record || !delegate) return;
  auto endpoint = self();
  // Weak, because the delegate may hold the reply block for long; once the endpoint is gone, a
  // late reply sends nothing. The message is held strongly, since the response is tied to it.
  std::weak_ptr<VKRemoteObjectClassC> weak = endpoint;
  auto reply = [weak, message](const ErrorRef& error) {
    auto self = weak.lock();
    if (!self) return;
    VKPBAddTermsEventResponse response;
    response.setError(errorRecord(error));
    self->sendResponse_type_withRequest_withTimeout_withDescription_onlyOneFor_priority_didSend(
        response, kAddTermsEventType, message, kTermsAnswerTimeout,
        platform::format("addTermsEvent response: (%@)", response.description()), std::nullopt,
        kVKRemoteObjectDefaultPriority, nullptr);
  };
  const platform::UUID sender = *message->mxrBTUUID();
  clientQueue()->async([delegate, endpoint, record, sender, reply] {
    delegate->remoteObject_receivedAddTermsEvent_fromMXRBTUUID_responseBlock(
        endpoint, VKTermsEvent::eventWithProtobuf(*record), sender, reply);
  });
}

void VKRemoteObjectClassC::mxrHandleCheckTermsEvent(const VKRemoteObjectMessageRef& message) {
  if (!VKMessageHasKnownSender(message, "mxrHandleCheckTermsEvent")) return;
  auto record = termsEventOf<VKPBCheckTermsEventRequest>(message, "mxrHandleCheckTermsEvent");
  auto delegate = classCDelegate();
  if (!record || !delegate) return;
  auto endpoint = self();
  std::weak_ptr<VKRemoteObjectClassC> weak = endpoint;
  // The flag and the error are both written as given. The asking side looks at the error first and
  // reports false beside it, so true together with an error arrives as false.
  auto reply = [weak, message](bool acknowledged, const ErrorRef& error) {
    auto self = weak.lock();
    if (!self) return;
    VKPBCheckTermsEventResponse response;
    response.setAcknowledged(acknowledged);
    response.setError(errorRecord(error));
    self->sendResponse_type_withRequest_withTimeout_withDescription_onlyOneFor_priority_didSend(
        response, kCheckTermsEventType, message, kTermsAnswerTimeout,
        platform::format("checkTermsEvent response: (%@)", response.description()), std::nullopt,
        kVKRemoteObjectDefaultPriority, nullptr);
  };
  const platform::UUID sender = *message->mxrBTUUID();
  clientQueue()->async([delegate, endpoint, record, sender, reply] {
    delegate->remoteObject_receivedCheckTermsEvent_fromMXRBTUUID_responseBlock(
        endpoint, VKTermsEvent::eventWithProtobuf(*record), sender, reply);
  });
}

// --- outgoing ---

void VKRemoteObjectClassC::sendPropertyChanges_isAllProperties_toMXRBTUUID_withSentBlock(
    const Value::Dictionary& properties, bool isAllProperties, const std::optional<platform::UUID>& mxrBTUUID,
    SentBlock sentBlock) {
  auto record = packProperties_thisIsAllOfThem(properties, isAllProperties);
  // No record means an empty set that is not marked complete. The block goes through the client
  // queue rather than being called directly, so it keeps to the queue that callers expect. An
  // empty set marked complete does get a record and is sent.
  if (!record) {
    if (sentBlock) clientQueue()->async([sentBlock] { sentBlock(true); });
    return;
  }
  // The block reports the send alone. No response block is passed below, so the caller does not
  // learn what the other side made of the properties.
  DidSendBlock didSend;
  if (sentBlock) didSend = [sentBlock](const ErrorRef& error) { sentBlock(error == nullptr); };
  sendRequest_type_withTimeout_withResponseTimeout_withDescription_onlyOneFor_priority_toMXRBTUUID_didSend_andResponse(
      record, kPropertiesChangedType, std::nullopt, std::nullopt, std::string("Property Update"), std::nullopt,
      kVKRemoteObjectDefaultPriority, mxrBTUUID, std::move(didSend), nullptr);
}

void VKRemoteObjectClassC::sendPropertyRequestWithTimeout_toMXRBTUUID_withResponseBlock(
    std::optional<double> timeout, const std::optional<platform::UUID>& mxrBTUUID, PropertiesBlock responseBlock) {
  // Both callbacks below copy this one block, so whichever reports first settles the result.
  auto block = once<const std::optional<Value::Dictionary>&>(std::move(responseBlock));
  // A send without an error is passed over here, since the answer is still to come.
  DidSendBlock didSend = [block](const ErrorRef& error) {
    if (error && block) block(std::nullopt);
  };
  std::weak_ptr<VKRemoteObjectClassC> weak = self();
  ResponseBlock onResponse = [block, weak](const VKRemoteObjectMessageRef& message) {
    if (!block) return;
    // Stays unset when the record is missing, the endpoint is gone or a value is nested too deep.
    // A response without properties gives an empty dictionary instead, so the caller can tell a
    // failure from an empty set. The endpoint is merely tested for being alive, because unpacking
    // is static and needs no instance.
    std::optional<Value::Dictionary> properties;
    auto record = VKMessageRecord<VKPBPropertyResponse>(message);
    if (record && !weak.expired()) {
      if (nestedBeyondCodecBound(record->properties())) {
        vk_daemon_log()->logError("Property response nested deeper than %d, refused",
                                  VKRemoteObjectClassCPropertyCodec::kMaxValueDepth);
      } else {
        properties = _unpackProperties(record->properties());
      }
    }
    block(properties);
  };
  sendRequest_type_withTimeout_withResponseTimeout_withDescription_onlyOneFor_priority_toMXRBTUUID_didSend_andResponse(
      VKPBPropertyRequest(), kPropertyRequestType, timeout, timeout, std::string("Property request"), std::nullopt,
      kVKRemoteObjectDefaultPriority, mxrBTUUID, std::move(didSend), std::move(onResponse));
}

void VKRemoteObjectClassC::sendPropertyResponseWithTimeout_withProperties_withRequestIdentifier_withSentBlock(
    std::optional<double> timeout, const Value::Dictionary& properties, const VKRemoteObjectMessageRef& request,
    SentBlock sentBlock) {
  VKPBPropertyResponse response;
  // Passing true makes the packer return a record even for an empty dictionary. Just the property
  // list is taken from it; its complete flag and creation time do not go into the response.
  if (auto packed = packProperties_thisIsAllOfThem(properties, true)) response.setProperties(packed->properties());
  DidSendBlock didSend;
  if (sentBlock) didSend = [sentBlock](const ErrorRef& error) { sentBlock(error == nullptr); };
  sendResponse_type_withRequest_withTimeout_withDescription_onlyOneFor_priority_didSend(
      response, kPropertyRequestType, request, timeout, std::string("property response"), std::nullopt,
      kVKRemoteObjectDefaultPriority, std::move(didSend));
}

void VKRemoteObjectClassC::addTermsEvent_toMXRBTUUID_withResponseBlock(const std::shared_ptr<VKPBTermsEvent>& event,
                                                                       const std::optional<platform::UUID>& mxrBTUUID,
                                                                       AddTermsBlock responseBlock) {
  VKPBAddTermsEventRequest request;
  request.setEvent(event);
  auto block = once<const ErrorRef&>(std::move(responseBlock));
  DidSendBlock didSend = [block](const ErrorRef& error) {
    if (error && block) block(error);
  };
  // A missing record gives the no-response error, a response with an error gives that error
  // rebuilt, and a response without one is success, passed as a null error. When didSend has
  // already reported a failed send, the caller keeps that error and this result is dropped.
  ResponseBlock onResponse = [block](const VKRemoteObjectMessageRef& message) {
    if (!block) return;
    auto response = VKMessageRecord<VKPBAddTermsEventResponse>(message);
    if (!response) {
      block(noResponseError());
    } else if (response->hasError()) {
      block(errorFromRecord(*response->error()));
    } else {
      block(nullptr);
    }
  };
  sendRequest_type_withTimeout_withResponseTimeout_withDescription_onlyOneFor_priority_toMXRBTUUID_didSend_andResponse(
      request, kAddTermsEventType, kTermsRequestTimeout, kTermsResponseTimeout, std::string("addTermsEvent"),
      std::nullopt, kVKRemoteObjectDefaultPriority, mxrBTUUID, std::move(didSend), std::move(onResponse));
}

void VKRemoteObjectClassC::checkTermsEvent_toMXRBTUUID_withResponseBlock(
    const std::shared_ptr<VKPBTermsEvent>& event, const std::optional<platform::UUID>& mxrBTUUID,
    CheckTermsBlock responseBlock) {
  VKPBCheckTermsEventRequest request;
  request.setEvent(event);
  auto block = once<bool, const ErrorRef&>(std::move(responseBlock));
  DidSendBlock didSend = [block](const ErrorRef& error) {
    if (error && block) block(false, error);
  };
  // The error is looked at before the flag, so `acknowledged` counts just in a response without
  // one. False with a null error is therefore the other side's own answer, while false with an
  // error means that the check did not complete.
  ResponseBlock onResponse = [block](const VKRemoteObjectMessageRef& message) {
    if (!block) return;
    auto response = VKMessageRecord<VKPBCheckTermsEventResponse>(message);
    if (!response) {
      block(false, noResponseError());
    } else if (response->hasError()) {
      block(false, errorFromRecord(*response->error()));
    } else {
      block(response->acknowledged(), nullptr);
    }
  };
  sendRequest_type_withTimeout_withResponseTimeout_withDescription_onlyOneFor_priority_toMXRBTUUID_didSend_andResponse(
      request, kCheckTermsEventType, kTermsRequestTimeout, kTermsResponseTimeout, std::string("checkTermsEvent"),
      std::nullopt, kVKRemoteObjectDefaultPriority, mxrBTUUID, std::move(didSend), std::move(onResponse));
}
