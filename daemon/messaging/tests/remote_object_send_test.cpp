/*
 * Exercises an endpoint's sending side against a simulated phone: requests, responses, timeouts,
 * replacement and failures. A test opens an endpoint, prepares the phone, sends, and then drives
 * the simulated environment with runUntilIdle or advance before it looks at the result. The blocks
 * handed to a send write into a shared Outcome, while the phone's received messages, the event
 * list and the logs show the other sides of the same exchange. Phone settings that affect the next
 * send have to be made before that send. The cloud tests build on the same helpers with two paired
 * phones.
 */
#include "daemon/messaging/tests/remote_object_fixture.h"

namespace remote_object_testing {
namespace {

using platform::dataFromString;
using platform::ErrorRef;
using platform::mxr::sim::Phone;
using platform::mxr::sim::SentMessage;

// The type name matters to the log checks: a send without a description is logged under it, so
// payload("x") appears as "TestRecord bytes=1".
VKProtobufMessage payload(const std::string& text) { return VKProtobufMessage(dataFromString(text), "TestRecord"); }

// Adds to the base fixture a request helper and a record of what its two blocks were told, so that
// each test can state how often a block ran as well as with what.
class RemoteObjectSendTest : public RemoteObjectTest {
 protected:
  // Counters instead of flags, so a block that runs twice is told apart from one that runs once. A
  // null response with responseCalls at 1 means the wait ended without an answer; with
  // responseCalls at 0 the block is still waiting.
  struct Outcome {
    int sendCalls = 0;
    ErrorRef sendError;
    int responseCalls = 0;
    VKRemoteObjectMessageRef response;
  };

  // Sends with default priority and no description. An empty destination becomes phoneUUID as it
  // stands at the time of the call. Both blocks hold the Outcome by shared pointer, so one that
  // runs late, or is still stored when the test body ends, does not write to a dead local.
  void request(const std::shared_ptr<TestEndpoint>& endpoint, const std::string& text, std::optional<double> timeout,
               std::optional<double> responseTimeout, const std::shared_ptr<Outcome>& outcome,
               std::optional<platform::UUID> to = std::nullopt, std::optional<std::string> onlyOneFor = std::nullopt,
               uint16_t type = TestEndpoint::kPairedType) {
    endpoint
        ->sendRequest_type_withTimeout_withResponseTimeout_withDescription_onlyOneFor_priority_toMXRBTUUID_didSend_andResponse(
            payload(text), type, timeout, responseTimeout, std::nullopt, onlyOneFor, kVKRemoteObjectDefaultPriority,
            to ? to : phoneUUID,
            [outcome](const ErrorRef& e) {
              ++outcome->sendCalls;
              outcome->sendError = e;
            },
            [outcome](const VKRemoteObjectMessageRef& m) {
              ++outcome->responseCalls;
              outcome->response = m;
            });
  }
};

TEST_F(RemoteObjectSendTest, RequestAndResponseTravelWatchToPhoneToWatch) {
  auto endpoint = openAvailableEndpoint();
  // The answer carries the identifier of the request it belongs to; that is what lets the endpoint
  // find the waiting block. A request "ping" comes back as "pong:ping".
  phone->onRequest(kService, TestEndpoint::kPairedType, [](Phone& p, const SentMessage& m) {
    p.sendResponse(kService, TestEndpoint::kPairedType, dataFromString("pong:" + platform::stringFromData(m.data)),
                   m.identifier);
  });
  // Drops what opening the endpoint recorded, so the event count below covers this exchange alone.
  events->clear();

  auto outcome = std::make_shared<Outcome>();
  request(endpoint, "ping", std::nullopt, 30.0, outcome);
  env.runUntilIdle();

  EXPECT_EQ(outcome->sendCalls, 1);
  EXPECT_EQ(outcome->sendError, nullptr);
  // Asserted, not just expected, because the lines below dereference the response.
  ASSERT_EQ(outcome->responseCalls, 1);
  ASSERT_NE(outcome->response, nullptr);
  EXPECT_EQ(platform::stringFromData(outcome->response->protobuf()->data()), "pong:ping");
  EXPECT_TRUE(outcome->response->protobuf()->isResponse());
  EXPECT_EQ(outcome->response->mxrBTUUID(), phoneUUID);
  // The typed response handler sees it as well, after the block.
  EXPECT_EQ(events->count("responseHandler:pong:ping"), 1u);
  // The answer must take the timer and the stored send with it. A timer left behind could end the
  // same request a second time, which the 60 second advance at the end would reveal.
  EXPECT_EQ(endpoint->responseTimerCount(), 0u);
  EXPECT_EQ(endpoint->pendingSendCount(), 0u);

  auto sent = phone->received(kService);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, TestEndpoint::kPairedType);
  EXPECT_FALSE(sent[0].isResponse);
  EXPECT_EQ(sent[0].priority, 300);
  EXPECT_EQ(sent[0].destinations, std::set<std::string>{"device:" + phoneUUID->string()});
  EXPECT_TRUE(logs.contains("matched response " + sent[0].identifier + ", executing block"));

