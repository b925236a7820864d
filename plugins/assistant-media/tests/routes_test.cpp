/*
 * Checks the helpers beneath the other commands: turning route identifiers into hashes and back,
 * reading facts about the watch and its phone, searching for endpoints and devices, and connecting
 * to one. Many of them block until an answer or a time limit comes, so tests give the simulated
 * services a delay and measure virtual time. What a helper returns when only part of the answers
 * arrive differs from one to the next, and these tests fix that behaviour.
 */
#include "plugins/assistant-media/routes.h"

#include "plugins/assistant-media/tests/fixture.h"

using platform::mediaremote::EndpointRef;

class AssistantRoutesTest : public AssistantTest {};

TEST_F(AssistantRoutesTest, DecodingIsAllOrNothingAndDropsLocalDevice) {
  // The marker is dropped, which leaves an empty map. That is a success and differs from no map at
  // all, the result of a failed decoding.
  EXPECT_EQ(QDAssistantDecodeHashedRouteUIDs({"LOCAL_DEVICE"}), QDAssistantDecodedRouteMap{});
  EXPECT_TRUE(logs.contains("Unexpected LOCAL_DEVICE identifier."));
  EXPECT_EQ(QDAssistantDecodeHashedRouteUIDs({}), QDAssistantDecodedRouteMap{});

  auto both = QDAssistantDecodeHashedRouteUIDs({"LOCAL_DEVICE", hashed("X")});
  ASSERT_TRUE(both);
  EXPECT_EQ(*both, (QDAssistantDecodedRouteMap{{"X", hashed("X")}}));
  // The local-device marker never reaches the security service.
  for (const auto& call : security.calls()) EXPECT_NE(platform::stringFromData(call.input), "LOCAL_DEVICE");

  // A alone could be decoded, but one failure discards the whole map, so callers never work with
  // part of the requested routes.
  security.failInput("#B");
  EXPECT_FALSE(QDAssistantDecodeHashedRouteUIDs(hashed(std::vector<std::string>{"A", "B"})));
  EXPECT_TRUE(logs.contains("Error decoding route UID:"));
  EXPECT_TRUE(logs.contains("Decoding error. Hashed route UIDs = "));
}

TEST_F(AssistantRoutesTest, DecodingRejectsBadBase64BadTextAndLateAnswers) {
  EXPECT_FALSE(QDAssistantDecodeHashedRouteUIDs({"not base64!"}));
  // These bytes are not valid UTF-8. The service answers in time and without error, yet the result
  // cannot become an identifier.
  security.setRecoveredBytes("#A", {0xFF, 0xFE});
  EXPECT_FALSE(QDAssistantDecodeHashedRouteUIDs({hashed("A")}));
  // Six seconds is longer than the decoder waits, so an answer on its way counts as a failure.
  security.setLatency("#C", 6.0);
  EXPECT_FALSE(QDAssistantDecodeHashedRouteUIDs({hashed("C")}));
  env.advance(2);  // the late answer lands in a finished result and is dropped
}

// Unlike decoding, encoding returns what it has. "late" at 9 s and the failing "bad" are left out,
// while "slow" at 1 s is kept. The result does not follow the input order: "fast" comes first
// although it was passed after "slow".
TEST_F(AssistantRoutesTest, EncodingKeepsWhatArrivedInTime) {
  security.setLatency("slow", 1.0);
  security.setLatency("late", 9.0);
  security.failInput("bad");
  auto encoded = QDAssistantEncodeHashedRouteUIDs({"slow", "late", "fast", "bad"});
  EXPECT_EQ(encoded, (std::vector<std::string>{hashed("fast"), hashed("slow")}));
  EXPECT_TRUE(logs.contains("Error encoding route UID:"));
  // Lets the 9 s answer arrive while the fixture still exists, after the function that asked for
  // it has returned.
  env.advance(10);
}

