// The messaging side of the bridge, seen from the watch's own services: the phone's
// devices and link, messages both ways, the phone's answers, the watch's pairing state.

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon/simulatedpeer/VKSimulatedPeerBridge.h"
#include "daemon/simulatedpeer/VKSimulatedPeerProtocol.h"
#include "daemon/simulatedpeer/tests/bridge_support.h"
#include "platform/mxr/mxr.h"
#include "platform/testing/task_environment.h"

namespace bridgetest {
namespace {

namespace mxr = platform::mxr;
using platform::DispatchQueue;

// Plays a simulated phone through the bridge's operations and checks what an mxr service on the
// watch's side sees, and the other way round. Requests enter as dictionaries through call, which
// wants the answer now, or start, which leaves a wait open while the test moves virtual time.
// Traffic to the watch lands in the Heard record once listen has registered a type, and traffic
// from the watch goes out through watchSends. A device must be added before messages can flow, and
// queued work has to be run before its effect is read.
const UUID kPhone = *UUID::fromString("11111111-2222-3333-4444-555555555555");
const UUID kOther = *UUID::fromString("22222222-2222-3333-4444-555555555555");
// Both ends must use this one name: the watch's service object is created with it, and the
// bridge's requests carry it to say which service they mean.
constexpr const char* kServiceName = "com.example.watch.service";

// What a watch-side service object hears: requests and responses by type.
struct Heard {
  // Kept in order of arrival, since the tests match entries by position with the requests they
  // sent.
  std::vector<mxr::ProtobufEnvelopeRef> requests;
  std::vector<mxr::ProtobufEnvelopeRef> responses;
};

// Holds one phone, one watch-side service and the bridge between them. The phone is known to
// Bluetooth from the start, but its messaging device is not, so a test can begin with no device at
// all.
class MessagingBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stack is put on the simulated air before the phone is added. No later device request in
    // these tests has to name kPhone: one without a device means this phone.
    bt::Stack::install(air);
    expectSuccess(call(proto::kAddPhone, dict({{proto::kPhone, Value(kPhone.string())}})));
  }
  void TearDown() override {
    // Service and bridge go first, then the queues are run, so work that is still pending finishes
    // while the Bluetooth stack is installed. Removing the stack comes last.
    service.reset();
    bridge.reset();
    env.runUntilIdle();
    bt::Stack::install(nullptr);
  }
  bridgetest::Outcome call(const std::string& operation, Value::Dictionary body = {}) {
    return bridgetest::call(env, bridge, operation, std::move(body));
  }
  void listen(uint16_t type) {
    // A local copy of the pointer lets the handlers share the record without capturing the
    // fixture. Envelopes of a type that was never listened for do not show up in it.
    auto heard = this->heard;
    service->setProtobufAction_forIncomingRequestsOfType(
        [heard](const mxr::ProtobufEnvelopeRef& e) { heard->requests.push_back(e); }, type, queue);
    service->setProtobufAction_forIncomingResponsesOfType(
        [heard](const mxr::ProtobufEnvelopeRef& e) { heard->responses.push_back(e); }, type, queue);
  }
  void addDevice() {
    // No device identifier is given, so the bridge uses the phone's own. A second call in the same
    // test would be refused as already added.
    expectSuccess(call(proto::kAddDevice, dict({{proto::kFacts, Value(dict({{"name", Value("Phone")},
                                                                           {"connected", Value(true)}}))}})));
  }
  // The watch sends a request to the phone's device; its identifier.
  std::string watchSends(uint16_t type, const Data& data) {
    auto devices = service->devices();
    // EXPECT is used because ASSERT cannot return from a function that has a result. With no
    // device, at(0) below throws instead of reading past the end.
    EXPECT_EQ(devices.size(), 1u);
    auto result = service->sendProtobuf_toDestinations_priority_options(
        std::make_shared<mxr::ProtobufEnvelope>(data, type, false), {devices.at(0)->destinationIdentifier()}, 300, {});
    EXPECT_TRUE(result.success);
    // The message has gone through the queues by the time the identifier is returned, so a caller
    // can look for its effect straight away.
    env.runUntilIdle();
    return result.identifier;
  }