  // Long past the response timeout nothing more arrives.
  env.advance(60);
  EXPECT_EQ(outcome->responseCalls, 1);
}

// With a 30 second limit the clock is moved to 29.5, where nothing may have happened, and then to
// 30.5, where the block must have run once with a null response. Delivery itself succeeds, so the
// send block reports before the wait begins to matter.
TEST_F(RemoteObjectSendTest, SilentPhoneGivesNoResponseOnceAfterTheResponseTimeout) {
  auto endpoint = openAvailableEndpoint();
  auto outcome = std::make_shared<Outcome>();
  request(endpoint, "ping", std::nullopt, 30.0, outcome);
  env.runUntilIdle();
  EXPECT_EQ(outcome->sendCalls, 1);  // delivered
  EXPECT_EQ(endpoint->responseTimerCount(), 1u);

  env.advance(29.5);
  EXPECT_EQ(outcome->responseCalls, 0);
  env.advance(1);
  EXPECT_EQ(outcome->responseCalls, 1);
  EXPECT_EQ(outcome->response, nullptr);
  EXPECT_EQ(endpoint->responseTimerCount(), 0u);

  // A late answer is only logged and dispatched by type.
  auto sent = phone->received(kService);
  ASSERT_EQ(sent.size(), 1u);
  // Uses the right identifier, so the answer fails to find a block only because the timeout has
  // already used it up. The typed handler still gets it, since dispatch by type does not depend on
  // a waiting block.
  phone->sendResponse(kService, TestEndpoint::kPairedType, dataFromString("late"), sent[0].identifier);
  env.runUntilIdle();
  EXPECT_EQ(outcome->responseCalls, 1);
  EXPECT_TRUE(logs.contains("no ack block found for response " + sent[0].identifier + ", ignoring"));
  EXPECT_EQ(events->count("responseHandler:late"), 1u);
}

TEST_F(RemoteObjectSendTest, ResponseTimerIsNamedAfterTheSendWithoutSpaces) {
  auto endpoint = openAvailableEndpoint();
  // Has to precede the request, which takes this identifier. The spaces make the replacement
  // visible: "send id 7" must end up as "send-id-7" in the timer's name.
  phone->setNextSendIdentifier("send id 7");
  auto outcome = std::make_shared<Outcome>();
  request(endpoint, "ping", std::nullopt, 30.0, outcome);
  env.runUntilIdle();
  EXPECT_EQ(endpoint->responseTimerNames(), std::vector<std::string>{"com.orvix.request.send-id-7"});
}

TEST_F(RemoteObjectSendTest, ResponseTimerFollowsBootTimeAcrossSleep) {
  auto endpoint = openAvailableEndpoint();
  auto outcome = std::make_shared<Outcome>();
  request(endpoint, "ping", std::nullopt, 300.0, outcome);
  env.runUntilIdle();
  // Sleeping 301 seconds passes the 300 second limit without any awake time being added. A timer
  // that counted only awake time would still have its full wait ahead and responseCalls would stay
  // 0.
  env.simulateSleep(301);
  env.runUntilIdle();
  EXPECT_EQ(outcome->responseCalls, 1);
  EXPECT_EQ(outcome->response, nullptr);
}

// A random UUID matches no paired device, so the send fails before anything reaches the phone.
// Both blocks must still be answered, the response block with null, or a caller waiting for just
// the response would hang.
TEST_F(RemoteObjectSendTest, UnknownBluetoothUUIDFailsOnTheClientQueueAndStoresNothing) {
  auto endpoint = openAvailableEndpoint();
  auto outcome = std::make_shared<Outcome>();
  bool onClientQueue = false;
  endpoint
      ->sendRequest_type_withTimeout_withResponseTimeout_withDescription_onlyOneFor_priority_toMXRBTUUID_didSend_andResponse(
          payload("x"), TestEndpoint::kPairedType, std::nullopt, 30.0, std::nullopt, std::nullopt, 300,
          platform::UUID::random(),
          [&, outcome](const ErrorRef& e) {
            // Captured by reference, which holds because runUntilIdle runs the block while the
            // test's locals are still alive.
            onClientQueue = clientQueue->isCurrent();
            ++outcome->sendCalls;
            outcome->sendError = e;
          },
          [outcome](const VKRemoteObjectMessageRef& m) {
            ++outcome->responseCalls;
            outcome->response = m;
          });
  env.runUntilIdle();
  ASSERT_NE(outcome->sendError, nullptr);
  EXPECT_TRUE(outcome->sendError->is("com.orvix.veskregistry.mxr.nodefaultpaireddevice", 2));
  EXPECT_TRUE(onClientQueue);
  EXPECT_EQ(outcome->responseCalls, 1);
  EXPECT_EQ(outcome->response, nullptr);
  // Nothing may be kept for a send that never started: an entry or timer left here would have no
  // answer to clear it.
  EXPECT_EQ(endpoint->pendingSendCount(), 0u);
  EXPECT_EQ(endpoint->responseTimerCount(), 0u);
  EXPECT_TRUE(phone->received().empty());
  EXPECT_TRUE(logs.contains("Failed to send MXR request TestRecord bytes=1"));
}

// Sends one message per row and compares the options the phone saw. The rows at 10.0 and 10.5 mark
// the border: at 10.0 fire-and-forget is on, at 10.5 it is off. No timeout at all is sent as the
// maximum message timeout, with fire-and-forget off.
TEST_F(RemoteObjectSendTest, FireAndForgetAndTimeoutOptions) {
  struct Case {
    std::optional<double> timeout;
    bool fireAndForget;
    double sentTimeout;
  };
  const Case cases[] = {
      {std::nullopt, false, platform::mxr::kMaximumMessageTimeout},
      {10.0, true, 10.0},
      {2.0, true, 2.0},
      {10.5, false, 10.5},
      {3600.0, false, 3600.0},
  };
  auto endpoint = openAvailableEndpoint();
  for (const auto& c : cases) {
    // The distance from the start of the array is the row index, so a failure in the third row is
    // traced as row 2.
    SCOPED_TRACE(::testing::Message() << "row " << (&c - std::data(cases)));
    endpoint->sendRequest_type_withTimeout_toMXRBTUUID_didSend(payload("t"), TestEndpoint::kConnectedRequestType,
                                                               c.timeout, phoneUUID, nullptr);
  }
  env.runUntilIdle();
  auto sent = phone->received(kService);
  // Guards the loop below, which pairs sent[i] with cases[i] and so relies on one message per row,
  // in the order of sending.
  ASSERT_EQ(sent.size(), std::size(cases));
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    // When off, the option has to be absent, not present with the value false; the value is
    // therefore read only for rows that expect it.
    EXPECT_EQ(sent[i].options.fireAndForget.has_value(), cases[i].fireAndForget);
    if (cases[i].fireAndForget) {
      EXPECT_TRUE(*sent[i].options.fireAndForget);
    }
    EXPECT_DOUBLE_EQ(sent[i].options.timeout, cases[i].sentTimeout);
    EXPECT_EQ(sent[i].options.enforceRemoteTimeouts, std::optional<bool>(false));
    EXPECT_EQ(sent[i].priority, 300);
    EXPECT_FALSE(sent[i].options.peerResponseIdentifier.has_value());
  }
  EXPECT_TRUE(logs.contains("fireAndForget is ON"));
}

