/*
 * Answers the peer's unpair, pairing-mode, ping and migration-completion requests on one messaging
 * service, and sends pings and migration reports of its own. registerProtobufHandlers ties each
 * message type number to a handler. A handler first drops messages without a known sender, then
 * reads the record, looks up the delegate and hands it the result in a block on the client queue.
 * Those blocks hold shared references to what they use, so nothing they need dies before they run.
 * Pings in both directions share the same padding helpers and the same clock.
 */
#include "daemon/messaging/VKRemoteObjectClassD.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "daemon/records/VKPBDeviceWillUnpairRequest.h"
#include "daemon/records/VKPBPairingModeRequest.h"
#include "daemon/records/VKPBPingRequest.h"
#include "daemon/records/VKPBPingResponse.h"
#include "daemon/records/VKPBWatchMigrationCompletionRequest.h"
#include "framework/veskregistry/VKLogging.h"
#include "platform/mxr/mxr.h"
#include "platform/runtime/date.h"

namespace {

// These numbers travel with the messages, so both devices must agree on them. They count per
// service: the cloud endpoint has its own list, where 1 means something else. A request and its
// answer share a number, as kPingType shows.
constexpr uint16_t kWillUnpairType = 1;
constexpr uint16_t kPairingModeType = 3;
constexpr uint16_t kPingType = 5;
constexpr uint16_t kWatchMigrationCompletionType = 6;

// Seconds since the platform's reference date. Ping dates from both devices are subtracted from
// each other, so both must count from the same reference.
double now() { return platform::Date::now().timeIntervalSinceReferenceDate(); }

// Filler only: it keeps a ping from shrinking in transit, it protects nothing.
platform::Data randomBytes(size_t count) {
  // One generator per thread, seeded on that thread's first use, so concurrent pings need no lock.
  thread_local std::mt19937 generator{std::random_device{}()};
  // The distribution works on int because the standard does not allow it for byte-sized types; the
  // cast below loses nothing, as results stay within 0 to 255.
  std::uniform_int_distribution<int> byte(0, 255);
  platform::Data data(count);
  for (auto& b : data) b = static_cast<uint8_t>(byte(generator));
  return data;
}

// Bytes that bring a record of `length` to `size`, within the ping cap.
size_t paddingFor(size_t length, size_t size) {
  // The cap comes before the comparison, and the comparison before the unsigned subtraction, which
  // would otherwise wrap. With a 20-byte record, a size of 100 gives 80, a size of 70000 gives
  // 65536 - 20 = 65516, and a size of 10 gives 0.
  size = std::min<size_t>(size, kVKRemoteObjectClassDMaxPingSize);
  return length < size ? size - length : 0;
}

}  // namespace

// Goes through the base class's create, which as a friend can reach the protected constructor. The
// object must be owned by a shared_ptr, since self() fails on one that is not.
VKRemoteObjectClassDRef VKRemoteObjectClassD::initWithDelegate_andQueue(
    const std::shared_ptr<VKRemoteObjectClassDDelegate>& delegate, platform::DispatchQueueRef queue) {
  return VKRemoteObject::create<VKRemoteObjectClassD>(delegate, std::move(queue));
}

VKRemoteObjectClassD::VKRemoteObjectClassD(const std::shared_ptr<VKRemoteObjectClassDDelegate>& delegate,
                                           platform::DispatchQueueRef queue)
    : VKRemoteObject(kVKRemoteObjectClassDServiceName, false, std::move(queue), delegate) {}

void VKRemoteObjectClassD::registerProtobufHandlers() {
  setAlwaysProtobufAction_forIncomingRequestsOfType(
      VKSelector::of(&VKRemoteObjectClassD::mxrHandleWillUnpair, "mxrHandleWillUnpair:"), kWillUnpairType);
  setConnectedProtobufAction_forIncomingRequestsOfType(
      VKSelector::of(&VKRemoteObjectClassD::mxrHandlePairingModeRequest, "mxrHandlePairingModeRequest:"),
      kPairingModeType);
  setAlwaysProtobufAction_forIncomingRequestsOfType(
      VKSelector::of(&VKRemoteObjectClassD::mxrHandlePingRequest, "mxrHandlePingRequest:"), kPingType);
  // Ping answers name no handler method: each is consumed by the response block that the ping's
  // sender passed along with its request.
  setAlwaysProtobufAction_forIncomingResponsesOfType(VKSelector{}, kPingType);
  setConnectedProtobufAction_forIncomingRequestsOfType(
      VKSelector::of(&VKRemoteObjectClassD::mxrHandleWatchMigrationCompletionRequest,
                     "mxrHandleWatchMigrationCompletionRequest:"),
      kWatchMigrationCompletionType);
}

