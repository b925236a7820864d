/*
 * Drives the discoverer manager from outside: a discoverer or connector makes it scan, simulated
 * phones produce sightings, and the owner records what comes back. The tests follow the scan's
 * options, the watchdog for silent scans, the count of pairing failures, and the release of scan,
 * power assertion and central. Discoverers and settings change on the factory queue, apart from
 * one test that lets go elsewhere. Scan state is then read from the manager and from the simulated
 * air, so both sides have to agree.
 */
#include "daemon/bluetooth/EPDiscovererManager.h"

#include <gtest/gtest.h>

#include "daemon/bluetooth/EPFactory.h"
#include "daemon/bluetooth/EPPeripheralConnector.h"
#include "daemon/bluetooth/tests/device_support.h"
#include "daemon/foundation/VKPowerAssertion.h"
#include "platform/testing/log_capture.h"

namespace {

using platform::Value;
using Events = std::vector<std::string>;
namespace bt = platform::bluetooth;

const platform::UUID kPhoneID = *platform::UUID::fromString("F6F6F6F6-2222-3333-4444-555555555555");

// Keeps each callback as a short word in order of arrival, so one comparison checks what was
// reported, in which order, and that nothing else came.
class DiscovererOwner : public EPDiscovererDelegate {
 public:
  std::string className() const override { return "DiscovererOwner"; }
  void discoverer_deviceDidAppear(const std::shared_ptr<EPDiscoverer>&, const EPDeviceRef& d) override {
    events.push_back("appear " + d->name().value_or(""));
  }
  void discoverer_deviceDidBecomeDisplayable(const std::shared_ptr<EPDiscoverer>&, const EPDeviceRef&) override {
    events.push_back("displayable");
  }
  void discoverer_deviceDidBecomeProximate(const std::shared_ptr<EPDiscoverer>&, const EPDeviceRef&) override {
    events.push_back("proximate");
  }
  void discoverer_deviceDidDisappear(const std::shared_ptr<EPDiscoverer>&, const EPDeviceRef&) override {
    events.push_back("disappear");
  }
  // The failure and working callbacks are each paired with an implements_ question; both are
  // answered with true because the tests count on receiving them.
  bool implements_discovererBluetoothMayHaveFailed() const override { return true; }
  void discovererBluetoothMayHaveFailed(const std::shared_ptr<EPDiscoverer>&) override { events.push_back("failed"); }
  bool implements_discovererBluetoothIsWorking() const override { return true; }
  void discovererBluetoothIsWorking(const std::shared_ptr<EPDiscoverer>&) override { events.push_back("working"); }
  // Hands over the events and leaves an empty list, so the next check sees only what happened
  // since.
  Events take() { return std::exchange(events, {}); }
  Events events;
};

class DiscovererTest : public ::testing::Test, public AirFixtureBase {
 protected:
  void SetUp() override {
    factory = theFactory(env);
    manager = factory->discovererManager();
  }
  // The factory's manager can outlive a test, so the identifier list and the proximity flag are
  // put back by hand. The discoverer goes first, because a changed identifier list restarts the
  // scan while one is alive.
  void TearDown() override {
    onFactoryQueue(env, [&] {
      discoverer.reset();
      manager->setDiscoverDeviceUUIDs(std::nullopt);
      manager->setScanForProximity(false);
      manager->clear();
      manager->update();  // lets the central go with the emptied collection
    });
    env.runUntilIdle();
    ASSERT_FALSE(manager->hasCentral());
  }
  // Running until idle lets the work queued by the new discoverer finish before a test looks at
  // the scan.
  void startDiscovering() {
    onFactoryQueue(env, [&] { discoverer = factory->newDiscovererWithDelegate(owner); });
    env.runUntilIdle();
  }
  // The default of -60 is in range but not proximate; a test that wants the proximate event passes
  // a stronger value. The advertised service is the one a scan without identifiers filters for.
  bt::sim::RemotePhoneRef advertisingPhone(int rssi = -60) {
    auto phone = air->addPhone(kPhoneID, rssi);
    phone->startAdvertising(std::string("Phone"), {EPPairingServiceUUID()});
    return phone;
  }

