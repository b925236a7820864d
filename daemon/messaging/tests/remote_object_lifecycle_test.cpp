/*
 * Follows an endpoint from creation through opening, closing and reopening to invalidation, and
 * checks what each step does to its delegate calls, delivery queue and pending sends. Parked
 * messages serve as the probe for suspension: they are sent while the endpoint is closed and must
 * appear only after it is released. Other tests cover queue labels, weakly held observers and
 * device snapshots. The last one runs in a child process, because a service report made off the
 * service queue ends the process.
 */
#include "daemon/messaging/tests/remote_object_fixture.h"

namespace remote_object_testing {
namespace {

TEST_F(RemoteObjectTest, NewEndpointIsClosedWithoutDefaultPairedDevice) {
  // Pairing first makes the closed state the only reason for the missing device below; the raw
  // accessor still finds the phone.
  pairPhone();
  auto endpoint = makeEndpoint();
  env.runUntilIdle();

  EXPECT_TRUE(endpoint->isDisconnected());
  EXPECT_EQ(endpoint->defaultPairedDevice(), nullptr);
  EXPECT_FALSE(endpoint->isMXRNearby());
  EXPECT_FALSE(endpoint->isMXRConnected());
  EXPECT_FALSE(endpoint->isMXRConnectedNotification());
  // The device is known, only the endpoint is closed.
  ASSERT_NE(endpoint->_rawDefaultPairedDevice(), nullptr);
  EXPECT_TRUE(endpoint->hasAccounts());
  EXPECT_TRUE(endpoint->isIncomingMessageDeliveryQueueSuspended());
  EXPECT_TRUE(logs.contains(std::string("Created MXR service ") + kService));
  EXPECT_TRUE(logs.contains(std::string("Disconnected=1, for ") + kService));
  EXPECT_EQ(events->count("available"), 0u);
}

TEST_F(RemoteObjectTest, QueuesCarryTheServiceLabels) {
  // Created without makeEndpoint, so it gets a client queue of its own instead of the fixture's.
  // The fixture does not track it either, which is why the test invalidates it at the end.
  auto own = VKRemoteObject::initWithServiceName(kService);
  auto given = makeEndpoint();

  EXPECT_EQ(own->mxrQueue()->label(), kService);
  EXPECT_EQ(own->clientQueue()->label(), std::string(kService) + ".client");
  EXPECT_EQ(own->incomingMessageDeliveryQueue()->label(), std::string(kService) + ".incomingDeliveryQueue");
  // The delivery queue feeds the client queue, so parked messages run there once released, and
  // suspending delivery need not stop other client work.
  EXPECT_EQ(own->incomingMessageDeliveryQueue()->target(), own->clientQueue());
  EXPECT_EQ(own->delegateQueue()->label(), std::string(kService) + ".delegate");
  EXPECT_EQ(own->defaultPairedDeviceQueue()->label(), std::string(kService) + ".DPD");
  EXPECT_EQ(given->clientQueue(), clientQueue);
  EXPECT_EQ(given->incomingMessageDeliveryQueue()->target(), clientQueue);
  own->invalidate();
  env.runUntilIdle();
}

TEST_F(RemoteObjectTest, AlwaysConnectedEndpointNeverSuspendsDelivery) {
  auto endpoint = makeEndpoint(/*alwaysConnected=*/true);
  env.runUntilIdle();
  EXPECT_TRUE(endpoint->isAlwaysConnected());
  EXPECT_FALSE(endpoint->isIncomingMessageDeliveryQueueSuspended());

  // No account, no device and no setDisconnected(false): being always connected is enough for a
  // connected-only handler to run.
  phone->sendRequest(kService, TestEndpoint::kConnectedRequestType, platform::dataFromString("a"));
  env.runUntilIdle();
  EXPECT_EQ(events->count("connectedHandler:a"), 1u);
}

TEST_F(RemoteObjectTest, BecomingAlwaysConnectedReleasesParkedMessages) {
  auto endpoint = makeEndpoint();
  phone->sendRequest(kService, TestEndpoint::kConnectedRequestType, platform::dataFromString("parked"));
  env.runUntilIdle();
  EXPECT_EQ(events->count("connectedHandler:parked"), 0u);
  // This alone releases the message. The endpoint is never opened and no phone is paired.
  endpoint->setIsAlwaysConnected(true);
  env.runUntilIdle();
  EXPECT_EQ(events->count("connectedHandler:parked"), 1u);
  EXPECT_FALSE(endpoint->isIncomingMessageDeliveryQueueSuspended());
  // Going back does not park anything by itself.
  endpoint->setIsAlwaysConnected(false);
  env.runUntilIdle();
  EXPECT_FALSE(endpoint->isIncomingMessageDeliveryQueueSuspended());
}

TEST_F(RemoteObjectTest, OpeningWithAPairedPhoneAnnouncesAvailabilityAndEdges) {
  auto uuid = pairPhone();
  auto endpoint = makeEndpoint();
  env.runUntilIdle();
  // Drops what creation logged, so the counts of one below cover the opening alone.
  events->clear();

  endpoint->setDisconnected(false);
  env.runUntilIdle();

  auto seen = events->events();
  EXPECT_EQ(events->count("available"), 1u);
  EXPECT_EQ(events->count("nearby:YES"), 1u);
  EXPECT_EQ(events->count("connected:YES"), 1u);
  ASSERT_NE(endpoint->defaultPairedDevice(), nullptr);
  EXPECT_EQ(endpoint->defaultPairedDevice()->nsuuid(), uuid);
  EXPECT_TRUE(endpoint->isMXRConnectedNotification());
  EXPECT_FALSE(endpoint->isIncomingMessageDeliveryQueueSuspended());
  EXPECT_TRUE(logs.contains(std::string("Disconnected=0, for ") + kService));
}

TEST_F(RemoteObjectTest, ClosingAnAvailableEndpointWithdrawsEverythingAndReopeningRestoresIt) {
  auto endpoint = openAvailableEndpoint();
  events->clear();

  endpoint->setDisconnected(true);
  env.runUntilIdle();
  EXPECT_EQ(events->count("unavailable"), 1u);
  EXPECT_EQ(events->count("nearby:NO"), 1u);
  EXPECT_EQ(events->count("connected:NO"), 1u);
  EXPECT_EQ(endpoint->defaultPairedDevice(), nullptr);
  EXPECT_TRUE(logs.contains(std::string(kService) + ": Firing MXR Unavailable delegate because disconnected"));

  // Sent after closing, so it has to survive on the suspended queue until the endpoint is opened
  // again.
  phone->sendRequest(kService, TestEndpoint::kConnectedRequestType, platform::dataFromString("parked"));
  env.runUntilIdle();
  EXPECT_EQ(events->count("connectedHandler:parked"), 0u);

  events->clear();
  endpoint->setDisconnected(false);
  env.runUntilIdle();
  auto seen = events->events();
  // Both searches use the local copy, because iterators from two events() calls would belong to
  // different vectors and could not be compared.
  auto available = std::find(seen.begin(), seen.end(), "available");
  auto released = std::find(seen.begin(), seen.end(), "connectedHandler:parked");
  ASSERT_NE(available, seen.end());
  // If the message never came out, released would be the end iterator and the comparison below
  // would pass wrongly.
  ASSERT_NE(released, seen.end());
  // The delegate hears of availability before any parked message runs, so a handler can rely on
  // that call having been made.
  EXPECT_LT(available, released);
  EXPECT_EQ(events->count("nearby:YES"), 1u);
}

TEST_F(RemoteObjectTest, InvalidateFailsEveryPendingSendOnceAndSecondCallIsQuiet) {
  auto endpoint = openAvailableEndpoint();
  phone->setLinkUp(false);  // sends stay pending
  env.runUntilIdle();

  std::vector<platform::ErrorRef> completions;
  int responses = 0;
  int nonNullResponses = 0;
  // Two sends show that invalidation works through all pending sends and does not stop at the
  // first.
  for (int i = 0; i < 2; ++i) {
    endpoint
        ->sendRequest_type_withTimeout_withResponseTimeout_withDescription_onlyOneFor_priority_toMXRBTUUID_didSend_andResponse(
            VKProtobufMessage(platform::dataFromString("q"), "TestRequest"), TestEndpoint::kPairedType, std::nullopt,
            60.0, std::nullopt, std::nullopt, kVKRemoteObjectDefaultPriority, *phoneUUID,
            [&](const platform::ErrorRef& e) { completions.push_back(e); },
            [&](const VKRemoteObjectMessageRef& m) {
              ++responses;
              if (m) ++nonNullResponses;
            });
  }
  env.runUntilIdle();
  // Each waiting send holds a response timer of its own.
  EXPECT_EQ(endpoint->responseTimerCount(), 2u);

  endpoint->invalidate();
  env.runUntilIdle();
  ASSERT_EQ(completions.size(), 2u);
  for (const auto& e : completions) {
    // Gives the row number from the element's address: the second error lies one past the start,
    // so it reads "row 1". The loop has to bind by reference, since a copy would have an unrelated
    // address.
    SCOPED_TRACE(::testing::Message() << "row " << (&e - std::data(completions)));
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->is("com.orvix.veskregistryd", 567));
    EXPECT_EQ(e->localizedDescription(), "VKRemoteObject invalidated");
  }
  EXPECT_EQ(responses, 2);
  // Both response blocks were called, but with a null message: that is how a sender learns no
  // answer will come. Response blocks must therefore accept null.
  EXPECT_EQ(nonNullResponses, 0);
  EXPECT_EQ(endpoint->service(), nullptr);
  // Invalidation leaves delivery resumed even though the endpoint is no longer available.
  EXPECT_FALSE(endpoint->isIncomingMessageDeliveryQueueSuspended());
  EXPECT_TRUE(logs.contains(std::string("Invalidating VKRemoteObject service ") + kService + "- complete"));