// The delegate interface inherits its base virtually, so a static cast down is not possible. The
// result is null when there is no delegate or it is of another type, and every handler checks for
// that.
std::shared_ptr<VKRemoteObjectClassDDelegate> VKRemoteObjectClassD::classDDelegate() const {
  return std::dynamic_pointer_cast<VKRemoteObjectClassDDelegate>(delegate());
}

// A shared reference for the client-queue blocks, which keeps the endpoint alive until they have
// run.
VKRemoteObjectClassDRef VKRemoteObjectClassD::self() {
  return std::static_pointer_cast<VKRemoteObjectClassD>(shared_from_this());
}

// --- incoming ---

void VKRemoteObjectClassD::mxrHandleWillUnpair(const VKRemoteObjectMessageRef& message) {
  // This check has to stay first: the block below dereferences the sender's UUID without testing
  // it again.
  if (!VKMessageHasKnownSender(message, "mxrHandleWillUnpair")) return;
  auto request = VKMessageRecordOrEmpty<VKPBDeviceWillUnpairRequest>(message);
  auto delegate = classDDelegate();

  // Absent fields stay absent for the delegate. Only the log line substitutes -1 and "(null)", so
  // a logged -1 does not tell a missing code from a real -1.
  std::optional<int32_t> failureCode;
  if (request->hasPairingFailureCode()) failureCode = request->pairingFailureCode();
  std::optional<std::string> abortReason;
  if (request->hasAbortReason()) abortReason = request->abortReason();
  vk_pairing_reporter_log()->logDefault("MXRHandleWillUnpairCalled with failure code: %{public}@\tabort reason: %{public}@",
                                        std::to_string(failureCode.value_or(-1)),
                                        abortReason.value_or("(null)"));
  if (!delegate) return;
  auto endpoint = self();
  // Each flag needs to be both present and true. A record that leaves them out asks for none of
  // the three.
  const bool obliterate = request->hasShouldObliterate() && request->shouldObliterate();
  const bool brick = request->hasShouldBrick() && request->shouldBrick();
  const bool preserveESim = request->hasShouldPreserveESim() && request->shouldPreserveESim();
  // The message goes along as the handle for a later answer, and holding it also keeps the UUID it
  // carries available.
  clientQueue()->async([delegate, endpoint, request, obliterate, brick, preserveESim, failureCode, abortReason,
                        message] {
    delegate
        ->remoteObject_receivedUnpairRequestWithAdvertisedName_shouldObliterate_shouldBrick_shouldPreserveESim_withPairingFailureCode_withAbortReason_withRequestIdentifier_fromMXRBTUUID(
            endpoint, request->advertisedName(), obliterate, brick, preserveESim, failureCode, abortReason, message,
            *message->mxrBTUUID());
  });
}

