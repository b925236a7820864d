/*
 * Drives a connector manager and its handles through discovery, connection, loss and release
 * against a simulated radio. A test takes a handle, lets simulated time pass and then compares
 * three records: the states told to the owner, the connect and cancel requests seen by the air,
 * and the discoverers made by TestScan. Demand comes from live handles: while one exists the
 * manager looks for the peer and reconnects, and once it is invalidated a grace period runs before
 * the link is let go. Objects are made, invalidated and released on the factory queue. A second,
 * parameterized suite checks how the grace period is read from a preference.
 */
#include <gtest/gtest.h>

#include "daemon/bluetooth/EPPeripheralConnector.h"
#include "daemon/bluetooth/tests/connector_support.h"
#include "daemon/foundation/VKPreferences.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/temp_dir.h"

namespace {

using platform::bluetooth::ManagerState;

const platform::UUID kPhoneID = *platform::UUID::fromString("A1A1A1A1-2222-3333-4444-555555555555");
const platform::UUID kOtherID = *platform::UUID::fromString("B2B2B2B2-2222-3333-4444-555555555555");

class ConnectorTest : public ::testing::Test, public AirFixtureBase {
 protected:
  void SetUp() override {
    dir.usePlatformDirectories();
    factory = theFactory(env);
    scan->install();
    phone = air->addPhone(kPhoneID);
  }
  void TearDown() override {
    // The handle is released before its manager, and both on the factory queue.
    onFactoryQueue(env, [&] {
      connector.reset();
      manager.reset();
    });
    // Releasing discoverers queues a scan update, and a released handle may leave the grace timer
    // running, one second by default. Ten seconds lets both finish while the scan is still
    // installed as the connectors' discovery.
    env.advance(10);
    TestScan::uninstall();
  }

  // A manager from the registry and one handle of it, owned by `owner`.
  void takeConnector(const std::shared_ptr<RecordingOwner>& owner) {
    onFactoryQueue(env, [&] {
      manager = EPPeripheralConnectorManagerFactory::sharedConnectorManagerFactory()->connectorManagerWithUuid(kPhoneID);
      connector = manager->newConnectorWithDelegate(owner);
    });
  }
  // Counts per peer over the whole test, so a reconnect shows up as 2 where the first link alone
  // gives 1.
  size_t connectRequestsTo(const platform::UUID& id) const {
    size_t n = 0;
    for (const auto& r : air->connectRequests()) n += r == id ? 1 : 0;
    return n;
  }
  bool linked() const { return manager->state() == EPPeripheralConnectorStateConnected; }
  // The phone advertises and a connector owned by `owner` links to it; whether it did.
  bool linkConnector(const std::shared_ptr<RecordingOwner>& owner) {
    // Advertising starts before the handle is taken, so the first scan can find the phone and one
    // second is enough to link. Callers wrap this in ASSERT_TRUE, as their later call indexes
    // assume that owner->calls[0] is the first "available".
    phone->startAdvertising("phone", {});
    takeConnector(owner);
    env.advance(1);
    return linked();
  }

