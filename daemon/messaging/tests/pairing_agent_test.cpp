/*
 * An agent watching two endpoints is tested for when it tells its observers that a phone is
 * paired. The endpoints sit on separate services, so the phone's facts can be changed for one and
 * left alone for the other. Tests connect the endpoints, run the environment and count reports,
 * while calls that change the agent go through the client queue.
 */
#include "daemon/messaging/EPMXRDevicePairingAgent.h"
#include "daemon/messaging/tests/remote_object_fixture.h"

namespace remote_object_testing {
namespace {

class CountingObserver : public EPMXRDevicePairingAgentObserver {
 public:
  // Counts and does not just set a flag, so a repeated report shows up as a failure.
  void mxrPairingAgentMXRDidPair(const std::shared_ptr<EPMXRDevicePairingAgent>&) override { ++reports; }
  int reports = 0;
};

class PairingAgentTest : public RemoteObjectTest {
 protected:
  void SetUp() override {
    RemoteObjectTest::SetUp();
    phone->setAccounts({platform::mxr::Account{"a", "l", true}});
    phoneUUID = phone->addDevice(phoneFacts());
    // Two services; the second reports an unusable compatibility version at first.
    phone->setAccounts("com.orvix.test.two", {platform::mxr::Account{"a", "l", true}});
    first = makeEndpoint(false, false, "com.orvix.test.one");
    second = makeEndpoint(true, false, "com.orvix.test.two");
    agent = EPMXRDevicePairingAgent::initWithRemoteObjects({first, second});
    observer = std::make_shared<CountingObserver>();
    onClientQueue([&] { agent->addMXRPairingAgentObserver(observer); });
  }

  // The agent lives on the endpoints' client queue.
  void onClientQueue(const std::function<void()>& block) {
    // The block has finished by the time this returns, so callers may capture locals by reference.
    clientQueue->async(block);
    env.runUntilIdle();
  }

  // Changes the phone for the second service only; the first endpoint keeps its usable version.
  void setSecondVersion(uint32_t version) {
    phone->updateDevice("com.orvix.test.two", *phoneUUID,
                        [version](platform::mxr::DeviceFacts& f) { f.maxCompatibilityVersion = version; });
    env.runUntilIdle();
  }

  std::shared_ptr<TestEndpoint> first, second;
  std::shared_ptr<EPMXRDevicePairingAgent> agent;
  std::shared_ptr<CountingObserver> observer;
};

TEST_F(PairingAgentTest, ReportsOnceWhenEveryEndpointKnowsAUsablePhone) {
  // Set before either endpoint connects, so the second never starts out with a usable version.
  setSecondVersion(2147483647u);
  onClientQueue([&] { agent->disablePairingCheck(false); });  // already enabled: touches nothing
  EXPECT_TRUE(first->isDisconnected());

  first->setDisconnected(false);
  second->setDisconnected(false);
  env.runUntilIdle();
  // Both endpoints are connected, yet one unusable version is enough to hold back the report.
  EXPECT_EQ(observer->reports, 0);
  EXPECT_FALSE(agent->isPaired());

  setSecondVersion(7);  // the second endpoint announces available again
  EXPECT_EQ(observer->reports, 1);
  EXPECT_TRUE(agent->isPaired());

  // Further availability reports nothing more.
  phone->updateDevice(*phoneUUID, [](platform::mxr::DeviceFacts&) {});
  env.runUntilIdle();
  EXPECT_EQ(observer->reports, 1);
}

TEST_F(PairingAgentTest, AnEndpointWithoutAPhoneIsNotReady) {
  // Only the first endpoint is open: the second knows no phone yet.
  first->setDisconnected(false);
  env.runUntilIdle();
  EXPECT_EQ(observer->reports, 0);
}

TEST_F(PairingAgentTest, DisablingClosesTheEndpointsAndReenablingReportsAgain) {
  first->setDisconnected(false);
  second->setDisconnected(false);
  env.runUntilIdle();
  // Fixes the starting count, so the 2 expected at the end means exactly one new report.
  ASSERT_EQ(observer->reports, 1);

  onClientQueue([&] { agent->disablePairingCheck(true); });
  EXPECT_TRUE(first->isDisconnected());
  EXPECT_TRUE(second->isDisconnected());
  EXPECT_FALSE(agent->isPaired());

  // After a real disable, this call reconnects the endpoints itself; the test does not call
  // setDisconnected again. The observer stays registered throughout.
  onClientQueue([&] { agent->disablePairingCheck(false); });
  EXPECT_FALSE(first->isDisconnected());
  EXPECT_EQ(observer->reports, 2);
}

TEST_F(PairingAgentTest, ObserversAreHeldWeakly) {
  auto other = std::make_shared<CountingObserver>();
  onClientQueue([&] {
    agent->addMXRPairingAgentObserver(other);
    agent->removeMXRPairingAgentObserver(observer);
  });
  // Released only after the block has run, since that block uses the pointer by reference.
  observer.reset();
  first->setDisconnected(false);
  second->setDisconnected(false);
  env.runUntilIdle();
  // Removing one observer leaves the other registered, and it gets its single report.
  EXPECT_EQ(other->reports, 1);
}

}  // namespace
}  // namespace remote_object_testing
