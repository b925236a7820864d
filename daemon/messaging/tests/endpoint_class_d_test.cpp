/*
 * Exercises the class D endpoint between a simulated phone and a recording delegate: will-unpair
 * notices (type 1), pairing mode (type 3), pings (type 5) and migration completion (type 6).
 * Requests from the phone go in through phoneRequest and show up at the delegate, while calls on
 * the endpoint show up in the list of sent messages. The ping tests also move the clock by hand,
 * since their results are time differences and timeouts. Several tests send missing, oversized or
 * odd values to pin down the defaults and limits that apply.
 */
#include <limits>
#include <ostream>

#include "daemon/records/VKPBDeviceWillUnpairRequest.h"
#include "daemon/records/VKPBPairingModeRequest.h"
#include "daemon/records/VKPBPingRequest.h"
#include "daemon/records/VKPBPingResponse.h"
#include "daemon/records/VKPBWatchMigrationCompletionRequest.h"
#include "daemon/messaging/tests/endpoint_fixture.h"
#include "platform/runtime/date.h"

namespace endpoint_testing {
namespace {

constexpr const char* kService = kVKRemoteObjectClassDServiceName;

// Gives seconds on the same scale as the response date in a ping answer, so the two can be
// subtracted.
double now() { return platform::Date::now().timeIntervalSinceReferenceDate(); }

class ClassDTest : public EndpointTest {};

// --- pairing mode ---

struct PairingModeCase {
  const char* name;
  std::optional<int32_t> phoneMin, phoneMax, watch;
  bool processed;
  const char* line;
};

// GoogleTest finds this overload by itself and prints the case's name in failures instead of the
// raw bytes of the struct.
void PrintTo(const PairingModeCase& c, std::ostream* os) { *os << c.name; }

class ClassDPairingModeTest : public ClassDTest, public ::testing::WithParamInterface<PairingModeCase> {};

// The phone's device reports 3-5 and the watch's own version is 4.
TEST_P(ClassDPairingModeTest, VersionGate) {
  const auto& c = GetParam();
  auto endpoint = openClassD();
  VKPBPairingModeRequest request;
  request.setPairingMode(0x10003);  // reaches the delegate cut to 16 bits
  // Versions missing from a case are left unset rather than set to 0, because the gate looks at
  // whether a field is present.
  if (c.phoneMin) request.setPhonePairingProtocolVersionMin(*c.phoneMin);
  if (c.phoneMax) request.setPhonePairingProtocolVersionMax(*c.phoneMax);
  if (c.watch) request.setWatchPairingProtocolVersion(*c.watch);
  phoneRequest(kService, 3, request.data());

  EXPECT_TRUE(logs.contains(c.line));
  if (c.processed) {
    // 0x10003 is 65539; without the part above 16 bits, 65539 - 65536 leaves 3.
    EXPECT_EQ(daemon->pairingModes, std::vector<uint16_t>{3});
  } else {
    EXPECT_TRUE(daemon->pairingModes.empty());
  }
}

// The versions must be equal, not merely overlap: a phone range of 3-6 covers 3-5 and is still
// ignored. A missing minimum alone makes the request a legacy one, so in that row the 9s are never
// held against the watch, though neither would match.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClassDPairingModeTest,
    ::testing::Values(
        PairingModeCase{"AllMatch", 3, 5, 4, true, "request matches current versions, processing"},
        PairingModeCase{"WatchVersionDiffers", 3, 5, 5, false, "request does not match current versions, ignoring"},
        PairingModeCase{"PhoneMaxDiffers", 3, 6, 4, false, "request does not match current versions, ignoring"},
        PairingModeCase{"PhoneMinDiffers", 2, 5, 4, false, "request does not match current versions, ignoring"},
        PairingModeCase{"MinAbsentIsLegacy", std::nullopt, 9, 9, true,
                        "no request version metadata (legacy?) processing"},
        PairingModeCase{"NoVersionsIsLegacy", std::nullopt, std::nullopt, std::nullopt, true,
                        "no request version metadata (legacy?) processing"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClassDTest, PairingModeLogsBothSidesAndWaitsWhileDisconnected) {
  auto endpoint = openClassD();
  endpoint->setDisconnected(true);
  // The disconnected state has to be in force before the request comes in, or it would be handled
  // at once.
  env.runUntilIdle();
  VKPBPairingModeRequest request;
  request.setPairingMode(2);
  request.setPhonePairingProtocolVersionMin(3);
  request.setPhonePairingProtocolVersionMax(5);
  request.setWatchPairingProtocolVersion(4);
  phoneRequest(kService, 3, request.data());
  EXPECT_TRUE(daemon->pairingModes.empty());

  // The waiting request is handled now, without the phone repeating it.
  endpoint->setDisconnected(false);
  env.runUntilIdle();
  EXPECT_EQ(daemon->pairingModes, std::vector<uint16_t>{2});
  EXPECT_TRUE(logs.contains("Received pairing mode request 2 (remote P=3-5 W=4) (local P=3-5 W=4)"));
}

TEST_F(ClassDTest, UnparsablePairingModeRequestIsLegacyModeZero) {
  openClassD();
  // Unreadable bytes are treated like a request with no fields: without versions it counts as
  // legacy and is processed, and the mode falls back to 0.
  phoneRequest(kService, 3, platform::Data{0x08});  // a key with no value
  EXPECT_EQ(daemon->pairingModes, std::vector<uint16_t>{0});
}

// --- will unpair ---

TEST_F(ClassDTest, WillUnpairWithoutOptionalFieldsTakesDefaults) {
  openClassD();
  VKPBDeviceWillUnpairRequest request;
  request.setAdvertisedName(std::string("Watch A1B2"));
  phoneRequest(kService, 1, request.data());

  ASSERT_EQ(daemon->unpairCalls.size(), 1u);
  const auto& call = daemon->unpairCalls[0];
  EXPECT_EQ(call.advertisedName, "Watch A1B2");
  EXPECT_FALSE(call.shouldObliterate);
  EXPECT_FALSE(call.shouldBrick);
  EXPECT_FALSE(call.shouldPreserveESim);
  // The delegate can tell an absent code from a real one. The -1 and (null) in the log line below
  // are just how absence is printed.
  EXPECT_EQ(call.pairingFailureCode, std::nullopt);
  EXPECT_EQ(call.abortReason, std::nullopt);
  EXPECT_EQ(call.sender, phoneUUID);
  ASSERT_NE(call.request, nullptr);
  // The delegate also gets the request itself, and its record must give back the same bytes that
  // the phone sent.
  EXPECT_EQ(call.request->protobuf()->data(), request.data());
  EXPECT_TRUE(logs.contains("MXRHandleWillUnpairCalled with failure code: -1\tabort reason: (null)"));
}

TEST_F(ClassDTest, WillUnpairCarriesEveryField) {
  auto endpoint = openClassD();
  endpoint->setDisconnected(true);  // unpair requests are heard even then
  env.runUntilIdle();
  VKPBDeviceWillUnpairRequest request;
  request.setAdvertisedName(std::string("Watch A1B2"));
  request.setShouldObliterate(true);
  request.setShouldBrick(true);
  request.setShouldPreserveESim(true);
  request.setPairingFailureCode(-13);
  request.setAbortReason(std::string("user cancelled"));
  phoneRequest(kService, 1, request.data());

  // Unlike a pairing mode request, this one is not held until the connection is back.
  ASSERT_EQ(daemon->unpairCalls.size(), 1u);
  const auto& call = daemon->unpairCalls[0];
  EXPECT_TRUE(call.shouldObliterate && call.shouldBrick && call.shouldPreserveESim);
  EXPECT_EQ(call.pairingFailureCode, -13);
  EXPECT_EQ(call.abortReason, "user cancelled");
  EXPECT_TRUE(logs.contains("MXRHandleWillUnpairCalled with failure code: -13\tabort reason: user cancelled"));
}

// --- ping, watch to phone ---

struct PingOutcome {
  int calls = 0;
  bool success = false;
  // Starting at -1 makes the zeros of a failed ping distinguishable from values that were never
  // written.
  double forward = -1, back = -1;
};

VKRemoteObjectClassD::PingResponseBlock recorder(const std::shared_ptr<PingOutcome>& o) {
  return [o](bool success, double forward, double back) {
    ++o->calls;
    o->success = success;
    o->forward = forward;
    o->back = back;
  };
}

size_t bareRequestLength(int32_t type, int32_t priority, double timeout) {
  // Integers take a variable number of bytes when written, so the length depends on the numbers.
  // Callers must pass the same values as the ping they compare with.
  VKPBPingRequest bare;
  bare.setPingType(type);
  bare.setResponseMXRPriority(priority);
  bare.setTimeout(timeout);
  return bare.data().size();
}

TEST_F(ClassDTest, PingIsPaddedToItsSizeAndTimedBothWays) {
  auto endpoint = openClassD();
  auto outcome = std::make_shared<PingOutcome>();
  auto block = recorder(outcome);
  // Taken before the send with the clock standing still, so it equals the moment the endpoint
  // notes as the start.
  const double sentAt = now();
  endpoint->sendPingRequestType_withMessagePriority_withMessageSize_withTimeout_toMXRBTUUID_withResponseBlock(
      0, 250, 100, 120, phoneUUID, block);
  env.runUntilIdle();

  auto messages = sent(kService);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].type, 5);
  EXPECT_FALSE(messages[0].isResponse);
  EXPECT_EQ(messages[0].priority, 250);
  EXPECT_EQ(messages[0].options.timeout, 120);
  auto request = VKPBPingRequest::initWithData(messages[0].data);
  ASSERT_NE(request, nullptr);
  // The payload fills the gap between the record's own length and the 100 bytes asked for. The key
  // and length written in front of the payload are not counted, so the message ends up slightly
  // longer.
  EXPECT_EQ(request->payload().size(), 100 - bareRequestLength(0, 250, 120));
  // The message's own priority is also written into the record, so that the answer can come back
  // with the same one.
  EXPECT_EQ(request->responseMXRPriority(), 250);
  EXPECT_EQ(request->timeout(), 120);
  EXPECT_TRUE(logs.contains("Sent MXR request Ping request"));