  // Declared first, so it is built before the objects that use its queues and destroyed after
  // them. In the same way air stands above the bridge that is created from it.
  platform::testing::TaskEnvironment env;
  std::shared_ptr<bt::sim::Air> air = bt::sim::Air::create();
  std::shared_ptr<VKSimulatedPeerBridge> bridge = VKSimulatedPeerBridge::create(air, ::geteuid());
  platform::DispatchQueueRef queue = DispatchQueue::create("test.watch");
  mxr::ServiceRef service = mxr::Service::create(kServiceName);
  std::shared_ptr<Heard> heard = std::make_shared<Heard>();
};

TEST_F(MessagingBridgeTest, DevicesTheirFactsTheDefaultDeviceAndTheLinkReachTheWatch) {
  expectSuccess(call(proto::kAddDevice,
                     dict({{proto::kFacts, Value(dict({{"name", Value("Phone")},
                                                       {"maxCompatibilityVersion", Value(5)},
                                                       {"productBuildVersion", Value("21A100")},
                                                       {"connected", Value(true)}}))}})));
  env.runUntilIdle();
  // The device is the Bluetooth phone's identifier, beside an account.
  ASSERT_EQ(service->devices().size(), 1u);
  // This is a copy taken now, not a live view, which is why the facts are fetched again after each
  // change below.
  auto facts = service->devices()[0]->facts();
  EXPECT_EQ(facts.uuid, kPhone);
  EXPECT_EQ(facts.name, "Phone");
  EXPECT_EQ(facts.maxCompatibilityVersion, 5u);
  EXPECT_EQ(facts.productBuildVersion, "21A100");
  EXPECT_FALSE(facts.isDefaultPairedDevice);
  EXPECT_EQ(service->accounts().size(), 1u);

  // An empty body picks the phone's device, as the report further down confirms with kPhone.
  expectSuccess(call(proto::kSetDefaultDevice));
  // The update names one fact. The name given when the device was added must survive it, so facts
  // are merged, not replaced.
  expectSuccess(call(proto::kUpdateDevice, dict({{proto::kFacts, Value(dict({{"productVersion", Value("18.0")}}))}})));
  env.runUntilIdle();
  facts = service->devices()[0]->facts();
  EXPECT_TRUE(facts.isDefaultPairedDevice) << "an update keeps the service's own flags";
  EXPECT_EQ(facts.productVersion, "18.0");
  EXPECT_EQ(facts.name, "Phone");

  expectSuccess(call(proto::kSetLink, dict({{proto::kUp, Value(false)}})));
  // The report shows the bridge's own view: the link is down, yet the device is still listed and
  // still the default. Losing the link removes neither.
  auto report = call(proto::kMessagingReport);
  EXPECT_EQ(report.get(proto::kLinkUp)->asBool(), false);
  EXPECT_EQ(*report.get(proto::kDefaultDevice)->asString(), kPhone.string());
  ASSERT_EQ(report.get(proto::kDevices)->asArray()->size(), 1u);
  EXPECT_FALSE(service->devices()[0]->facts().connected) << "a device reads unconnected while the link is down";

  // Clearing the default takes an explicit none, because an empty body would choose the phone's
  // device again.
  expectSuccess(call(proto::kSetDefaultDevice, dict({{proto::kNone, Value(true)}})));
  env.runUntilIdle();
  EXPECT_FALSE(service->devices()[0]->facts().isDefaultPairedDevice);
  // With no default the report leaves the key out, so the lookup gives null and not an empty
  // string.
  EXPECT_EQ(call(proto::kMessagingReport).get(proto::kDefaultDevice), nullptr);
}