  platform::testing::TempDir dir;
  std::shared_ptr<EPFactory> factory;
  std::shared_ptr<TestScan> scan = std::make_shared<TestScan>();
  platform::bluetooth::sim::RemotePhoneRef phone;
  std::shared_ptr<EPPeripheralConnectorManager> manager;
  std::shared_ptr<EPPeripheralConnector> connector;
};

TEST_F(ConnectorTest, WaitsInDiscoveringUntilTheScanSeesThePeerThenConnects) {
  auto owner = std::make_shared<RecordingOwner>();
  takeConnector(owner);
  // The phone exists but is not advertising yet, so the scan has nothing to report and the manager
  // has to stay in discovery without attempting a connection or calling the owner.
  env.advance(3);
  EXPECT_EQ(manager->state(), EPPeripheralConnectorStateDiscovering);
  EXPECT_EQ(connector->availability(), EPResourceAvailabilityResourceIsBecomingAvailable);
  EXPECT_TRUE(owner->calls.empty());
  EXPECT_EQ(scan->proximitySettings, std::vector<bool>{false});
  EXPECT_EQ(scan->liveDiscoverers(), 1u);
  EXPECT_TRUE(air->connectRequests().empty());

  phone->startAdvertising("phone", {});
  env.advance(1);
  EXPECT_EQ(manager->state(), EPPeripheralConnectorStateConnected);
  ASSERT_EQ(owner->calls.size(), 1u);
  EXPECT_EQ(owner->calls[0].availability, EPResourceAvailabilityResourceIsAvailable);
  EXPECT_EQ(owner->calls[0].error, nullptr);
  EXPECT_TRUE(manager->isConnected());
  EXPECT_TRUE(EPPeripheralConnectorManagerFactory::sharedConnectorManagerFactory()->isConnected(kPhoneID));
  EXPECT_FALSE(EPPeripheralConnectorManagerFactory::sharedConnectorManagerFactory()->isConnected(kOtherID));
  // Found: scanning for this connector ended.
  EXPECT_EQ(scan->liveDiscoverers(), 0u);
  EXPECT_EQ(connectRequestsTo(kPhoneID), 1u);
}

TEST_F(ConnectorTest, PowerLossDropsToZeroAndPowerReturnReconnects) {
  auto owner = std::make_shared<RecordingOwner>();
  ASSERT_TRUE(linkConnector(owner));

  air->setPowerState(ManagerState::PoweredOff);
  env.advance(5);
  EXPECT_EQ(manager->state(), EPPeripheralConnectorStateDisconnected);
  EXPECT_EQ(connector->availability(), EPResourceAvailabilityResourceIsBecomingAvailable);
  ASSERT_EQ(owner->calls.size(), 2u);
  EXPECT_EQ(owner->calls[1].availability, EPResourceAvailabilityResourceIsBecomingAvailable);
  // No error reaches the owners: a failure is only "not connected".
  EXPECT_EQ(owner->calls[1].error, nullptr);
  EXPECT_FALSE(manager->isConnected());

  air->setPowerState(ManagerState::PoweredOn);
  env.advance(2);
  EXPECT_TRUE(linked());
  EXPECT_EQ(connector->availability(), EPResourceAvailabilityResourceIsAvailable);
  // One request made the first link and one followed the return of power. A count above 2 would
  // mean repeated attempts while the radio was off or just back.
  EXPECT_EQ(connectRequestsTo(kPhoneID), 2u);
}

TEST_F(ConnectorTest, ADroppedLinkIsRediscoveredAndReconnectedWhileDemandLasts) {
  auto owner = std::make_shared<RecordingOwner>();
  ASSERT_TRUE(linkConnector(owner));
  phone->dropLink();
  env.advance(2);
  EXPECT_TRUE(linked());
  EXPECT_EQ(connectRequestsTo(kPhoneID), 2u);
  // Call 0 is the first link, call 1 the loss and call 2 the new link. The handle is the same
  // throughout, so the owner sees the reconnect without asking for it.
  ASSERT_EQ(owner->calls.size(), 3u);
  EXPECT_EQ(owner->calls[1].availability, EPResourceAvailabilityResourceIsBecomingAvailable);
  EXPECT_EQ(owner->calls[2].availability, EPResourceAvailabilityResourceIsAvailable);
}

TEST_F(ConnectorTest, AUserBackWithinTheGracePeriodFindsTheConnectionUp) {
  auto first = std::make_shared<RecordingOwner>();
  ASSERT_TRUE(linkConnector(first));

  onFactoryQueue(env, [&] { connector->invalidate(); });
  // No preference is set, so the grace period is its default of 1 second. Half a second later the
  // link is still up, and the new owner is told "available" within the queue block that makes its
  // handle, with no second connect request.
  env.advance(0.5);
  auto second = std::make_shared<RecordingOwner>();
  onFactoryQueue(env, [&] { connector = manager->newConnectorWithDelegate(second); });
  ASSERT_EQ(second->calls.size(), 1u);
  EXPECT_EQ(second->calls[0].availability, EPResourceAvailabilityResourceIsAvailable);
  EXPECT_EQ(connectRequestsTo(kPhoneID), 1u);
  EXPECT_TRUE(air->cancelRequests().empty());

  // Gone for longer than the grace period: the connection is let go, without force.
  onFactoryQueue(env, [&] { connector->invalidate(); });
  // 0.9 s is still inside the 1 s grace period, and the next 0.2 s brings the total to 1.1 s, just
  // past it. The pair of steps pins the timer from both sides. It also shows that the period
  // starts anew at this invalidation and is not shortened by the earlier one.
  env.advance(0.9);
  EXPECT_TRUE(air->cancelRequests().empty());
  env.advance(0.2);
  ASSERT_EQ(air->cancelRequests().size(), 1u);
  EXPECT_EQ(air->cancelRequests()[0], std::make_pair(kPhoneID, false));
  EXPECT_EQ(manager->state(), EPPeripheralConnectorStateDisconnected);
  EXPECT_EQ(air->liveCentralManagerCount(), 0u);

  // Once nobody keeps the manager, the registry reports the peer as not connected.
  std::weak_ptr<EPPeripheralConnectorManager> weak = manager;
  onFactoryQueue(env, [&] {
    connector.reset();
    manager.reset();
  });
  // The registry does not own its managers: dropping the test's two references is enough to
  // destroy this one.
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(EPPeripheralConnectorManagerFactory::sharedConnectorManagerFactory()->isConnected(kPhoneID));
}

TEST_F(ConnectorTest, ForcedDisconnectSkipsTheTimerAndCancelsWithForceOnce) {
  auto owner = std::make_shared<RecordingOwner>();
  ASSERT_TRUE(linkConnector(owner));
  platform::testing::LogCapture logs;
  onFactoryQueue(env, [&] {
    // The flag has to be set before the invalidation, as that is when the manager chooses between
    // the timer and an immediate cancel. No time is advanced afterwards, so the cancel checked
    // below cannot have come from the timer.
    connector->setPeripheralConnectorShouldForceDisconnect();
    connector->invalidate();
  });
  ASSERT_EQ(air->cancelRequests().size(), 1u);
  EXPECT_EQ(air->cancelRequests()[0], std::make_pair(kPhoneID, true));
  EXPECT_TRUE(logs.contains("_forceDisconnect set. Skipping setting timer."));
  EXPECT_FALSE(logs.contains("Starting connection persistence timer"));
  // The force request is used up by the one disconnect, so a later ordinary release is not forced
  // by it.
  EXPECT_FALSE(manager->forceDisconnect());
}

TEST_F(ConnectorTest, PeripheralInvalidatedWhileConnectedStartsOverFromDisconnected) {
  auto owner = std::make_shared<RecordingOwner>();
  ASSERT_TRUE(linkConnector(owner));
  platform::testing::LogCapture logs;
  onFactoryQueue(env, [&] {
    // The state is checked inside the same block because the manager moves on once the block ends:
    // after it, the link is already up again.
    connector->peripheralWasInvalidated();
    // isConnected follows the state the latest update began in, not the state itself.
    EXPECT_EQ(manager->state(), EPPeripheralConnectorStateDisconnected);
    EXPECT_TRUE(manager->isConnected());
  });
  EXPECT_TRUE(linked());
  EXPECT_TRUE(logs.contains("update EPPeripheralConnectorStateDisconnected"));
  EXPECT_TRUE(logs.contains("update EPPeripheralConnectorStateDiscovering"));
  EXPECT_EQ(connectRequestsTo(kPhoneID), 2u);
  // One discoverer served the first link and one the restart, which shows that starting over goes
  // through discovery again and does not reuse the old peripheral.
  EXPECT_EQ(scan->discoverersMade, 2);
}

TEST_F(ConnectorTest, TheRegistryKeepsOneManagerPerIdentifierOnlyWhileSomeoneHoldsIt) {
  auto& registry = EPPeripheralConnectorManagerFactory::sharedConnectorManagerFactory();
  std::shared_ptr<EPPeripheralConnectorManager> a, b, c;
  platform::testing::LogCapture logs;
  onFactoryQueue(env, [&] {
    a = registry->connectorManagerWithUuid(kPhoneID);
    b = registry->connectorManagerWithUuid(kPhoneID);
    c = registry->connectorManagerWithUuid(kOtherID);
  });
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(logs.count("Reusing existing EPPeripheralConnectorManager"), 1u);
  std::weak_ptr<EPPeripheralConnectorManager> weak = a;
  onFactoryQueue(env, [&] {
    a.reset();
    b.reset();
  });
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(registry->isConnected(kPhoneID));
  onFactoryQueue(env, [&] { a = registry->connectorManagerWithUuid(kPhoneID); });
  // The three creations are the first manager for kPhoneID, the one for kOtherID, and a new one
  // for kPhoneID after the first had gone. The request for `b` was a reuse and does not count.
  EXPECT_EQ(logs.count("Created new EPPeripheralConnectorManager"), 3u);
  onFactoryQueue(env, [&] {
    a.reset();
    c.reset();
  });
}

TEST_F(ConnectorTest, StateNames) {
  EXPECT_EQ(EPPeripheralConnectorManager::stringForEPPeripheralConnectorState(0), "EPPeripheralConnectorStateDisconnected");
  EXPECT_EQ(EPPeripheralConnectorManager::stringForEPPeripheralConnectorState(3), "EPPeripheralConnectorStateConnected");
  EXPECT_EQ(EPPeripheralConnectorManager::stringForEPPeripheralConnectorState(4), "EPPeripheralConnectorState unknown");
}

// One preference value and the grace period expected from it, in seconds. A `preference` of
// nullopt leaves the key unwritten, which differs from writing a zero.
struct PersistenceCase {
  const char* name;
  std::optional<platform::Value> preference;
  double seconds;
};
// GoogleTest finds this overload by name and prints the case name in failure messages instead of
// the raw bytes of the struct.
void PrintTo(const PersistenceCase& c, std::ostream* os) { *os << c.name; }

class ConnectorPersistenceTest : public ::testing::TestWithParam<PersistenceCase> {};

TEST_P(ConnectorPersistenceTest, GracePeriodComesFromThePreference) {
  const auto& c = GetParam();
  platform::testing::TaskEnvironment env;
  platform::testing::TempDir dir;
  dir.usePlatformDirectories();
  auto factory = theFactory(env);
  if (c.preference) {
    auto preferences = VKPreferences::initWithDomain("com.orvix.VeskRegistry");
    preferences->setObject_forKeyedSubscript(*c.preference, "connectPersistenceTimerDurationMilliseconds");
    // The value is written and flushed before the manager is made, so that it is in place when the
    // manager takes its duration from it.
    preferences->synchronize();
    env.runUntilIdle();
  }
  std::shared_ptr<EPPeripheralConnectorManager> manager;
  onFactoryQueue(env, [&] { manager = EPPeripheralConnectorManager::initWithUuid(kPhoneID); });
  EXPECT_DOUBLE_EQ(manager->connectPersistenceTimerDuration(), c.seconds);
  onFactoryQueue(env, [&] { manager.reset(); });
}

// The preference is in milliseconds and the duration in seconds, so 2500 gives 2.5. Zero is a
// valid value and means no grace period. A missing key, a negative number, a string and the
// fractional 12.5 all fall back to 1.0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectorPersistenceTest,
    ::testing::Values(PersistenceCase{"Absent", std::nullopt, 1.0},
                      PersistenceCase{"Milliseconds", platform::Value(int64_t{2500}), 2.5},
                      PersistenceCase{"Zero", platform::Value(int64_t{0}), 0.0},
                      PersistenceCase{"Negative", platform::Value(int64_t{-5}), 1.0},
                      PersistenceCase{"NotANumber", platform::Value("2500"), 1.0},
                      PersistenceCase{"Fractional", platform::Value(12.5), 1.0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
