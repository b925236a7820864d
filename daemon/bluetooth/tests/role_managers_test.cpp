/*
 * Checks the managers that share one platform Bluetooth object among many handles: the central and
 * peripheral roles, and the pairing agent built on top of a role. The power state of the simulated
 * air is turned into availability and a role-specific error, and raw events are passed on to those
 * owners that implement the matching delegate. The platform object is created for the first handle
 * and goes with the last. Handles are created and dropped on the factory queue, and the queues are
 * run until idle before results are read.
 */
#include <gtest/gtest.h>

#include "daemon/bluetooth/EPCentralManagerManager.h"
#include "daemon/bluetooth/EPFactory.h"
#include "daemon/bluetooth/EPPairingAgentManager.h"
#include "daemon/bluetooth/tests/test_support.h"

namespace {

using platform::bluetooth::ManagerState;
using platform::bluetooth::PairingAgentRef;
using platform::bluetooth::PeerRef;

const platform::UUID kPhoneID = *platform::UUID::fromString("11111111-2222-3333-4444-555555555555");

class CentralOwner : public RecordingOwner, public platform::bluetooth::CentralManagerDelegate {
 public:
  std::string className() const override { return "CentralOwner"; }
  void centralManagerDidUpdateState(const platform::bluetooth::CentralManagerRef& central) override {
    // The raw state arrives before the availability call it causes.
    stateEvents.push_back({central->state(), calls.size()});
  }
  // Each entry pairs the raw state with the number of availability calls received before it, which
  // fixes the order of the two kinds of event.
  std::vector<std::pair<ManagerState, size_t>> stateEvents;
};

// Keeps pairing events as short texts in order of arrival, along with the agent named in each
// request so that it can be compared with the handle's own.
class AgentOwner : public RecordingOwner, public platform::bluetooth::PairingAgentDelegate {
 public:
  std::string className() const override { return "AgentOwner"; }
  void pairingAgentPeerDidRequestPairing(const PairingAgentRef& agent, const PeerRef& peer, int32_t type,
                                         std::optional<uint32_t>) override {
    events.push_back("request " + std::to_string(type));
    agents.push_back(agent);
  }
  void pairingAgentPeerDidCompletePairing(const PairingAgentRef&, const PeerRef&) override { events.push_back("completed"); }
  void pairingAgentPeerDidFailToCompletePairing(const PairingAgentRef&, const PeerRef&,
                                                const platform::ErrorRef&) override {
    events.push_back("failed");
  }
  void pairingAgentPeerDidUnpair(const PairingAgentRef&, const PeerRef&) override { events.push_back("unpaired"); }
  std::vector<std::string> events;
  std::vector<PairingAgentRef> agents;
};

class RoleManagersTest : public ::testing::Test, public AirFixtureBase {
 protected:
  void SetUp() override { factory = theFactory(env); }
  std::shared_ptr<EPFactory> factory;
};

TEST_F(RoleManagersTest, PoweredOffAirGivesTheRoleErrorThenAvailableOnPowerOn) {
  struct Case {
    ManagerState state;
    int64_t code;
    const char* text;
  };
  // Each pass starts with the air in one unusable state and ends with it powered on, so every
  // error is seen to clear.
  for (const Case& c : {Case{ManagerState::PoweredOff, 2, "Bluetooth is powered off"},
                        Case{ManagerState::Unsupported, 3, "Bluetooth is not supported"},
                        Case{ManagerState::Unauthorized, 4, "Bluetooth is unauthorized"}}) {
    SCOPED_TRACE(c.text);
    air->setPowerState(c.state);
    auto owner = std::make_shared<CentralOwner>();
    std::shared_ptr<EPCentralManager> central;
    std::shared_ptr<EPPeripheralManager> peripheral;
    auto peripheralOwner = std::make_shared<RecordingOwner>();
    onFactoryQueue(env, [&] {
      central = factory->newCentralManagerWithDelegate(owner);
      peripheral = factory->newPeripheralManagerWithDelegate(peripheralOwner);
    });
    ASSERT_EQ(owner->calls.size(), 1u);
    EXPECT_EQ(owner->calls[0].availability, EPResourceAvailabilityResourceWillNotBecomeAvailable);
    ASSERT_TRUE(owner->calls[0].error);
    EXPECT_EQ(owner->calls[0].error->domain(), "com.orvix.extensiblepair.tandrel.centralmanager");
    EXPECT_EQ(owner->calls[0].error->code(), c.code);
    EXPECT_EQ(owner->calls[0].error->localizedDescription(), c.text);
    ASSERT_EQ(peripheralOwner->calls.size(), 1u);
    // The same state gives each role an error in its own domain, so an owner can tell which role
    // failed.
    EXPECT_EQ(peripheralOwner->calls[0].error->domain(), "com.orvix.extensiblepair.tandrel.peripheralmanager");

    air->setPowerState(ManagerState::PoweredOn);
    env.runUntilIdle();
    ASSERT_EQ(owner->calls.size(), 2u);
    EXPECT_EQ(owner->calls[1].availability, EPResourceAvailabilityResourceIsAvailable);
    EXPECT_EQ(owner->calls[1].error, nullptr);
    // The raw state came first, before the availability call it caused.
    ASSERT_EQ(owner->stateEvents.size(), 2u);
    EXPECT_EQ(owner->stateEvents[1].first, ManagerState::PoweredOn);
    EXPECT_EQ(owner->stateEvents[1].second, 1u);
    // Both handles go before the next pass, which then starts with new platform objects in the
    // next state.
    onFactoryQueue(env, [&] {
      central->invalidate();
      peripheral->invalidate();
    });
  }
}

TEST_F(RoleManagersTest, ResettingFallsBackToZeroWithoutError) {
  auto owner = std::make_shared<RecordingOwner>();
  std::shared_ptr<EPCentralManager> central;
  onFactoryQueue(env, [&] { central = factory->newCentralManagerWithDelegate(owner); });
  air->setPowerState(ManagerState::Resetting);
  env.runUntilIdle();
  ASSERT_EQ(owner->calls.size(), 2u);
  // A reset is expected to pass, so it counts as still becoming available and not as a failure
  // with an error.
  EXPECT_EQ(owner->calls[1].availability, EPResourceAvailabilityResourceIsBecomingAvailable);
  EXPECT_EQ(owner->calls[1].error, nullptr);
  onFactoryQueue(env, [&] { central.reset(); });
}

TEST_F(RoleManagersTest, OnePlatformObjectForAllHandlesAndANewOneAfterAllHaveGone) {
  auto plain = std::make_shared<RecordingOwner>();  // does not take the events
  auto listening = std::make_shared<CentralOwner>();
  std::shared_ptr<EPCentralManager> a, b;
  onFactoryQueue(env, [&] {
    a = factory->newCentralManagerWithDelegate(plain);
    b = factory->newCentralManagerWithDelegate(listening);
  });
  ASSERT_TRUE(a->manager());
  EXPECT_EQ(a->manager(), b->manager());
  EXPECT_EQ(air->liveCentralManagerCount(), 1u);
  // The raw state reaches the second handle's owner too, although the first handle caused the
  // object to be created.
  EXPECT_EQ(listening->stateEvents.size(), 1u);
  EXPECT_EQ(plain->calls.size(), 1u);
  // Held weakly, or the test itself would keep the platform object alive past its last handle.
  std::weak_ptr<platform::bluetooth::CentralManager> first = a->manager();

  // One handle is released and the other invalidated: both ways count as gone, and it takes both
  // to free the object.
  onFactoryQueue(env, [&] {
    a.reset();
    b->invalidate();
  });
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(air->liveCentralManagerCount(), 0u);
  onFactoryQueue(env, [&] { a = factory->newCentralManagerWithDelegate(plain); });
  ASSERT_TRUE(a->manager());
  EXPECT_EQ(air->liveCentralManagerCount(), 1u);
  onFactoryQueue(env, [&] { a.reset(); });
}

class PairingAgentTest : public RoleManagersTest {
 protected:
  std::shared_ptr<EPPairingAgent> newAgent(const std::shared_ptr<EPResourceOwnerDelegate>& owner, bool fromCentral) {
    std::shared_ptr<EPPairingAgent> agent;
    // The flag names the role to build on. It matters for the handle that brings the agent up;
    // later handles share what is there.
    onFactoryQueue(env, [&] { agent = factory->agentManager()->newAgentWithDelegate_fromCentral(owner, fromCentral); });
    return agent;
  }
  void release(std::shared_ptr<EPPairingAgent>& agent) {
    // The handle is dropped on the factory queue, so the counts of live managers can be checked
    // right after this returns.
    onFactoryQueue(env, [&] { agent.reset(); });
  }
};

TEST_F(PairingAgentTest, AgentIsHeldExactlyWhileTheRoleObjectIsPoweredOn) {
  auto owner = std::make_shared<AgentOwner>();
  auto handle = newAgent(owner, true);
  ASSERT_EQ(owner->calls.size(), 1u);
  EXPECT_EQ(owner->calls[0].availability, EPResourceAvailabilityResourceIsAvailable);
  EXPECT_TRUE(handle->agent());

  air->setPowerState(ManagerState::PoweredOff);
  env.runUntilIdle();
  ASSERT_EQ(owner->calls.size(), 2u);
  EXPECT_EQ(owner->calls[1].availability, EPResourceAvailabilityResourceWillNotBecomeAvailable);
  ASSERT_TRUE(owner->calls[1].error);
  EXPECT_EQ(owner->calls[1].error->code(), 2);
  EXPECT_EQ(owner->calls[1].error->localizedDescription(), "Bluetooth is powered off");
  // The agent is withdrawn with the power, so a user has to ask the handle for it again after each
  // return to available instead of keeping the old one.
  EXPECT_FALSE(handle->agent());

  air->setPowerState(ManagerState::PoweredOn);
  env.runUntilIdle();
  ASSERT_EQ(owner->calls.size(), 3u);
  EXPECT_EQ(owner->calls[2].availability, EPResourceAvailabilityResourceIsAvailable);
  EXPECT_TRUE(handle->agent());
  release(handle);
  // The agent manager held a central handle of its own; this shows that it is given back with the
  // last agent handle.
  EXPECT_EQ(air->liveCentralManagerCount(), 0u);
}

TEST_F(PairingAgentTest, SecondHandleOfTheOtherRoleSharesTheAgent) {
  // The owners die with their statements, since a handle does not hold its owner. This test needs
  // no calls, so that does not matter.
  auto a = newAgent(std::make_shared<AgentOwner>(), true);
  auto b = newAgent(std::make_shared<AgentOwner>(), false);
  EXPECT_EQ(a->agent(), b->agent());
  EXPECT_EQ(air->liveCentralManagerCount(), 1u);
  // The second handle asks for the peripheral role but gets the agent already running on the
  // central one, so no peripheral manager is created.
  EXPECT_EQ(air->livePeripheralManagerCount(), 0u);
  release(a);
  release(b);
}

TEST_F(PairingAgentTest, PairingEventsReachEveryInterestedHandle) {
  auto phone = air->addPhone(kPhoneID);
  auto first = std::make_shared<AgentOwner>();
  auto second = std::make_shared<AgentOwner>();
  auto uninterested = std::make_shared<RecordingOwner>();
  auto gone = std::make_shared<AgentOwner>();
  auto a = newAgent(first, false);
  auto b = newAgent(second, false);
  auto c = newAgent(uninterested, false);
  auto d = newAgent(gone, false);
  // The owner stays alive and the handle is kept until the end, so the silence checked below comes
  // from the invalidation alone.
  onFactoryQueue(env, [&] { d->invalidate(); });

  // The phone connects to this side while it advertises and asks to pair.
  auto advertiser = platform::bluetooth::PeripheralManager::create({}, VKQueue::registryDaemonQueue()->queue());
  env.runUntilIdle();
  advertiser->startAdvertising({});
  env.runUntilIdle();
  phone->connectToWatch(nullptr);
  env.runUntilIdle();
  phone->requestPairing(platform::bluetooth::sim::PairingScript());
  env.runUntilIdle();
  ASSERT_EQ(first->events, std::vector<std::string>{"request 0"});
  EXPECT_EQ(second->events, std::vector<std::string>{"request 0"});
  EXPECT_TRUE(gone->events.empty());
  // The manager passes its own agent on.
  EXPECT_EQ(first->agents[0], a->agent());

  // The agent's calls name the other side by a peer object; one that answers with the phone's
  // identifier is enough.
  struct PeerOf : platform::bluetooth::Central {
    platform::UUID identifier() const override { return kPhoneID; }
  };
  auto peer = std::make_shared<PeerOf>();
  // Accepting gives "completed", unpairing gives "unpaired", and the second request, refused with
  // false, gives "failed". Running until idle after each step keeps the events in that order for
  // both owners.
  a->agent()->respondToPairingRequest(peer, 0, true, {});
  env.runUntilIdle();
  a->agent()->unpairPeer(peer);
  env.runUntilIdle();
  phone->requestPairing(platform::bluetooth::sim::PairingScript());
  env.runUntilIdle();
  a->agent()->respondToPairingRequest(peer, 0, false, {});
  env.runUntilIdle();
  const std::vector<std::string> expected{"request 0", "completed", "unpaired", "request 0", "failed"};
  EXPECT_EQ(first->events, expected);
  EXPECT_EQ(second->events, expected);
  EXPECT_TRUE(gone->events.empty());

  release(a);
  release(b);
  release(c);
  release(d);
}

}  // namespace
