/*
 * Checks the way an incoming message takes from the simulated phone to a handler: looked up by
 * type and by request or response, parked while the endpoint is unavailable, matched to a pending
 * send, or dropped because of its sender. Handlers registered for connected delivery wait on the
 * suspended delivery queue, while those registered as always run at once. Handlers, response
 * blocks and delegate calls can share one event log, so its order shows which ran first.
 */
#include "daemon/messaging/tests/remote_object_fixture.h"

namespace remote_object_testing {
namespace {

using platform::dataFromString;

// Gives the position of the first match, or -1 when the event is absent. Callers must rule out -1
// before using a result as the smaller side of a comparison, since -1 is less than any real
// position.
std::ptrdiff_t indexOf(const std::vector<std::string>& events, const std::string& event) {
  auto it = std::find(events.begin(), events.end(), event);
  return it == events.end() ? -1 : it - events.begin();
}

TEST_F(RemoteObjectTest, ConnectedOnlyMessagesWaitUntilAvailableAlwaysHandlersRunAtOnce) {
  pairPhone();
  auto endpoint = makeEndpoint();
  env.runUntilIdle();
  events->clear();

  phone->sendRequest(kService, TestEndpoint::kConnectedRequestType, dataFromString("1"));
  // Sent between the two connected-only messages and still the only one handled while the endpoint
  // is closed, so it overtakes "1", which arrived earlier.
  phone->sendRequest(kService, TestEndpoint::kAlwaysRequestType, dataFromString("2"));
  phone->sendRequest(kService, TestEndpoint::kConnectedRequestType, dataFromString("3"));
  env.runUntilIdle();
  EXPECT_EQ(events->events(), std::vector<std::string>{"alwaysHandler:2"});

  endpoint->setDisconnected(false);
  env.runUntilIdle();
  auto seen = events->events();
  auto available = indexOf(seen, "available");
  auto first = indexOf(seen, "connectedHandler:1");
  auto second = indexOf(seen, "connectedHandler:3");
  // Without this check a missing "available" would be -1 and pass the next comparison. The other
  // two need no guard: a missing first or second is -1 and fails the chain.
  ASSERT_GE(available, 0);
  EXPECT_LT(available, first);
  EXPECT_LT(first, second);
  EXPECT_TRUE(logs.contains("(message processing started)"));
}

TEST_F(RemoteObjectTest, LosingTheDefaultPairedDeviceParksMessagesAgain) {
  auto endpoint = openAvailableEndpoint();
  events->clear();
  // Clears the flag on the existing device. The endpoint itself stays open, so the suspension
  // checked below comes from losing the default paired device and not from closing.
  phone->updateDevice(*phoneUUID, [](platform::mxr::DeviceFacts& f) { f.isDefaultPairedDevice = false; });
  env.runUntilIdle();
  EXPECT_EQ(events->count("unavailable"), 1u);
  EXPECT_TRUE(endpoint->isIncomingMessageDeliveryQueueSuspended());

  phone->sendRequest(kService, TestEndpoint::kConnectedRequestType, dataFromString("held"));
  env.runUntilIdle();
  EXPECT_EQ(events->count("connectedHandler:held"), 0u);

  phone->updateDevice(*phoneUUID, [](platform::mxr::DeviceFacts& f) { f.isDefaultPairedDevice = true; });
  env.runUntilIdle();
  // The message was parked and not dropped: it runs once the flag returns, without being sent
  // again.
  EXPECT_EQ(events->count("connectedHandler:held"), 1u);
}

TEST_F(RemoteObjectTest, RequestAndResponseOfOneTypeAreSeparateEntries) {
  auto endpoint = openAvailableEndpoint();
  events->clear();
  // The identifier belongs to no pending send, so no response block is involved and the typed
  // response handler still runs.
  phone->sendResponse(kService, TestEndpoint::kPairedType, dataFromString("r"), "no-such-send");
  phone->sendRequest(kService, TestEndpoint::kPairedType, dataFromString("q"));
  env.runUntilIdle();
  EXPECT_EQ(events->events(), (std::vector<std::string>{"responseHandler:r", "requestHandler:q"}));
}

TEST_F(RemoteObjectTest, MatchedResponseBlockRunsBeforeTheTypedHandler) {
  auto endpoint = openAvailableEndpoint();
  // After the type come no send timeout, a response timeout of 30.0, no description, no only-one
  // key, priority 300, the phone as target and no didSend block. The last argument is the response
  // block under test.
  endpoint->sendRequest_type_withTimeout_withResponseTimeout_withDescription_onlyOneFor_priority_toMXRBTUUID_didSend_andResponse(
      VKProtobufMessage(dataFromString("q"), "TestRecord"), TestEndpoint::kPairedType, std::nullopt, 30.0,
      std::nullopt, std::nullopt, 300, phoneUUID, nullptr,
      [this](const VKRemoteObjectMessageRef&) { events->add("responseBlock"); });
  env.runUntilIdle();
  auto sent = phone->received(kService);
  ASSERT_EQ(sent.size(), 1u);
  events->clear();
  // The answer carries the identifier the phone recorded for the send. That identifier, and not
  // the type, ties it to the waiting block; the type then selects the handler that runs second.
  phone->sendResponse(kService, TestEndpoint::kPairedType, dataFromString("a"), sent[0].identifier);
  env.runUntilIdle();
  EXPECT_EQ(events->events(), (std::vector<std::string>{"responseBlock", "responseHandler:a"}));
}

TEST_F(RemoteObjectTest, ResponseTypeWithoutHandlerStillMatchesItsBlock) {
  auto endpoint = openAvailableEndpoint();
  VKRemoteObjectMessageRef answer;
  endpoint->sendRequest_type_withTimeout_withResponseTimeout_withDescription_onlyOneFor_priority_toMXRBTUUID_didSend_andResponse(
      VKProtobufMessage(dataFromString("q"), "TestRecord"), TestEndpoint::kUntypedResponseType, std::nullopt, 30.0,
      std::nullopt, std::nullopt, 300, phoneUUID, nullptr, [&](const VKRemoteObjectMessageRef& m) { answer = m; });
  env.runUntilIdle();
  auto sent = phone->received(kService);
  ASSERT_EQ(sent.size(), 1u);
  phone->sendResponse(kService, TestEndpoint::kUntypedResponseType, dataFromString("a"), sent[0].identifier);
  env.runUntilIdle();
  ASSERT_NE(answer, nullptr);
  // TestEndpoint registers type 6 with an empty selector. The block has received its message by
  // then, the missing handler is only logged, and length=1 is the one-byte payload "a".
  EXPECT_TRUE(logs.contains("No selector found for type=6 length=1 response=YES"));
}

TEST_F(RemoteObjectTest, RequestCarryingAResponseIdentifierLeavesPendingSendsAlone) {
  auto endpoint = openAvailableEndpoint();
  // Still pending when the test ends: the fixture's invalidation calls it after this frame is gone.
  auto responses = std::make_shared<int>(0);
  endpoint->sendRequest_type_withTimeout_withResponseTimeout_withDescription_onlyOneFor_priority_toMXRBTUUID_didSend_andResponse(
      VKProtobufMessage(dataFromString("q"), "TestRecord"), TestEndpoint::kPairedType, std::nullopt, 30.0,
      std::nullopt, std::nullopt, 300, phoneUUID, nullptr, [responses](const VKRemoteObjectMessageRef&) { ++*responses; });
  env.runUntilIdle();
  auto sent = phone->received(kService);
  ASSERT_EQ(sent.size(), 1u);

  platform::mxr::sim::PhoneMessage message;
  message.service = kService;
  message.type = TestEndpoint::kPairedType;
  message.data = dataFromString("not-an-answer");
  message.answering = sent[0].identifier;  // but not flagged as a response
  phone->send(message);
  env.runUntilIdle();
  EXPECT_EQ(*responses, 0);
  // The send is still waiting: its response timer would be gone if the message had been taken as
  // the answer. The message goes to the request handler instead, despite the matching identifier.
  EXPECT_EQ(endpoint->responseTimerCount(), 1u);
  EXPECT_EQ(events->count("requestHandler:not-an-answer"), 1u);
}

TEST_F(RemoteObjectTest, UnknownSenderIsDroppedOnlyWhereSendersMustBeKnown) {
  pairPhone();
  // Both endpoints are always connected, so neither can park the message for lack of a device.
  // They differ only in name and in whether a valid sender is required, which leaves the sender
  // check as the reason for the different results.
  auto checking = makeEndpoint(/*alwaysConnected=*/true, /*validSender=*/true, "com.orvix.test.cloud");
  auto lenient = makeEndpoint(/*alwaysConnected=*/true, /*validSender=*/false, "com.orvix.test.lenient");
  env.runUntilIdle();
  events->clear();

  for (const char* service : {"com.orvix.test.cloud", "com.orvix.test.lenient"}) {
    platform::mxr::sim::PhoneMessage message;
    message.service = service;
    message.type = TestEndpoint::kAlwaysRequestType;
    // The payload is the service name, so the logged event shows which of the two endpoints
    // handled the message.
    message.data = dataFromString(service);
    message.unknownSenderID = "device:stranger";
    phone->send(message);
  }
  env.runUntilIdle();
  EXPECT_EQ(events->events(), std::vector<std::string>{"alwaysHandler:com.orvix.test.lenient"});
  EXPECT_TRUE(logs.contains("(com.orvix.test.cloud): Message <fromID=device:stranger"));
  EXPECT_TRUE(logs.contains("dropped because it has an invalid sender"));
  // Starts false, so the check also fails when no record mentions an invalid sender. With several
  // such records the last one decides.
  bool errorLevel = false;
  for (const auto& record : logs.records()) {
    if (record.text.find("invalid sender") != std::string::npos) errorLevel = record.level == platform::LogLevel::Error;
  }
  EXPECT_TRUE(errorLevel);

  // A known sender passes the check.
  phone->sendRequest("com.orvix.test.cloud", TestEndpoint::kAlwaysRequestType, dataFromString("known"));
  env.runUntilIdle();
  EXPECT_EQ(events->count("alwaysHandler:known"), 1u);
}

}  // namespace
}  // namespace remote_object_testing