TEST_F(MessagingBridgeTest, MessagesGoBothWaysAndTheWatchsAreReportedFromAnIndex) {
  addDevice();
  // The handler has to be in place before the phone sends type 3. Types 9 and 4 below travel the
  // other way and need none.
  listen(3);
  auto sent = call(proto::kSendMessage, dict({{proto::kService, Value(kServiceName)},
                                              {proto::kType, Value(3)},
                                              {proto::kData, Value(Data{1, 2, 3})}}));
  expectSuccess(sent);
  env.runUntilIdle();
  ASSERT_EQ(heard->requests.size(), 1u);
  EXPECT_EQ(heard->requests[0]->data(), (Data{1, 2, 3}));
  // The watch knows the sender as the phone's device.
  ASSERT_NE(service->deviceForFromID(heard->requests[0]->context().fromID), nullptr);
  EXPECT_EQ(service->deviceForFromID(heard->requests[0]->context().fromID)->uuid(), kPhone);
  // The identifier handed to the phone's side is the one the watch would name in a response, so
  // the two ends can be matched.
  EXPECT_EQ(heard->requests[0]->context().outgoingResponseIdentifier, *sent.get(proto::kIdentifier)->asString());

  // A wait for the watch's first message ends when it comes, on virtual time.
  auto waiting = bridgetest::start(bridge, proto::kWatchMessages,
                                   dict({{proto::kType, Value(4)}, {proto::kWait, Value(5)}}));
  // One of the five seconds passes with nothing sent, which shows that the wait is really open.
  env.advance(1);
  EXPECT_TRUE(waiting->replies.empty());
  watchSends(9, Data{7});
  env.advance(1);
  EXPECT_TRUE(waiting->replies.empty()) << "another type does not end the wait";
  const std::string identifier = watchSends(4, Data{8, 9});
  env.advance(0.1);
  ASSERT_EQ(waiting->replies.size(), 1u);
  const auto& found = *waiting->get(proto::kMessages)->asArray();
  ASSERT_EQ(found.size(), 1u);
  // The index counts the watch's messages of both types, not just those the filter lets through:
  // type 9 took index 0, so type 4 has index 1.
  EXPECT_EQ(found[0].get(proto::kIndex)->asUInt64(), 1u);
  EXPECT_EQ(*found[0].get(proto::kIdentifier)->asString(), identifier);
  EXPECT_EQ(*found[0].get(proto::kData)->asData(), (Data{8, 9}));
  // This is the index to ask from next time, one past the last message: 1 + 1 = 2. Asking from 2
  // gives nothing until the watch sends again.
  EXPECT_EQ(waiting->get(proto::kSince)->asUInt64(), 2u);

  auto later = call(proto::kWatchMessages, dict({{proto::kSince, Value(2)}}));
  EXPECT_TRUE(later.get(proto::kMessages)->asArray()->empty());
  auto all = call(proto::kWatchMessages, dict({{proto::kService, Value(kServiceName)}}));
  // Without a starting index the list begins at 0 and holds types 9 and 4. The phone's own type 3
  // message is not among them.
  EXPECT_EQ(all.get(proto::kMessages)->asArray()->size(), 2u);

  // A wait that sees nothing ends with nothing, not with an error.
  auto nothing = bridgetest::start(bridge, proto::kWatchMessages, dict({{proto::kSince, Value(2)}, {proto::kWait, Value(1)}}));
  // Just past the one second wait, so the reply must have come by now.
  env.advance(1.1);
  expectSuccess(*nothing);
  EXPECT_TRUE(nothing->get(proto::kMessages)->asArray()->empty());
}