  // The phone's clock runs 10 s ahead; its answer arrives 2 s after the send.
  env.advance(2);
  VKPBPingResponse response;
  // One second of travel plus the 10 s by which the phone's clock is ahead.
  response.setResponseDate(sentAt + 1 + 10);
  phone->sendResponse(kService, 5, response.data(), messages[0].identifier);
  env.runUntilIdle();

  ASSERT_EQ(outcome->calls, 1);
  EXPECT_TRUE(outcome->success);
  // Forward is the answer's date less the send time, 11 - 0. Back is the arrival less the answer's
  // date, 2 - 11 = -9. The clock difference spoils each number but cancels in the sum, which gives
  // the true round trip of 2 s.
  EXPECT_DOUBLE_EQ(outcome->forward, 11);
  EXPECT_DOUBLE_EQ(outcome->back, -9);
}

TEST_F(ClassDTest, PingSizesBelowTheRecordOrAboveTheCap) {
  auto endpoint = openClassD();
  // A size at or below the record's own length gives no payload. With 0 an unsigned subtraction
  // would wrap round to a huge number, so the comparison must come first. The largest size is cut
  // to the cap before the record's length is taken off.
  struct Case {
    uint32_t size;
    size_t expectedPayload;
  } cases[] = {
      {0, 0},
      {static_cast<uint32_t>(bareRequestLength(0, 300, 120)), 0},
      {0xFFFFFFFFu, kVKRemoteObjectClassDMaxPingSize - bareRequestLength(0, 300, 120)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "row " << (&c - std::data(cases)));
    endpoint->sendPingRequestType_withMessagePriority_withMessageSize_withTimeout_toMXRBTUUID_withResponseBlock(
        0, 300, c.size, 120, phoneUUID, nullptr);
  }
  env.runUntilIdle();
  auto messages = sent(kService);
  ASSERT_EQ(messages.size(), std::size(cases));
  // Relies on the messages leaving in the order of the calls, so that message i belongs to case i.
  for (size_t i = 0; i < messages.size(); ++i) {
    auto request = VKPBPingRequest::initWithData(messages[i].data);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->payload().size(), cases[i].expectedPayload) << "size " << cases[i].size;
    // With nothing to pad, the payload field is left out entirely and not sent empty.
    EXPECT_EQ(request->hasPayload(), cases[i].expectedPayload > 0);
  }
}