TEST_F(AssistantRoutesTest, WatchFacts) {
  // The phone's origin is recognised by this fixed number; the simulated phone below is made with
  // the same one.
  EXPECT_EQ(QDAssistantWatchGetCompanionOriginUniqueIdentifier(), 0x434D504Eu);
  EXPECT_FALSE(QDAssistantWatchIsConnectedToCompanion(facilitiesInForce()));
  remote.setCompanionConnected(true);
  EXPECT_TRUE(QDAssistantWatchIsConnectedToCompanion(facilitiesInForce()));

  EXPECT_FALSE(QDAssistantGetLocalPairingIdentity(facilitiesInForce()));
  // The same identity is given twice with different delays. At 6 s the wait ends without it, at 1
  // s it is returned.
  remote.setLocalPairingIdentity("PAIR", 6.0);
  EXPECT_FALSE(QDAssistantGetLocalPairingIdentity(facilitiesInForce()));
  remote.setLocalPairingIdentity("PAIR", 1.0);
  EXPECT_EQ(QDAssistantGetLocalPairingIdentity(facilitiesInForce()), "PAIR");

  remote.setRoutesInformation({true, false}, true);
  // Each flag has its own bit: the first route flag gives 0x1, the second 0x100 and the speaker
  // 0x10000. The first and the speaker together make 0x10001.
  EXPECT_EQ(QDAssistantWatchGetCurrentAudioRoutingInfo(facilitiesInForce()), 0x10001u);
  remote.setRoutesInformation({false, true}, false);
  EXPECT_EQ(QDAssistantWatchGetCurrentAudioRoutingInfo(facilitiesInForce()), 0x100u);

  auto phone = platform::mediaremote::sim::SimulatedMediaRemote::makeOrigin(0x434D504E, "Phone");
  for (bool present : {false, true}) {
    remote.setAvailableOrigins(present ? std::vector{remote.localOrigin(), phone}
                                       : std::vector{remote.localOrigin()});
    // Starts with an origin that is not null, so the null expected for a missing phone must really
    // have been delivered by the callback.
    platform::mediaremote::OriginRef found = remote.localOrigin();
    bool called = false;
    QDAssistantWatchGetCompanionOriginIfAvailable(facilitiesInForce(), [&](const platform::mediaremote::OriginRef& o) {
      found = o;
      called = true;
    });
    // The callback must not run inside the call itself, only once the environment is turned.
    EXPECT_FALSE(called);
    env.runUntilIdle();
    EXPECT_TRUE(called);
    EXPECT_EQ(found, present ? phone : nullptr);
  }
}

TEST_F(AssistantRoutesTest, EndpointSearchFindsRemoteAndLocalEndpoints) {
  setLocalDevice("WATCH", "PAIR");
  remote.setRemoteEndpoints({remoteEndpoint("E1", {device("A", true), device("B")}, 11),
                             remoteEndpoint("E2", {device("C")}, 12)});
  // One identifier from each endpoint, so both must be returned. As everything asked for was
  // found, the search ends without the time-out line.
  auto found = QDAssistantCopyEndpointsMatchingUIDs(facilitiesInForce(), {"A", "C"}, 8);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]->uniqueIdentifier, "E1");
  EXPECT_EQ(found[1]->uniqueIdentifier, "E2");
  EXPECT_FALSE(logs.contains("Timed out performing discovery."));
  EXPECT_EQ(remote.discoverySessionModes().back(), 0);

  EndpointRef single;
  // The pairing identity stands for the watch, and the search returns its local endpoint. The
  // optional last argument also receives the endpoint when a single one covers the request.
  auto local = QDAssistantCopyEndpointsMatchingUIDs(facilitiesInForce(), {"PAIR"}, 8, &single);
  ASSERT_EQ(local.size(), 1u);
  EXPECT_TRUE(local[0]->isLocalEndpoint);
  ASSERT_TRUE(single);
  EXPECT_TRUE(single->isLocalEndpoint);
  EXPECT_EQ(remote.callCount("isLocalDeviceGroupLeader"), 1u);

  // A single endpoint that matched everything but has no leader does not count.
  EndpointRef none;
  // C is no leader here, just as on E2 above, where it was found. The difference is the extra
  // argument: asking for a single endpoint adds the demand for a leader, and failing it empties
  // the list as well.
  auto nonLeader = device("C");
  remote.setRemoteEndpoints({remoteEndpoint("E3", {nonLeader}, 13)});
  auto partial = QDAssistantCopyEndpointsMatchingUIDs(facilitiesInForce(), {"C"}, 8, &none);
  EXPECT_TRUE(partial.empty());
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(logs.contains("Timed out performing discovery."));
}