void VKRemoteObjectClassD::mxrHandlePairingModeRequest(const VKRemoteObjectMessageRef& message) {
  if (!VKMessageHasKnownSender(message, "mxrHandlePairingModeRequest")) return;
  auto request = VKMessageRecordOrEmpty<VKPBPairingModeRequest>(message);
  auto delegate = classDDelegate();
  int64_t deviceMin = 0;
  int64_t deviceMax = 0;
  // Without a default paired device both versions stay 0, so a request carrying full version data
  // then matches only if it says 0-0 too.
  if (auto device = defaultPairedDevice()) {
    deviceMin = device->minCompatibilityVersion();
    deviceMax = device->maxCompatibilityVersion();
  }
  if (!delegate) return;
  auto endpoint = self();
  clientQueue()->async([endpoint, delegate, request, message, deviceMin, deviceMax] {
    // Asked for here rather than before the block, because the delegate is to be called on the
    // client queue only.
    const int32_t localWatch = delegate->maxPairingCompatibilityVersion();
    auto log = vk_daemon_log();
    log->logDefault("Received pairing mode request %d (remote P=%d-%d W=%d) (local P=%d-%d W=%d)",
                    request->pairingMode(), request->phonePairingProtocolVersionMin(),
                    request->phonePairingProtocolVersionMax(), request->watchPairingProtocolVersion(), deviceMin,
                    deviceMax, localWatch);
    // The comparison needs all three versions; if even one is missing, the request is processed
    // unchecked. With a local phone range of 2-8 and watch version 14, a request saying 2-8 and 14
    // goes on, while 2-8 and 13 is logged and dropped.
    if (request->hasPhonePairingProtocolVersionMax() && request->hasPhonePairingProtocolVersionMin() &&
        request->hasWatchPairingProtocolVersion()) {
      if (request->watchPairingProtocolVersion() == localWatch &&
          request->phonePairingProtocolVersionMax() == deviceMax &&
          request->phonePairingProtocolVersionMin() == deviceMin) {
        log->logDefault("request matches current versions, processing");
      } else {
        log->logDefault("request does not match current versions, ignoring");
        return;
      }
    } else {
      log->logDefault("no request version metadata (legacy?) processing");
    }
    const auto mode = static_cast<uint16_t>(request->pairingMode());
    // Queued as a block of its own, so work already waiting on the client queue can run before the
    // delegate hears of the mode.
    endpoint->clientQueue()->async([endpoint, delegate, mode, message] {
      delegate->remoteObject_receivedPairingModeRequest_fromMXRBTUUID(endpoint, mode, *message->mxrBTUUID());
    });
  });
}

void VKRemoteObjectClassD::mxrHandlePingRequest(const VKRemoteObjectMessageRef& message) {
  if (!VKMessageHasKnownSender(message, "mxrHandlePingRequest")) return;
  auto request = VKMessageRecordOrEmpty<VKPBPingRequest>(message);
  VKPBPingResponse response;
  // The date goes in before the length is measured, so that the padding counts it. A 1000-byte
  // request and a 20-byte dated response give 980 bytes of filler, which makes the return trip
  // comparable in size.
  response.setResponseDate(now());
  const size_t requestLength = message->protobuf() ? message->protobuf()->data().size() : 0;
  if (size_t pad = paddingFor(response.data().size(), requestLength)) response.setPayload(randomBytes(pad));

  // The peer chooses the answer's timeout; one that is no number of seconds gets the
  // service's longest.
  std::optional<double> timeout;
  if (std::isfinite(request->timeout())) {
    // NaN has to be excluded beforehand, since it compares false with both bounds and clamp would
    // return it unchanged. A timeout of -5 becomes 0.
    timeout = std::clamp(request->timeout(), 0.0, platform::mxr::kMaximumMessageTimeout);
  }
  // The answer goes out whether or not a delegate exists, at the priority the requester asked for.
  sendResponse_type_withRequest_withTimeout_withDescription_onlyOneFor_priority_didSend(
      response, kPingType, message, timeout, std::string("Ping response"), std::nullopt,
      request->responseMXRPriority(), nullptr);

  auto delegate = classDDelegate();
  // The base interface's version does nothing, so a delegate announces its own through the
  // implements_ method and no empty block is queued for the others.
  if (delegate && delegate->implements_receivedPingRequestOfType()) {
    const int32_t type = request->pingType();
    clientQueue()->async([delegate, type] { delegate->receivedPingRequestOfType(type); });
  }
}

void VKRemoteObjectClassD::mxrHandleWatchMigrationCompletionRequest(const VKRemoteObjectMessageRef& message) {
  if (!VKMessageHasKnownSender(message, "mxrHandleWatchMigrationCompletionRequest")) return;
  auto request = VKMessageRecordOrEmpty<VKPBWatchMigrationCompletionRequest>(message);
  // Undoes the signed cast made when the status was sent.
  const auto status = static_cast<uint32_t>(request->status());
  vk_daemon_log()->logDefault("received watch migration completion request status: %d", status);
  auto delegate = classDDelegate();
  if (delegate && delegate->implements_remoteObjectReceivedWatchMigrationCompletion()) {
    clientQueue()->async([delegate, status] { delegate->remoteObjectReceivedWatchMigrationCompletion(status); });
  }
}