TEST_F(ClassDTest, UnansweredOrUnsentPingEndsOnceWithNo) {
  auto endpoint = openClassD();
  auto silent = std::make_shared<PingOutcome>();
  auto refused = std::make_shared<PingOutcome>();
  auto silentBlock = recorder(silent);
  auto refusedBlock = recorder(refused);

  endpoint->sendPingRequestType_withMessagePriority_withMessageSize_withTimeout_toMXRBTUUID_withResponseBlock(
      0, 300, 0, 120, phoneUUID, silentBlock);
  env.runUntilIdle();
  // The first ping is already on its way, so the refusal hits the second one only.
  phone->refuseNextSend(kService, platform::Error::make("test", 1));
  endpoint->sendPingRequestType_withMessagePriority_withMessageSize_withTimeout_toMXRBTUUID_withResponseBlock(
      0, 300, 0, 120, phoneUUID, refusedBlock);
  env.runUntilIdle();
  EXPECT_EQ(refused->calls, 1);
  EXPECT_FALSE(refused->success);

  // The timeout is 120 s: still waiting at 119 s, ended at 121 s.
  env.advance(119);
  EXPECT_EQ(silent->calls, 0);
  env.advance(2);
  EXPECT_EQ(silent->calls, 1);
  EXPECT_FALSE(silent->success);
  // A failed ping reports zero for both times, so a block has to look at the success value before
  // using them.
  EXPECT_EQ(silent->forward, 0);
  EXPECT_EQ(silent->back, 0);
  // The refused ping had the same timeout, and letting it pass shows that neither block runs a
  // second time.
  env.advance(300);
  EXPECT_EQ(silent->calls, 1);
  EXPECT_EQ(refused->calls, 1);
}