TEST_F(MessagingBridgeTest, TheWatchsRequestsAreAnsweredAtOnceOrHeldUntilTheAnswerIsGiven) {
  addDevice();
  listen(1);
  // Service and type together choose which requests an answer applies to. The bodies below are
  // copies of this pair with one or more keys added.
  const Value::Dictionary kind = dict({{proto::kService, Value(kServiceName)}, {proto::kType, Value(1)}});
  auto holdBody = kind;
  holdBody[Value(proto::kHold)] = Value(true);
  expectSuccess(call(proto::kSetAnswer, holdBody));
  const std::string first = watchSends(1, Data{1});
  const std::string second = watchSends(1, Data{2});
  // Ten virtual seconds without a response show that a hold does not run out in that time.
  env.advance(10);
  EXPECT_TRUE(heard->responses.empty()) << "held requests wait";

  auto answerBody = kind;
  answerBody[Value(proto::kData)] = Value(Data{0xAA});
  auto answered = call(proto::kSetAnswer, answerBody);
  expectSuccess(answered);
  // Giving the answer ends the hold, and the reply lists the requests it released: the two sent
  // above.
  EXPECT_EQ(answered.get(proto::kMessages)->asArray()->size(), 2u);
  env.runUntilIdle();
  ASSERT_EQ(heard->responses.size(), 2u);
  // Released requests are answered in the order they arrived, each response naming its own
  // request.
  EXPECT_EQ(heard->responses[0]->context().incomingResponseIdentifier, first);
  EXPECT_EQ(heard->responses[1]->context().incomingResponseIdentifier, second);
  EXPECT_EQ(heard->responses[0]->data(), (Data{0xAA}));

  // The answer stays in force after the release, so a new request gets its response with no
  // further call.
  const std::string third = watchSends(1, Data{3});
  env.runUntilIdle();
  ASSERT_EQ(heard->responses.size(), 3u);
  EXPECT_EQ(heard->responses[2]->context().incomingResponseIdentifier, third);

  // A held request answered by hand is not answered again when the hold ends.
  expectSuccess(call(proto::kSetAnswer, holdBody));
  const std::string fourth = watchSends(1, Data{4});
  // A response sent by hand is an ordinary message marked as a response, with the identifier of
  // the request it answers.
  auto byHand = kind;
  byHand[Value(proto::kIsResponse)] = Value(true);
  byHand[Value(proto::kAnswering)] = Value(fourth);
  byHand[Value(proto::kData)] = Value(Data{0xBB});
  expectSuccess(call(proto::kSendMessage, byHand));
  auto released = call(proto::kSetAnswer, answerBody);
  // The fourth request was the one being held and has had its response, so nothing is left to
  // release.
  EXPECT_TRUE(released.get(proto::kMessages)->asArray()->empty());
  env.runUntilIdle();
  // Four and not five: a second answer would have added another entry, and the last one carries
  // 0xBB from the hand-made response, not 0xAA.
  ASSERT_EQ(heard->responses.size(), 4u);
  EXPECT_EQ(heard->responses[3]->data(), (Data{0xBB}));
}

TEST_F(MessagingBridgeTest, AWaitForTheWatchsStateEndsWhenItIsReachedOrSaysWhereTheWatchIs) {
  // No provider has been set yet, so there is no state to ask for.
  expectError(call(proto::kWatchState), proto::ErrorCode::kBadRequest, "not available");
  // Shared with the provider, so the test can change the watch's state later by writing to this
  // dictionary.
  auto current = std::make_shared<Value::Dictionary>(
      dict({{proto::kState, Value("completeBTMXRPairing")}, {proto::kStatusCode, Value(1)}}));
  // The provider is set on the bridge's own queue, the one it is read on, so the queue has to run
  // before the first request.
  bridge->queue()->async([this, current] {
    // Read on the bridge's queue, answered from another, as the daemon's queue answers.
    bridge->setWatchStateProvider([current](std::function<void(Value::Dictionary)> reply) {
      // The state is copied when the provider is called, so a later change to the dictionary
      // cannot alter a reply already on its way.
      DispatchQueue::global(0)->async([state = *current, reply] { reply(state); });
    });
  });
  env.runUntilIdle();
  auto now = call(proto::kWatchState);
  EXPECT_EQ(*now.get(proto::kState)->asString(), "completeBTMXRPairing");

  auto waiting = bridgetest::start(
      bridge, proto::kWatchState,
      dict({{proto::kUntilState, Value("paired")}, {proto::kUntilStatusCode, Value(2)}, {proto::kTimeout, Value(5)}}));
  // Gives the wait time for a first look at state completeBTMXRPairing with code 1, which matches
  // neither condition.
  env.advance(0.1);
  (*current)[Value(proto::kStatusCode)] = Value(2);
  // The code is now 2 but the state is not yet paired, so this word makes the wait look again and
  // go on waiting.
  bridge->watchStateChanged();
  env.advance(0.1);
  EXPECT_TRUE(waiting->replies.empty()) << "both must hold";
  // The daemon's word wakes the wait at once; without it the wait looks again only slowly.
  (*current)[Value(proto::kState)] = Value("paired");
  env.advance(0.1);
  EXPECT_TRUE(waiting->replies.empty()) << "no word yet";
  bridge->watchStateChanged();
  // A hundredth of a second is enough after the word, far less than the slow look needs.
  env.advance(0.01);
  expectSuccess(*waiting);
  EXPECT_EQ(*waiting->get(proto::kState)->asString(), "paired");

  (*current)[Value(proto::kStatusCode)] = Value(1);
  // The code was put back to 1 just before, otherwise this wait would be met on its first look.
  auto unnoticed = bridgetest::start(bridge, proto::kWatchState,
                                     dict({{proto::kUntilStatusCode, Value(2)}, {proto::kTimeout, Value(5)}}));
  env.advance(0.1);
  (*current)[Value(proto::kStatusCode)] = Value(2);
  // No word is given for the change to 2, so only the wait's own repeated look can find it, and it
  // must do so within this second.
  env.advance(1);
  SCOPED_TRACE("a change without word is still seen");
  expectSuccess(*unnoticed);

  auto never = bridgetest::start(bridge, proto::kWatchState,
                                 dict({{proto::kUntilState, Value("unpaired")}, {proto::kTimeout, Value(2)}}));
  env.advance(3);
  // The error reports the state at the time limit: paired and 2 are what the steps above left
  // behind.
  expectError(*never, proto::ErrorCode::kTimedOut, "in state paired with status code 2");
}