// --- outgoing ---

void VKRemoteObjectClassD::
    sendPingRequestType_withMessagePriority_withMessageSize_withTimeout_toMXRBTUUID_withResponseBlock(
        int32_t pingType, int32_t priority, uint32_t size, double timeout,
        const std::optional<platform::UUID>& mxrBTUUID, PingResponseBlock responseBlock) {
  VKPBPingRequest request;
  request.setResponseMXRPriority(priority);
  // The timeout serves three times: the peer applies it to its answer, and the send below uses it
  // both for delivery and for the wait for a response.
  request.setTimeout(timeout);
  request.setPingType(pingType);
  if (size > kVKRemoteObjectClassDMaxPingSize) {
    vk_daemon_log()->logError("Ping of %u bytes asked for; sending %u", size, kVKRemoteObjectClassDMaxPingSize);
  }
  // Measured after the other fields are set, so their bytes count towards the size. An oversized
  // request is still sent, as paddingFor applies the cap.
  if (size_t pad = paddingFor(request.data().size(), size)) request.setPayload(randomBytes(pad));

  const double sentAt = now();
  ResponseBlock onResponse;
  if (responseBlock) {
    onResponse = [responseBlock, sentAt](const VKRemoteObjectMessageRef& message) {
      auto response = VKMessageRecord<VKPBPingResponse>(message);
      if (!response) {
        // A malformed answer has no date to measure by.
        responseBlock(false, 0, 0);
        return;
      }
      // The middle date comes from the peer's clock. Sent at 100.0, answered at 100.3 and received
      // at 100.5 gives 0.3 and 0.2. A peer clock 2 seconds ahead gives 2.3 and -1.8, so a leg may
      // be negative, but the sum stays the true round trip of 0.5.
      const double answeredAt = response->responseDate();
      responseBlock(true, answeredAt - sentAt, now() - answeredAt);
    };
  }
  sendRequest_type_withTimeout_withResponseTimeout_withDescription_onlyOneFor_priority_toMXRBTUUID_didSend_andResponse(
      request, kPingType, timeout, timeout, std::string("Ping request"), std::nullopt, priority, mxrBTUUID, nullptr,
      std::move(onResponse));
}

void VKRemoteObjectClassD::sendMigrationCompletionWithStatus_toMXRBTUUID_withResponseBlock(
    uint32_t status, const std::optional<platform::UUID>& mxrBTUUID, SentBlock responseBlock) {
  VKPBWatchMigrationCompletionRequest request;
  // The record's status is signed. 4294967295 travels as -1 and the receiving handler's cast
  // restores it.
  request.setStatus(static_cast<int32_t>(status));
  DidSendBlock didSend;
  if (responseBlock) {
    auto queue = clientQueue();
    // Captures the queue rather than the endpoint, so the result can be delivered even if the
    // endpoint is gone. A null error means the send succeeded.
    didSend = [queue, responseBlock](const platform::ErrorRef& error) {
      const bool sent = error == nullptr;
      queue->async([responseBlock, sent] { responseBlock(sent); });
    };
  }
  // No response block is passed: the caller learns only whether the request was sent, not what the
  // peer made of it.
  sendRequest_type_withTimeout_withResponseTimeout_withDescription_onlyOneFor_priority_toMXRBTUUID_didSend_andResponse(
      request, kWatchMigrationCompletionType, 60.0, 60.0, std::string("Watch migration completion request"),
      std::nullopt, kVKRemoteObjectDefaultPriority, mxrBTUUID, std::move(didSend), nullptr);
}

void VKRemoteObjectClassD::sendPairingModeRequest_toMXRBTUUID_withSentBlock(uint16_t,
                                                                           const std::optional<platform::UUID>&,
                                                                           SentBlock) {}