// --- ping, phone to watch ---

TEST_F(ClassDTest, PhonePingIsAnsweredWithItsPriorityTimeoutAndLengthThenReported) {
  openClassD();
  VKPBPingRequest request;
  request.setPingType(1);
  request.setResponseMXRPriority(200);
  // The phone decides the priority and timeout of the answer, so both differ here from what the
  // watch uses for its own pings.
  request.setTimeout(45);
  request.setPayload(platform::Data(300, 0xAB));
  const double before = now();
  phoneRequest(kService, 5, request.data());

  auto messages = sent(kService);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].isResponse);
  EXPECT_EQ(messages[0].type, 5);
  EXPECT_EQ(messages[0].priority, 200);
  EXPECT_EQ(messages[0].options.timeout, 45);
  auto response = VKPBPingResponse::initWithData(messages[0].data);
  ASSERT_NE(response, nullptr);
  VKPBPingResponse bare;
  // The same date gives the same encoded length, so this record measures what the answer takes up
  // without its payload.
  bare.setResponseDate(response->responseDate());
  // The answer is padded to match the whole length of the request, not just the length of its
  // payload.
  EXPECT_EQ(response->payload().size(), request.data().size() - bare.data().size());
  EXPECT_GE(response->responseDate(), before);
  EXPECT_EQ(daemon->pingTypes, std::vector<int32_t>{1});
}