TEST_F(RemoteObjectSendTest, ResponseToAPhoneRequestNamesItsIdentifier) {
  auto endpoint = openAvailableEndpoint();
  auto requestID = phone->sendRequest(kService, TestEndpoint::kPairedType, dataFromString("question"));
  env.runUntilIdle();
  ASSERT_NE(endpoint->lastRequest, nullptr);
  EXPECT_EQ(endpoint->lastRequest->mxrBTUUID(), phoneUUID);

  // Starts as a real error, so that a null afterwards proves the block ran and reported success. A
  // null start would pass even if the block were never called.
  ErrorRef sendError = platform::Error::make("unset", 0);
  endpoint->sendResponse_type_withRequest_withTimeout_withDescription_onlyOneFor_priority_didSend(
      payload("answer"), TestEndpoint::kPairedType, endpoint->lastRequest, 20.0, std::string("answer"),
      std::string("answers"), 250, [&](const ErrorRef& e) { sendError = e; });
  env.runUntilIdle();
  EXPECT_EQ(sendError, nullptr);
  auto sent = phone->received(kService);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].isResponse);
  // The identifier of the phone's own request comes back here, which ties the answer to the
  // question. The onlyOneFor text travels as the queue-one identifier.
  EXPECT_EQ(sent[0].options.peerResponseIdentifier, requestID);
  EXPECT_EQ(sent[0].options.queueOneIdentifier, std::optional<std::string>("answers"));
  EXPECT_EQ(sent[0].priority, 250);
  // A given description replaces the type name in the log line; the 6 bytes are the text "answer".
  EXPECT_TRUE(logs.contains("Sent MXR response answer bytes=6"));
}

