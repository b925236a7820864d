/*
 * Checks how an endpoint follows the simulated phone: when it yields a default paired device,
 * which link edges and device switches reach its delegate and observers, and how traffic classes
 * reach the phone's local pairing. A test changes the phone or calls the endpoint, drains the
 * queues with runUntilIdle, then reads the ordered event log, the captured logs or the phone's own
 * records. Opening an endpoint already logs events such as "available", so tests that count or
 * compare exact events clear the log first.
 */
#include "daemon/messaging/tests/remote_object_fixture.h"

namespace remote_object_testing {
namespace {

using platform::dataFromString;
using platform::mxr::DeviceFacts;

// The table below uses this for a version the device does not give. It must not be read as a very
// high version: with both versions at this value, an ordinary endpoint gets no device.
constexpr uint32_t kAbsent = 2147483647u;

// A snapshot needs an account and the default flag. The versions block it only when both are
// absent and the endpoint is not always connected: 7 with kAbsent passes in either order, kAbsent
// twice fails, and kAbsent twice with alwaysConnected passes. The "no account" row shows that
// being always connected does not make up for a missing account.
TEST_F(RemoteObjectTest, DefaultPairedDeviceRule) {
  struct Case {
    const char* name;
    bool accounts;
    bool isDefault;
    uint32_t ppv;
    uint32_t maxCompat;
    bool alwaysConnected;
    bool expectSnapshot;
  };
  const Case cases[] = {
      {"ready", true, true, 7, 7, false, true},
      {"versions absent", true, true, kAbsent, kAbsent, false, false},
      {"versions absent, always connected", true, true, kAbsent, kAbsent, true, true},
      {"only protocol version absent", true, true, kAbsent, 7, false, true},
      {"only compatibility absent", true, true, 7, kAbsent, false, true},
      {"not the default paired device", true, false, 7, 7, false, false},
      {"no account", false, true, 7, 7, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the phone from SetUp, so accounts and devices from the row before cannot decide
    // this one.
    phone = platform::mxr::sim::Phone::create();
    if (c.accounts) phone->setAccounts({platform::mxr::Account{"a", "l", true}});
    auto facts = phoneFacts();
    facts.isDefaultPairedDevice = c.isDefault;
    facts.pairingProtocolVersion = c.ppv;
    facts.maxCompatibilityVersion = c.maxCompat;
    phone->addDevice(facts);
    auto endpoint = makeEndpoint(c.alwaysConnected);
    // Endpoints start closed and a closed one gives no default paired device, so without this call
    // the "ready" row would fail.
    endpoint->setDisconnected(false);
    env.runUntilIdle();
    EXPECT_EQ(endpoint->defaultPairedDevice() != nullptr, c.expectSnapshot);
    EXPECT_EQ(endpoint->hasAccounts(), c.accounts);
    // Neither text contains the other, so the wrong verdict cannot satisfy the check. It shows
    // only that the verdict was logged at some point in the row; the snapshot check above covers
    // the final state.
    EXPECT_TRUE(logs.contains(std::string(kService) + (c.expectSnapshot ? ": decided we're ready"
                                                                          : ": decided we're not ready")));
    // The rows share one service name. Invalidating and draining before the logs are cleared keeps
    // late lines of this endpoint from satisfying the next row's log check.
    endpoint->invalidate();
    env.runUntilIdle();
    logs.clear();
  }
}

TEST_F(RemoteObjectTest, RepeatedDeviceReportAnnouncesAvailableAgainButDevicesChangedOnce) {
  auto endpoint = openAvailableEndpoint();
  events->clear();
  // The edit changes nothing, yet each call still counts as a device report, so two calls give two
  // "available" events.
  phone->updateDevice(*phoneUUID, [](DeviceFacts&) {});
  phone->updateDevice(*phoneUUID, [](DeviceFacts&) {});
  env.runUntilIdle();
  EXPECT_EQ(events->count("available"), 2u);
  EXPECT_EQ(events->count("devicesChanged"), 0u);  // the identifier set did not change

  // phoneFacts() draws a new random UUID, so this is a second device and not an update of the
  // first. That grows the identifier set from one to two, and clearing the default flag leaves the
  // first phone as the default.
  auto facts = phoneFacts();
  facts.isDefaultPairedDevice = false;
  phone->addDevice(facts);
  env.runUntilIdle();
  EXPECT_EQ(events->count("devicesChanged"), 1u);
  EXPECT_EQ(endpoint->deviceUniqueIdentifiers().size(), 2u);
}

TEST_F(RemoteObjectTest, LinkDropAndRestoreMoveTheNearbyAndConnectedEdges) {
  auto endpoint = openAvailableEndpoint();
  events->clear();
  phone->setLinkUp(false);
  env.runUntilIdle();
  // Comparing the whole list fixes the order, nearby before connected, and rules out extra events:
  // an "unavailable" here would fail the test.
  EXPECT_EQ(events->events(), (std::vector<std::string>{"nearby:NO", "connected:NO"}));
  EXPECT_FALSE(endpoint->isMXRConnected());
  // The phone is still the default paired device: the endpoint stays available.
  EXPECT_NE(endpoint->defaultPairedDevice(), nullptr);

  events->clear();
  phone->setLinkUp(true);
  env.runUntilIdle();
  EXPECT_EQ(events->events(), (std::vector<std::string>{"nearby:YES", "connected:YES"}));
  EXPECT_TRUE(endpoint->isMXRConnected());
}

TEST_F(RemoteObjectTest, SwitchReportAcknowledgesBeforeTellingTheOwner) {
  auto endpoint = openAvailableEndpoint();
  auto observerLog = std::make_shared<EventLog>();
  auto observer = std::make_shared<RecordingDelegate>(observerLog, "obs:");
  // The observer writes to a log of its own, so the counts on events below cover the delegate
  // alone.
  endpoint->addConnectivityObserver(observer);
  auto second = phoneFacts();
  second.isDefaultPairedDevice = false;
  auto secondUUID = phone->addDevice(second);
  env.runUntilIdle();

  // -1 tells "the delegate was never called" apart from "called before any acknowledgement", which
  // would give 0.
  int acknowledgementsSeen = -1;
  // RecordingDelegate runs this hook inside the change callback, so it samples the phone's count
  // at the moment the owner is told. Acknowledging after the callback would leave 0 here and fail
  // the check for 1.
  delegate->onDefaultPairedDeviceDidChange = [&] { acknowledgementsSeen = phone->acknowledgementCount(); };
  events->clear();
  phone->switchDefaultPairedDevice(secondUUID);
  env.runUntilIdle();

  EXPECT_EQ(acknowledgementsSeen, 1);
  EXPECT_EQ(events->count("dpdChanged:" + secondUUID.string()), 1u);
  EXPECT_EQ(observerLog->count("obs:dpdChanged:" + secondUUID.string()), 1u);
  ASSERT_NE(endpoint->defaultPairedDevice(), nullptr);
  EXPECT_EQ(endpoint->defaultPairedDevice()->nsuuid(), secondUUID);
  auto seen = events->events();
  auto changed = std::find(seen.begin(), seen.end(), "dpdChanged:" + secondUUID.string());
  // The search starts at the change event, so an "available" logged before the switch does not
  // count. If the change event is missing, both iterators are the end and the check fails.
  auto available = std::find(changed, seen.end(), "available");
  EXPECT_NE(available, seen.end());
  EXPECT_TRUE(logs.contains("executing MXR acknowledgementBlock"));

  // Switching to no device withdraws availability.
  events->clear();
  phone->switchDefaultPairedDevice(std::nullopt);
  env.runUntilIdle();
  EXPECT_EQ(events->count("dpdChanged:none"), 1u);
  EXPECT_EQ(events->count("unavailable"), 1u);
  EXPECT_EQ(endpoint->defaultPairedDevice(), nullptr);
}

TEST_F(RemoteObjectTest, TrafficClassesFromTheDelegateReachTheLocalPairing) {
  auto classes = std::make_shared<VKRemoteObjectTrafficClasses>();
  classes->setTrafficClasses(std::set<std::string>{"a", "b"});
  classes->setShouldDropUnmatchingTraffic(true);
  // Set before the endpoint opens, because opening is what makes it ask the delegate for its
  // classes.
  delegate->trafficClasses = classes;
  auto endpoint = openAvailableEndpoint();

  auto calls = phone->localPairingCalls();
  auto allow = std::find_if(calls.begin(), calls.end(),
                            [](const auto& c) { return c.operation == "allowTrafficClasses"; });
  ASSERT_NE(allow, calls.end());
  EXPECT_EQ(allow->device, phoneUUID);
  EXPECT_EQ(allow->trafficClasses, (std::set<std::string>{"a", "b"}));
  EXPECT_NE(std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.operation == "dropUnmatching"; }),
            calls.end());
  EXPECT_TRUE(logs.contains("setting traffic classes a b"));
  EXPECT_TRUE(logs.contains("dropping unmatching traffic"));
}

TEST_F(RemoteObjectTest, ClassifierResetAppliesTheTrafficClassesAgain) {
  auto classes = std::make_shared<VKRemoteObjectTrafficClasses>();
  classes->setTrafficClasses(std::set<std::string>{"a"});
  delegate->trafficClasses = classes;
  auto endpoint = openAvailableEndpoint();
  auto countAllows = [this] {
    size_t n = 0;
    for (const auto& c : phone->localPairingCalls()) n += c.operation == "allowTrafficClasses" ? 1 : 0;
    return n;
  };
  // Opening has already applied the classes, so the test compares against a baseline: if one call
  // was made before the reset, two are needed after it.
  const size_t before = countAllows();
  phone->resetAllowedTrafficClassifiers(kService);
  env.runUntilIdle();
  EXPECT_EQ(countAllows(), before + 1);
  EXPECT_EQ(events->count("trafficClassifiersReset"), 1u);
}

TEST_F(RemoteObjectTest, TrafficClassesNeedAnOpenEndpointAndAnAnswer) {
  pairPhone();
  auto endpoint = makeEndpoint();
  env.runUntilIdle();
  events->clear();
  endpoint->updateTrafficClasses();  // closed
  env.runUntilIdle();
  EXPECT_EQ(events->count("needsTrafficClasses"), 0u);

  endpoint->setDisconnected(false);
  env.runUntilIdle();
  endpoint->updateTrafficClasses();  // the delegate answers none
  env.runUntilIdle();
  // A lower bound, since opening may ask the delegate as well as the explicit call. The delegate's
  // trafficClasses is null here, and a null answer must produce no allowTrafficClasses call.
  EXPECT_GE(events->count("needsTrafficClasses"), 1u);
  for (const auto& call : phone->localPairingCalls()) EXPECT_NE(call.operation, "allowTrafficClasses");
}

TEST_F(RemoteObjectTest, HeldMessagesComeBackWhenRedelivered) {
  auto endpoint = openAvailableEndpoint();
  auto restricted = std::make_shared<VKRemoteObjectTrafficClasses>();
  restricted->setTrafficClasses(std::set<std::string>{"pairing"});
  endpoint->updateTrafficClassesWithClasses(restricted);
  env.runUntilIdle();

  platform::mxr::sim::PhoneMessage message;
  message.service = kService;
  message.type = TestEndpoint::kConnectedRequestType;
  message.data = dataFromString("sync");
  // "sync" lies outside the allowed set {"pairing"}, so the phone holds the message and the
  // handler stays silent until the set is widened.
  message.trafficClass = "sync";
  phone->send(message);
  env.runUntilIdle();
  EXPECT_EQ(phone->heldMessageCount(), 1u);
  EXPECT_EQ(events->count("connectedHandler:sync"), 0u);

  auto open = std::make_shared<VKRemoteObjectTrafficClasses>();
  open->setTrafficClasses(std::set<std::string>{"pairing", "sync"});
  endpoint->updateTrafficClassesWithClasses(open);
  // Asked for after the wider set is in place, because the held message has to match the allowed
  // classes when it is offered again.
  endpoint->redeliverMessages();
  env.runUntilIdle();
  EXPECT_EQ(phone->heldMessageCount(), 0u);
  EXPECT_EQ(events->count("connectedHandler:sync"), 1u);
  EXPECT_TRUE(logs.contains("redeliverMessages succeeded"));
}

TEST_F(RemoteObjectTest, FailedLocalPairingCallsAreOnlyLogged) {
  auto endpoint = openAvailableEndpoint();
  // Must be armed before redeliverMessages runs. The test supplies no error of its own, so the
  // domain and code in the expected log line come from the phone.
  phone->failNextLocalPairing("redeliver", nullptr);
  endpoint->redeliverMessages();
  env.runUntilIdle();
  EXPECT_TRUE(logs.contains("redeliverMessages failed: com.orvix.mxr.error:40"));
}

}  // namespace
}  // namespace remote_object_testing