TEST_F(ClassDTest, PhonePingAnswerIsCappedAndHostileTimeoutsAreTamed) {
  openClassD();
  VKPBPingRequest request;
  request.setResponseMXRPriority(300);
  // NaN compares false with every number, so a plain check against a lower and an upper bound
  // could let it through. The answer has to end up with the maximum timeout instead.
  request.setTimeout(std::numeric_limits<double>::quiet_NaN());
  request.setPayload(platform::Data(4 * kVKRemoteObjectClassDMaxPingSize, 0));
  phoneRequest(kService, 5, request.data());

  auto messages = sent(kService);
  ASSERT_EQ(messages.size(), 1u);
  // The answer must not follow the request to four times the cap. The extra 16 bytes leave room
  // for the record's own fields around the payload.
  EXPECT_LE(messages[0].data.size(), kVKRemoteObjectClassDMaxPingSize + 16);
  EXPECT_EQ(messages[0].options.timeout, platform::mxr::kMaximumMessageTimeout);
}

// --- migration completion ---

TEST_F(ClassDTest, MigrationCompletionSendReportsWhetherItWentOut) {
  auto endpoint = openClassD();
  std::vector<bool> results;
  // The block tells whether the message went out; the phone sends no answer to this one.
  auto block = [&results](bool sent) { results.push_back(sent); };
  endpoint->sendMigrationCompletionWithStatus_toMXRBTUUID_withResponseBlock(0xFFFFFFF0u, phoneUUID, block);
  env.runUntilIdle();
  phone->failNextSend(kService, platform::Error::make("test", 2));
  endpoint->sendMigrationCompletionWithStatus_toMXRBTUUID_withResponseBlock(1, phoneUUID, block);
  env.runUntilIdle();
  EXPECT_EQ(results, (std::vector<bool>{true, false}));

  auto messages = sent(kService);
  // Just the first message is on record, as the failed one never reached the phone.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].type, 6);
  EXPECT_EQ(messages[0].priority, 300);
  EXPECT_EQ(messages[0].options.timeout, 60);
  auto request = VKPBWatchMigrationCompletionRequest::initWithData(messages[0].data);
  ASSERT_NE(request, nullptr);
  // The record stores the status signed, so a value with the top bit set is held as a negative
  // number, here -16. The bits are the same, and the cast brings the original back.
  EXPECT_EQ(static_cast<uint32_t>(request->status()), 0xFFFFFFF0u);
}

TEST_F(ClassDTest, MigrationCompletionFromThePhoneReachesTheDelegateUnsigned) {
  openClassD();
  VKPBWatchMigrationCompletionRequest request;
  // -2 in 32 bits has the same pattern as 0xFFFFFFFE, which is how the delegate must see it.
  request.setStatus(-2);
  phoneRequest(kService, 6, request.data());
  EXPECT_EQ(daemon->migrationCompletions, std::vector<uint32_t>{0xFFFFFFFEu});
  EXPECT_TRUE(logs.contains("received watch migration completion request status: "));
}

TEST_F(ClassDTest, PairingModeRequestsAreNeverSent) {
  auto endpoint = openClassD();
  bool called = false;
  // The call neither sends anything nor runs its block, so a caller must not wait for the block.
  endpoint->sendPairingModeRequest_toMXRBTUUID_withSentBlock(3, phoneUUID, [&](bool) { called = true; });
  env.runUntilIdle();
  EXPECT_TRUE(sent(kService).empty());
  EXPECT_FALSE(called);
}

TEST_F(ClassDTest, AnInvalidatedEndpointCallsNoDelegate) {
  auto endpoint = openClassD();
  endpoint->invalidate();
  env.runUntilIdle();
  VKPBDeviceWillUnpairRequest request;
  request.setAdvertisedName(std::string("Watch"));
  // This kind of request gets through even while disconnected, so its absence shows that
  // invalidation goes further than a lost connection.
  phoneRequest(kService, 1, request.data());
  EXPECT_TRUE(daemon->calls.empty());
}

}  // namespace
}  // namespace endpoint_testing