TEST_F(RemoteObjectSendTest, ServiceFailuresReachTheBlocksOnce) {
  auto endpoint = openAvailableEndpoint();

  // Declined at once, with and without an error of its own.
  phone->refuseNextSend(kService, nullptr);
  auto declined = std::make_shared<Outcome>();
  request(endpoint, "a", std::nullopt, 30.0, declined);
  env.runUntilIdle();
  ASSERT_NE(declined->sendError, nullptr);
  EXPECT_TRUE(declined->sendError->is("com.orvix.veskregistry.mxr.failnoerror", 1));
  EXPECT_EQ(declined->responseCalls, 1);

  // Accepted, then reported failed: the timer that stays finds nothing.
  phone->failNextSend(kService, platform::Error::make(platform::mxr::kErrorDomain, 7));
  auto failed = std::make_shared<Outcome>();
  request(endpoint, "b", std::nullopt, 30.0, failed);
  env.runUntilIdle();
  EXPECT_EQ(failed->sendCalls, 1);
  ASSERT_NE(failed->sendError, nullptr);
  EXPECT_TRUE(failed->sendError->is(platform::mxr::kErrorDomain, 7));
  EXPECT_EQ(failed->responseCalls, 1);
  EXPECT_EQ(failed->response, nullptr);
  // One second past the 30 second limit. The failed send has already answered the response block,
  // so the timer running out must not raise the count to 2.
  env.advance(31);
  EXPECT_EQ(failed->responseCalls, 1);
  EXPECT_EQ(endpoint->pendingSendCount(), 0u);
}

// Holds delivery back so that messages wait in the phone's queue. "old" and "new" share the key
// "props", so the later one pushes out the earlier; "other" has the key "terms" and is left alone.
TEST_F(RemoteObjectSendTest, NewerQueueOneMessageReplacesTheUndeliveredOne) {
  auto endpoint = openAvailableEndpoint();
  phone->setAutoDeliver(false);
  auto older = std::make_shared<Outcome>();
  auto newer = std::make_shared<Outcome>();
  auto other = std::make_shared<Outcome>();
  request(endpoint, "old", std::nullopt, std::nullopt, older, std::nullopt, std::string("props"));
  request(endpoint, "other", std::nullopt, std::nullopt, other, std::nullopt, std::string("terms"));
  request(endpoint, "new", std::nullopt, std::nullopt, newer, std::nullopt, std::string("props"));
  env.runUntilIdle();

  ASSERT_EQ(older->sendCalls, 1);
  ASSERT_NE(older->sendError, nullptr);
  EXPECT_TRUE(older->sendError->is(platform::mxr::kErrorDomain, 24));
  // A replaced message can no longer be answered, so its response block is ended along with the
  // failed send, although no response timeout was given.
  EXPECT_EQ(older->responseCalls, 1);
  EXPECT_TRUE(logs.contains("was replaced by another message"));
  EXPECT_EQ(newer->sendCalls, 0);

  phone->deliverPending();
  env.runUntilIdle();
  EXPECT_EQ(newer->sendCalls, 1);
  EXPECT_EQ(newer->sendError, nullptr);
  EXPECT_EQ(other->sendCalls, 1);
  auto sent = phone->received(kService);
  // Two messages out of three arrive. "new" comes after "other", so it stands where it was queued
  // itself and does not inherit the place of "old".
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(platform::stringFromData(sent[0].data), "other");
  EXPECT_EQ(platform::stringFromData(sent[1].data), "new");
  // Without a response timeout the response blocks still wait.
  EXPECT_EQ(newer->responseCalls, 0);
}

TEST_F(RemoteObjectSendTest, SendWaitingBeyondItsTimeoutIsReportedFailed) {
  auto endpoint = openAvailableEndpoint();
  // With the link down the message can only wait. After 61 seconds its 60 second send timeout has
  // passed, and the failure must reach both blocks even though the request set no response
  // timeout.
  phone->setLinkUp(false);
  env.runUntilIdle();
  auto outcome = std::make_shared<Outcome>();
  request(endpoint, "x", 60.0, std::nullopt, outcome);
  env.runUntilIdle();
  EXPECT_EQ(outcome->sendCalls, 0);
  env.advance(61);
  EXPECT_EQ(outcome->sendCalls, 1);
  ASSERT_NE(outcome->sendError, nullptr);
  EXPECT_EQ(outcome->responseCalls, 1);
}

