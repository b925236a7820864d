/*
 * Checks how one phone's peripheral events are spread over several observers, and that the
 * observer manager shares its connector manager with the registry. The manager is the peripheral's
 * delegate and passes events on to the owners of its live observers. The first test connects
 * through an observer's connector, runs a service discovery and compares what four owners heard;
 * calls into the objects run on the factory queue.
 */
#include <gtest/gtest.h>

#include "daemon/bluetooth/EPPeripheralObserver.h"
#include "daemon/bluetooth/tests/connector_support.h"
#include "platform/testing/temp_dir.h"

namespace {

using platform::bluetooth::CharacteristicRef;
using platform::bluetooth::PeripheralRef;

const platform::UUID kPhoneID = *platform::UUID::fromString("C3C3C3C3-2222-3333-4444-555555555555");
const platform::UUID kService = *platform::UUID::fromString("0000AAAA-0000-1000-8000-00805F9B34FB");
const platform::UUID kCharacteristic = *platform::UUID::fromString("0000BBBB-0000-1000-8000-00805F9B34FB");

// Takes both roles, resource owner and peripheral delegate. A plain RecordingOwner has just the
// first, which is how the test gets an observer whose owner cannot take peripheral events.
class PeerOwner : public RecordingOwner, public platform::bluetooth::PeripheralDelegate {
 public:
  std::string className() const override { return "PeerOwner"; }
  void peripheralDidDiscoverServices(const PeripheralRef& p, const platform::ErrorRef& e) override {
    events.push_back(e ? "services error" : "services");
    peripherals.push_back(p);
  }
  void peripheralDidUpdateValue(const PeripheralRef&, const CharacteristicRef&, const platform::ErrorRef&) override {
    events.push_back("value");
  }
  std::vector<std::string> events;
  std::vector<PeripheralRef> peripherals;
};

class ObserverTest : public ObservedPhoneTest {
 protected:
  ObserverTest() : ObservedPhoneTest(kPhoneID, 10) {}
  // Gives the simulated phone the service that the test later discovers.
  void preparePhone() override {
    phone->addCharacteristic(kService, kCharacteristic, platform::bluetooth::CharacteristicProperty::kRead,
                             platform::Data{1, 2});
  }
};

TEST_F(ObserverTest, EveryLiveObserverWhoseOwnerTakesTheEventsReceivesThem) {
  auto a = std::make_shared<PeerOwner>();
  auto b = std::make_shared<PeerOwner>();
  auto plain = std::make_shared<RecordingOwner>();
  auto late = std::make_shared<PeerOwner>();
  std::shared_ptr<EPPeripheralObserver> oa, ob, oplain, olate;
  onFactoryQueue(env, [&] {
    oa = observers->newObserverWithDelegate(a);
    ob = observers->newObserverWithDelegate(b);
    oplain = observers->newObserverWithDelegate(plain);
    olate = observers->newObserverWithDelegate(late);
    EXPECT_TRUE(a->calls.empty());  // told later, never inside the call
  });
  // Null-manager semantics: available right after creation.
  for (const auto& owner : {std::static_pointer_cast<RecordingOwner>(a), std::static_pointer_cast<RecordingOwner>(plain)}) {
    ASSERT_EQ(owner->calls.size(), 1u);
    EXPECT_EQ(owner->calls[0].availability, EPResourceAvailabilityResourceIsAvailable);
  }
  EXPECT_EQ(oa->peripheral(), known.peripheral);
  EXPECT_EQ(known.peripheral->delegate(), observers);
  // The test keeps its pointer to this observer, so the silence checked below comes from
  // invalidate() and not from destruction.
  onFactoryQueue(env, [&] { olate->invalidate(); });

  // Connected through an observer's connector, the peer's events arrive from the air.
  auto connectorOwner = std::make_shared<RecordingOwner>();
  std::shared_ptr<EPPeripheralConnector> connector;
  // The phone has to be advertising for the connector to reach it within the second that follows.
  phone->startAdvertising("phone", {});
  onFactoryQueue(env, [&] { connector = ob->newConnectorWithDelegate(connectorOwner); });
  env.advance(1);
  ASSERT_EQ(connector->availability(), EPResourceAvailabilityResourceIsAvailable);
  onFactoryQueue(env, [&] { known.peripheral->discoverServices({kService}); });
  EXPECT_EQ(a->events, std::vector<std::string>{"services"});
  EXPECT_EQ(b->events, std::vector<std::string>{"services"});
  EXPECT_EQ(a->peripherals[0], known.peripheral);  // the platform object, not the handle
  EXPECT_TRUE(late->events.empty());

  onFactoryQueue(env, [&] {
    // Calls the manager's delegate method directly instead of reading over the air; null for the
    // characteristic and the error will do, as PeerOwner ignores both.
    observers->peripheralDidUpdateValue(known.peripheral, nullptr, nullptr);
    connector.reset();
  });
  EXPECT_EQ(b->events.back(), "value");
  // Still just the availability call from creation: the events that reached the other owners added
  // nothing here.
  EXPECT_EQ(plain->calls.size(), 1u);
}

TEST_F(ObserverTest, TheConnectorManagerIsTakenOnceFromTheRegistry) {
  onFactoryQueue(env, [&] {
    auto first = observers->connectorManager();
    auto second = observers->connectorManager();
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
    // Asking the registry for the same identifier gives the same object, so connectors made
    // through the observers and elsewhere share one manager per phone.
    EXPECT_EQ(first, EPPeripheralConnectorManagerFactory::sharedConnectorManagerFactory()->connectorManagerWithUuid(kPhoneID));
    EXPECT_EQ(first->uuid(), kPhoneID);
  });
}

}  // namespace