// With nothing to match, no discovery result can complete the search, so it runs to its limit, at
// least 2 s of virtual time, and returns an empty list.
TEST_F(AssistantRoutesTest, EndpointSearchWithoutIdentifiersWaitsTheFullTime) {
  const int64_t before = env.elapsedMonotonicNanos();
  EXPECT_TRUE(QDAssistantCopyEndpointsMatchingUIDs(facilitiesInForce(), {}, 1).empty());
  EXPECT_GE(env.elapsedMonotonicNanos() - before, 2'000'000'000);
  EXPECT_TRUE(logs.contains("Timed out performing discovery."));
  // Features without remote control target the auxiliary audio session.
  EXPECT_EQ(remote.callCount("setAuxiliarySessionCategoryPlayback"), 1u);
  auto session = remote.calls("createDiscoverySession").back();
  EXPECT_FALSE(session.arguments.at(platform::Value("audioSessionID")).isNull());
}

TEST_F(AssistantRoutesTest, ReconnaissanceKeepsPartialResults) {
  remote.setRemoteEndpoints({remoteEndpoint("E1", {device("A")}, 11)});
  std::vector<platform::mediaremote::OutputDeviceRef> devices;
  // Z does not exist, so the search times out, but E1 and device A are still handed back. The
  // caller has to compare the result with its request to notice the gap.
  auto endpoints = _QDAssistantCopyRemoteControlEndpointsMatchingUIDs(facilitiesInForce(), {"A", "Z"}, &devices);
  ASSERT_EQ(endpoints.size(), 1u);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_TRUE(logs.contains("Timed out with partial discovery. Found endpoints:"));

  // An error, unlike a time-out, leaves nothing: the device list is empty and no endpoint is set,
  // although E1 is still offered.
  remote.setSearchError(platform::Error::make("other", 1));
  EndpointRef endpoint;
  EXPECT_TRUE(QDAssistantCopyOutputDevicesMatchingUIDs(facilitiesInForce(), {"A"}, 8, false, &endpoint).empty());
  EXPECT_EQ(endpoint, nullptr);
  EXPECT_TRUE(logs.contains("Failed to discover output devices error:"));
}

// Only a connected state gives true. An explicit error, a state that never settles and an endpoint
// with nothing to connect to all give false, and they differ in the log line and in the time
// taken.
TEST_F(AssistantRoutesTest, ConnectingWaitsForConnectedOrFails) {
  auto e = std::make_shared<Endpoint>(remoteEndpoint("E1", {device("A")}, 11));
  EXPECT_TRUE(QDAssistantConnectToEndpoint(facilitiesInForce(), e));
  EXPECT_TRUE(logs.contains("Successfully connected to external device."));

  remote.setConnectionResult("E1", platform::mediaremote::ConnectionState::kDisconnectedWithError, 0,
                             platform::Error::make("x", 1));
  EXPECT_FALSE(QDAssistantConnectToEndpoint(facilitiesInForce(), e));
  EXPECT_TRUE(logs.contains("Failed to connect to external device:"));

  // State 0 is neither connected nor failed, so the function waits for its full limit, at least 5
  // s, before it gives up.
  remote.setConnectionResult("E1", 0);
  const int64_t before = env.elapsedMonotonicNanos();
  EXPECT_FALSE(QDAssistantConnectToEndpoint(facilitiesInForce(), e));
  EXPECT_GE(env.elapsedMonotonicNanos() - before, 5'000'000'000);

  // An endpoint made without any external device is refused before a connection is tried.
  auto bare = std::make_shared<Endpoint>();
  EXPECT_FALSE(QDAssistantConnectToEndpoint(facilitiesInForce(), bare));
  EXPECT_TRUE(logs.contains("Endpoint has no external device pipe. Cannot send command."));
}

TEST_F(AssistantRoutesTest, DeviceHelpers) {
  auto e1 = std::make_shared<Endpoint>(remoteEndpoint("E1", {device("A"), device("B")}, 11));
  auto e2 = std::make_shared<Endpoint>(remoteEndpoint("E2", {device("B"), device("C")}, 12));
  // B belongs to both endpoints but is returned once, so the two requested identifiers give two
  // devices and not three.
  auto devices = QDAssistantCopyOutputDevicesMatchingUIDsFromEndpoints({e1, e2}, {"B", "C"});
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0]->uid, "B");
  EXPECT_EQ(devices[1]->uid, "C");
  // Membership is not enough. B is in both endpoints, yet e2 is found, where it is listed first; C
  // is listed second there and finds none.
  EXPECT_EQ(_QDAssistantFindEndpointByGroupLeader({e1, e2}, "B"), e2);
  EXPECT_EQ(_QDAssistantFindEndpointByGroupLeader({e1, e2}, "C"), nullptr);

  // Works on a copy, so switching off the subscription does not change the shared device.
  auto noSubscription = std::make_shared<OutputDevice>(*device("X"));
  noSubscription->canUseMusicSubscriptionService = false;
  EXPECT_FALSE(_QDAssistantIsAnyDeviceControllable({noSubscription}));
  // One controllable device is enough, even next to one that is not.
  EXPECT_TRUE(_QDAssistantIsAnyDeviceControllable({noSubscription, device("Y")}));
}