// Pairs two phones with known unique IDs, so that one message can be addressed to several devices
// by name.
class RemoteObjectCloudSendTest : public RemoteObjectSendTest {
 protected:
  void SetUp() override {
    RemoteObjectSendTest::SetUp();
    for (int i = 0; i < 2; ++i) {
      auto facts = phoneFacts();
      // Only the first phone is the default device, and phoneUUID is pointed at it below. The
      // second one lets a test notice a message that went to the default by mistake.
      facts.isDefaultPairedDevice = i == 0;
      facts.uniqueIDOverride = "cloud-" + std::to_string(i);
      auto uuid = pairPhone(facts);
      if (i == 0) phoneUUID = uuid;
    }
  }

  // Passes no response block and no timeouts, so only the send fields of the Outcome change;
  // responseCalls stays 0.
  void cloudRequest(const std::shared_ptr<TestEndpoint>& endpoint, std::set<std::string> destinations,
                    const std::shared_ptr<Outcome>& outcome) {
    endpoint
        ->sendCloudRequest_type_withTimeout_withResponseTimeout_withDescription_onlyOneFor_priority_toDestinations_didSend_andResponse(
            payload("cloud"), TestEndpoint::kPairedType, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 300,
            std::move(destinations), [outcome](const ErrorRef& e) {
              ++outcome->sendCalls;
              outcome->sendError = e;
            },
            nullptr);
  }
};

// One unknown name among three must fail the whole request, with nothing sent to the two that
// exist. The second request shows that two known names give a single message with two
// destinations, not one message each.
TEST_F(RemoteObjectCloudSendTest, CloudRequestNeedsEveryDestination) {
  auto endpoint = openAvailableEndpoint(/*alwaysConnected=*/true);
  auto partial = std::make_shared<Outcome>();
  cloudRequest(endpoint, {"cloud-0", "cloud-1", "cloud-unknown"}, partial);
  auto whole = std::make_shared<Outcome>();
  cloudRequest(endpoint, {"cloud-0", "cloud-1"}, whole);
  env.runUntilIdle();

  ASSERT_NE(partial->sendError, nullptr);
  EXPECT_TRUE(partial->sendError->is("com.orvix.veskregistry.mxr.fail", 2));
  EXPECT_TRUE(logs.contains("destinations not found"));
  EXPECT_EQ(whole->sendError, nullptr);
  auto sent = phone->received(kService);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].destinations.size(), 2u);
}

TEST_F(RemoteObjectCloudSendTest, CloudResponseGoesToTheSenderWhateverIsGiven) {
  auto endpoint = openAvailableEndpoint(/*alwaysConnected=*/true);
  platform::mxr::sim::PhoneMessage message;
  message.service = kService;
  message.type = TestEndpoint::kPairedType;
  message.data = dataFromString("q");
  auto devices = endpoint->service()->devices();
  ASSERT_EQ(devices.size(), 2u);
  // The question comes from the second, non-default phone. An answer sent to the default device
  // would therefore carry another destination and fail the check below.
  message.from = devices[1]->uuid();
  phone->send(message);
  env.runUntilIdle();
  ASSERT_NE(endpoint->lastRequest, nullptr);

  endpoint->sendCloudResponse_type_withRequest_withTimeout_withDescription_onlyOneFor_priority_didSend(
      payload("a"), TestEndpoint::kPairedType, endpoint->lastRequest, std::nullopt, std::nullopt, std::nullopt, 300,
      nullptr);
  env.runUntilIdle();
  auto sent = phone->received(kService);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].destinations, std::set<std::string>{devices[1]->destinationIdentifier()});
  // The two lookups give different identifiers for the same device: the current one the unique ID
  // "cloud-1", the deprecated one the destination identifier used for addressing.
  EXPECT_EQ(endpoint->mxrDeviceIdentifierForBTUUID(devices[1]->uuid()), std::optional<std::string>("cloud-1"));
  EXPECT_EQ(endpoint->deprecatedMXRDeviceIdentifierForBTUUID(devices[1]->uuid()),
            std::optional<std::string>(devices[1]->destinationIdentifier()));
}

}  // namespace
}  // namespace remote_object_testing