TEST_F(MessagingBridgeTest, BadMessagingRequestsAreRefusedInWords) {
  struct Case {
    const char* operation;
    Value::Dictionary body;
    int64_t code;
    std::string words;
  };
  const auto facts = [](Value given) { return dict({{proto::kFacts, given}}); };
  // The cases share one bridge and run before any device exists. Order matters: a faulty add that
  // got through would leave a device, and the later cases that expect none would fail.
  const std::vector<Case> cases = {
      {proto::kAddDevice, facts(Value(dict({{"colour", Value("red")}}))), proto::ErrorCode::kBadRequest,
       "unknown fact \"colour\""},
      {proto::kAddDevice, facts(Value(dict({{"name", Value(3)}}))), proto::ErrorCode::kBadRequest, "name must be a string"},
      {proto::kAddDevice, facts(Value(dict({{"maxCompatibilityVersion", Value(-1)}}))), proto::ErrorCode::kBadRequest,
       "whole number"},
      {proto::kAddDevice, facts(Value("phone")), proto::ErrorCode::kBadRequest, "dictionary"},
      {proto::kAddDevice, dict({{proto::kDevice, Value("nope")}}), proto::ErrorCode::kBadRequest, "UUID"},
      {proto::kUpdateDevice, dict({{proto::kDevice, Value(kOther.string())}}), proto::ErrorCode::kNoSuchDevice,
       kOther.string()},
      {proto::kSetDefaultDevice, {}, proto::ErrorCode::kNoSuchDevice, "no device"},
      {proto::kSetLink, {}, proto::ErrorCode::kBadRequest, "up must be"},
      {proto::kSendMessage, dict({{proto::kType, Value(1)}}), proto::ErrorCode::kBadRequest, "service"},
      {proto::kSendMessage, dict({{proto::kService, Value(kServiceName)}, {proto::kType, Value(70000)}}),
       proto::ErrorCode::kBadRequest, "65535"},
      {proto::kSendMessage, dict({{proto::kService, Value(kServiceName)}, {proto::kType, Value(1)}}),
       proto::ErrorCode::kNoSuchDevice, "no device"},
      {proto::kWatchMessages, dict({{proto::kSince, Value(-1)}}), proto::ErrorCode::kBadRequest, "since"},
      {proto::kSetAnswer, dict({{proto::kService, Value(kServiceName)}, {proto::kType, Value(1)}}),
       proto::ErrorCode::kBadRequest, "data or a hold"},
  };
  for (const auto& c : cases) {
    // The cases fail at the same line, so the operation and its body are put into the failure
    // message.
    SCOPED_TRACE(std::string(c.operation) + " " + Value(c.body).description());
    expectError(call(c.operation, c.body), c.code, c.words);
  }
  addDevice();
  // Now that the phone's device exists, adding it again with an empty body means the same device
  // and is refused.
  expectError(call(proto::kAddDevice), proto::ErrorCode::kBadRequest, "already");
}

}  // namespace
}  // namespace bridgetest