  std::shared_ptr<EPFactory> factory;
  std::shared_ptr<EPDiscovererManager> manager;
  std::shared_ptr<DiscovererOwner> owner = std::make_shared<DiscovererOwner>();
  // Dropping this reference is how the tests end discovery, since the manager stops scanning when
  // its last discoverer goes.
  std::shared_ptr<EPDiscoverer> discoverer;
};

TEST_F(DiscovererTest, FirstDiscovererStartsAScanForThePairingService) {
  startDiscovering();
  EXPECT_TRUE(manager->isScanning());
  EXPECT_EQ(air->scanningCentralCount(), 1u);
  EXPECT_EQ(air->lastScanServices(), std::vector<platform::UUID>{EPPairingServiceUUID()});
  auto options = air->lastScanOptions();
  EXPECT_EQ(options[Value(bt::ScanOption::kAllowDuplicates)], Value(true));
  EXPECT_EQ(options[Value(bt::ScanOption::kPrivilegedDaemon)], Value(true));
  // The peers option appears only in an identifier scan; here the service filter does the
  // selecting.
  EXPECT_EQ(options.count(Value(bt::ScanOption::kPeers)), 0u);
  EXPECT_TRUE(manager->holdsPowerAssertion());

  // An advertising phone reaches the owner through the collection.
  advertisingPhone(-40);
  // At -40 the phone clears both thresholds and carries a name, so its appearance raises all three
  // events, in the order checked here.
  env.advance(1.0);
  EXPECT_EQ(owner->take(), (Events{"appear Phone", "displayable", "proximate"}));
  EXPECT_EQ(discoverer->devices().size(), 1u);
  EXPECT_EQ(discoverer->proximateDevices().size(), 1u);
}

// With identifiers set, the selection moves from the service list to the peers option, so the
// service list has to be empty.
TEST_F(DiscovererTest, IdentifierScanHasNoServiceFilterAndNoWatchdog) {
  onFactoryQueue(env, [&] { factory->setDiscovererDeviceUUIDs(std::vector<platform::UUID>{kPhoneID}); });
  startDiscovering();
  EXPECT_TRUE(air->lastScanServices().empty());
  EXPECT_EQ(air->lastScanOptions()[Value(bt::ScanOption::kPeers)], Value(Value::Array{Value(kPhoneID)}));
  // Twelve seconds of silence are more than a service scan is allowed before it reports a failure,
  // yet nothing may be reported here.
  env.advance(12.0);
  EXPECT_TRUE(owner->take().empty());

  // Capturing starts after the first list was set, so only the next two calls can log. Setting an
  // equal list leaves the scan alone; taking the list away stops it and starts one with the
  // service filter.
  platform::testing::LogCapture logs;
  onFactoryQueue(env, [&] { factory->setDiscovererDeviceUUIDs(std::vector<platform::UUID>{kPhoneID}); });
  EXPECT_FALSE(logs.contains("Stopping the scan"));
  onFactoryQueue(env, [&] { factory->setDiscovererDeviceUUIDs(std::nullopt); });
  EXPECT_TRUE(logs.contains("Stopping the scan because the identifier list changed"));
  EXPECT_TRUE(manager->isScanning());
  EXPECT_EQ(air->lastScanServices(), std::vector<platform::UUID>{EPPairingServiceUUID()});
  EXPECT_EQ(factory->discovererDeviceUUIDs(), std::nullopt);
}

TEST_F(DiscovererTest, SilentScanReportsPossibleFailureOnce) {
  startDiscovering();
  // The limit for silence lies at ten seconds: nothing has come after 9.9, and the report is there
  // after 10.1.
  env.advance(9.9);
  EXPECT_TRUE(owner->take().empty());
  env.advance(0.2);
  EXPECT_EQ(owner->take(), (Events{"failed"}));
  EXPECT_EQ(manager->bluetoothState(), EPBluetoothStateMayHaveFailed);
  EXPECT_TRUE(manager->isScanning());  // the scan keeps running
  // A restart with a second silent period reports nothing new.
  onFactoryQueue(env, [&] { factory->setDiscovererShouldScanForProximity(true); });
  // Eleven seconds cover another full silent period, but the state already is
  // EPBluetoothStateMayHaveFailed and the owner hears only of changes.
  env.advance(11.0);
  EXPECT_TRUE(owner->take().empty());
}

// One report within twelve seconds is enough to keep the watchdog from reporting a failure, and
// the log line names that count of 1. A scan stopped after two seconds is logged as too short to
// judge instead.
TEST_F(DiscovererTest, WatchdogFiguresAreLoggedWhenTheScanStops) {
  struct Case {
    double stopAfter;
    const char* line;
  };
  for (const Case& c : {Case{12.0, "Discovery timer canceled. 1 discovery delegate calls received after 12.00 seconds"},
                        Case{2.0, "Not enough time discovering. 2.00"}}) {
    SCOPED_TRACE(c.line);
    air->setAdvertisingInterval(100.0);  // one report only
    auto phone = advertisingPhone();
    startDiscovering();
    env.advance(c.stopAfter);
    EXPECT_TRUE(std::find(owner->events.begin(), owner->events.end(), "failed") == owner->events.end());
    // Capturing starts just before the discoverer goes, so the line found must come from this
    // stop.
    platform::testing::LogCapture logs;
    onFactoryQueue(env, [&] { discoverer.reset(); });
    EXPECT_TRUE(logs.contains(c.line));
    EXPECT_FALSE(manager->isScanning());
    // The next row adds a phone with the same identifier, so the phone, the held device and the
    // recorded events are all removed first.
    air->removePhone(kPhoneID);
    onFactoryQueue(env, [&] { manager->clear(); });
    owner->take();
  }
}

// Counts failures in a row: the first three pass silently, the fourth changes the state and is
// reported, the fifth changes nothing. One success sets the count back to 0 and reports that
// Bluetooth works.
TEST_F(DiscovererTest, FourthPairingFailureInARowReportsPossibleFailureAndSuccessReportsWorking) {
  startDiscovering();
  advertisingPhone();  // keeps the watchdog quiet
  env.advance(1.0);
  owner->take();
  auto collection = manager->deviceCollection();
  // The collection's callbacks are called by hand, which sets the number of failures exactly
  // without any real pairing.
  onFactoryQueue(env, [&] {
    for (int i = 0; i < 3; ++i) manager->collectionPairingFailure(collection);
  });
  EXPECT_TRUE(owner->take().empty());
  onFactoryQueue(env, [&] { manager->collectionPairingFailure(collection); });
  EXPECT_EQ(owner->take(), (Events{"failed"}));
  onFactoryQueue(env, [&] { manager->collectionPairingFailure(collection); });
  EXPECT_TRUE(owner->take().empty());
  onFactoryQueue(env, [&] { manager->collectionPairingSuccess(collection); });
  EXPECT_EQ(owner->take(), (Events{"working"}));
  EXPECT_EQ(manager->pairingFailures(), 0);

  // Without discoverers the state is forced to none and nothing is reported.
  onFactoryQueue(env, [&] { discoverer.reset(); });
  EXPECT_EQ(manager->bluetoothState(), EPBluetoothStateNone);
  // Five failures would be enough for a report, so the state staying at none is due to the missing
  // discoverer.
  onFactoryQueue(env, [&] {
    for (int i = 0; i < 5; ++i) manager->collectionPairingFailure(collection);
  });
  EXPECT_EQ(manager->bluetoothState(), EPBluetoothStateNone);
}

// Scan and power assertion end with the last discoverer, but the central stays as long as a device
// is held.
TEST_F(DiscovererTest, LastDiscovererGoingStopsTheScanAndTheCentralGoesWithTheLastDevice) {
  advertisingPhone();
  startDiscovering();
  env.advance(1.0);
  EXPECT_EQ(manager->devicesDictionary().size(), 1u);
  onFactoryQueue(env, [&] { discoverer.reset(); });
  EXPECT_FALSE(manager->isScanning());
  EXPECT_EQ(air->scanningCentralCount(), 0u);
  EXPECT_FALSE(manager->holdsPowerAssertion());
  EXPECT_TRUE(manager->hasCentral());  // a device is still held
  // The phone still advertises, but without a scan there are no new sightings, so the device
  // passes its five seconds and takes the central with it.
  env.advance(6.0);
  EXPECT_TRUE(manager->devicesDictionary().empty());
  EXPECT_FALSE(manager->hasCentral());
}

// An owner let go in a block of another queue drops its discoverer there: the manager
// hears of it on the factory queue.
TEST_F(DiscovererTest, ADiscovererLetGoOnAnotherQueueStopsTheScanOnTheFactoryQueue) {
  advertisingPhone();
  startDiscovering();
  ASSERT_TRUE(manager->isScanning());
  auto elsewhere = platform::DispatchQueue::create("test.elsewhere");
  // The last reference goes inside this block. Running until idle covers both the block and the
  // work it leads to on the factory queue, so the scan may be checked only afterwards.
  elsewhere->async([&] { discoverer.reset(); });
  env.runUntilIdle();
  EXPECT_FALSE(manager->isScanning());
  EXPECT_EQ(air->scanningCentralCount(), 0u);
}

TEST_F(DiscovererTest, PoweredOffEmptiesTheCollectionSilentlyAndScanningResumesOnPowerOn) {
  advertisingPhone();
  startDiscovering();
  env.advance(1.0);
  owner->take();
  air->setPowerState(bt::ManagerState::PoweredOff);
  env.runUntilIdle();
  EXPECT_FALSE(manager->isScanning());
  EXPECT_TRUE(manager->devicesDictionary().empty());
  // Losing power empties the collection without a disappear event, so owners can't rely on one for
  // each device that appeared.
  EXPECT_TRUE(owner->take().empty());
  air->setPowerState(bt::ManagerState::PoweredOn);
  env.advance(1.0);
  EXPECT_TRUE(manager->isScanning());
  // The emptied collection no longer knows the phone, so it appears anew; at -60 no proximate
  // event follows.
  EXPECT_EQ(owner->take(), (Events{"appear Phone", "displayable"}));
}

TEST_F(DiscovererTest, ConnectorsFindTheirPeerThroughTheScanAndAConnectedPeerNeverExpires) {
  // No discoverer is made in this test, so the scan has to come from the connector's need for its
  // peer.
  manager->installConnectorDiscovery();
  auto phone = advertisingPhone();
  auto connectorOwner = std::make_shared<RecordingOwner>();
  std::shared_ptr<EPPeripheralConnectorManager> connectors;
  std::shared_ptr<EPPeripheralConnector> connector;
  onFactoryQueue(env, [&] {
    connectors = EPPeripheralConnectorManagerFactory::sharedConnectorManagerFactory()->connectorManagerWithUuid(kPhoneID);
    connector = connectors->newConnectorWithDelegate(connectorOwner);
  });
  env.advance(1.0);
  ASSERT_FALSE(connectorOwner->calls.empty());
  EXPECT_EQ(connectorOwner->calls.back().availability, EPResourceAvailabilityResourceIsAvailable);
  ASSERT_EQ(manager->devicesDictionary().size(), 1u);
  auto device = manager->devicesDictionary().begin()->second;

  phone->stopAdvertising();  // no more sightings; the link stays
  EXPECT_TRUE(connectors->isConnected());
  double before = device->lastDiscoveredDate();
  // Ten seconds are twice the span after which a device without sightings expires. The connected
  // device stays, and its discovered date must have moved on without any advertisement.
  env.advance(10.0);
  onFactoryQueue(env, [&] { EXPECT_FALSE(device->isExpired()); });
  EXPECT_GT(device->lastDiscoveredDate(), before);
  // The connector is invalidated and released before its manager, all in one block on the factory
  // queue where both were made.
  onFactoryQueue(env, [&] {
    connector->invalidate();
    connector.reset();
    connectors.reset();
  });
  env.advance(10.0);
}

}  // namespace