  // Timers are gone: advancing past their deadline calls nothing more.
  env.advance(120);
  // By now 120 has passed, beyond the response timeout of 60.0. Both counts must stay at 2, so
  // neither an old timer nor the repeated call may complete a send again.
  endpoint->invalidate();
  env.runUntilIdle();
  EXPECT_EQ(completions.size(), 2u);
  EXPECT_EQ(responses, 2);

  // Later sends find no service and fail as having no device.
  platform::ErrorRef late;
  endpoint->sendRequest_type_toMXRBTUUID_didSend(VKProtobufMessage(platform::dataFromString("x"), "TestRequest"),
                                                 TestEndpoint::kPairedType, *phoneUUID,
                                                 [&](const platform::ErrorRef& e) { late = e; });
  env.runUntilIdle();
  ASSERT_NE(late, nullptr);
  EXPECT_TRUE(late->is("com.orvix.veskregistry.mxr.nodefaultpaireddevice", 2));
  // No delegate calls after invalidation.
  events->clear();
  // On an open endpoint a device report repeats "available", so an empty log here shows that the
  // delegate is cut off.
  phone->updateDevice(*phoneUUID, [](platform::mxr::DeviceFacts& f) { f.name = "Renamed"; });
  env.runUntilIdle();
  EXPECT_TRUE(events->events().empty());
}

TEST_F(RemoteObjectTest, ObserversAreWeakAndRemovedOneEntryAtATime) {
  auto endpoint = makeEndpoint();
  auto observerLog = std::make_shared<EventLog>();
  auto observer = std::make_shared<RecordingDelegate>(observerLog, "obs:");
  auto gone = std::make_shared<RecordingDelegate>(observerLog, "gone:");
  endpoint->addConnectivityObserver(observer);
  // Adding the same observer again makes a second entry, so three are counted although only two
  // objects exist.
  endpoint->addConnectivityObserver(observer);
  endpoint->addConnectivityObserver(gone);
  env.runUntilIdle();
  EXPECT_EQ(endpoint->connectivityObservers().size(), 3u);

  gone.reset();
  endpoint->removeConnectivityObserver(observer);
  // Three entries less one removed and one whose object is gone leaves one. Removal takes a single
  // entry, not every entry for that observer.
  EXPECT_EQ(endpoint->connectivityObservers().size(), 1u);

  pairPhone();
  env.runUntilIdle();
  endpoint->setDisconnected(false);
  env.runUntilIdle();
  // The entry left over from the double registration yields exactly one call; had both stayed, the
  // count would be 2.
  EXPECT_EQ(observerLog->count("obs:available"), 1u);
  EXPECT_EQ(observerLog->count("gone:available"), 0u);
  // Device-set changes go to the delegate only.
  EXPECT_GE(events->count("devicesChanged"), 1u);
  EXPECT_EQ(observerLog->count("obs:devicesChanged"), 0u);
}

TEST_F(RemoteObjectTest, SnapshotKeepsTheFactsOfItsMoment) {
  auto facts = phoneFacts();
  // Starts as not nearby, so the update below gives the live device a value that differs from the
  // snapshot's.
  facts.nearby = false;
  auto device = std::make_shared<platform::mxr::Device>(facts);
  auto snapshot = VKImmutableMXRDevice::initWithMXRDevice(device);
  // A null device gives a null snapshot, so callers have to check the result.
  EXPECT_EQ(VKImmutableMXRDevice::initWithMXRDevice(nullptr), nullptr);

  device->update([](platform::mxr::DeviceFacts& f) { f.nearby = true; });
  EXPECT_FALSE(snapshot->isNearby());

  auto renamed = platform::UUID::random();
  // The exception to the frozen facts: setting the identifier changes the snapshot and also the
  // device it was made from.
  snapshot->setNSUUID(renamed);
  EXPECT_EQ(snapshot->nsuuid(), renamed);
  EXPECT_EQ(device->uuid(), renamed);
  // The text still says "nearby: NO" after the device became nearby, so the description is built
  // from the frozen facts.
  EXPECT_NE(snapshot->description().find("name: Phone build: 21A100 ppv: 1-7 (7) isDpd: YES isActive: YES "
                                          "nearby: NO connected: YES"),
            std::string::npos)
      << snapshot->description();
}

}  // namespace
}  // namespace remote_object_testing

namespace remote_object_testing {
namespace {

using RemoteObjectDeathTest = RemoteObjectTest;

// A service report from anywhere but the service queue would race the send tables.
TEST_F(RemoteObjectDeathTest, AServiceReportOffTheServiceQueueStopsTheProcess) {
  // The alias gives this suite a name ending in DeathTest, which GoogleTest runs ahead of the
  // other suites.
  auto endpoint = makeEndpoint();
  // Finishes the creation work first, so that the direct call is what ends the child. EXPECT_DEATH
  // runs its statement in that child, so this process keeps a working endpoint for TearDown. The
  // expected text is a regular expression, in which the dots of the service name match any
  // character.
  env.runUntilIdle();
  // Called from the test's thread, on no queue: the dying child starts no threads.
  EXPECT_DEATH(endpoint->serviceAllowedTrafficClassifiersReset(nullptr),
               std::string("VKRemoteObject::serviceAllowedTrafficClassifiersReset: must run on queue \"") + kService);
}

}  // namespace
}  // namespace remote_object_testing
